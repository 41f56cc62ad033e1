// The monitor power notification: remote wake, anti-touch, LED breathing and
// the capture thread's polling follow the display.
//
// Each device has its own registration with its own context, made at the end
// of bring-up and removed at hardware release. Removing it waits for a
// callback of that registration that is running, so no callback runs on a
// context being released, and releasing one reader leaves another's
// registration alone.
#include <cstring>

#include "zv_cmd_func.h"
#include "zv_device_context.h"
#include "zv_log.h"
#include "zv_power_notify.h"
#include "zv_power_scope.h"
#include "zv_usb_obj.h"
#include "zvp_power_manager.h"

namespace {

HRESULT hresult_from_error(int32_t e) {
    return e <= 0 ? e : static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(e) & 0xFFFFu));
}

bool remote_wake_follows_display(const DEVICE_CONTEXT* ctx) { return ctx->m_Features && ctx->m_Features->ms_wake == 0; }
bool atc_enabled(const DEVICE_CONTEXT* ctx) { return ctx->m_Features && ctx->m_Features->atc_en; }
bool led_enabled(const DEVICE_CONTEXT* ctx) { return ctx->m_Features && ctx->m_Features->led_en; }

void monitor_on(DEVICE_CONTEXT* ctx) {
    ZV_LOG_M("System return S0.");
    ZV_USB_OBJ* usb = ctx->m_UsbObj.get();
    if (led_enabled(ctx)) {
        zv_power_scope power(ctx->m_WdfDevice, "PowerNotification S0");
        ZV_CMD_FUNC::zv_SetLedBreathing(ctx, usb, 0);
    }
    if (ctx->m_CaptureActive.load()) {
        if (remote_wake_follows_display(ctx)) usb->EnableRemoteWake(ctx->m_WdfDevice);
        if (atc_enabled(ctx) && ctx->m_AttemptsExhausted.load() == 0) zv_RequestAntiTouch(ctx, ZV_ATC_ENABLE);
    }
}

void monitor_off(DEVICE_CONTEXT* ctx) {
    ZV_LOG_M("System enters MS.");
    ZV_USB_OBJ* usb = ctx->m_UsbObj.get();
    if (ctx->m_CaptureActive.load()) {
        if (remote_wake_follows_display(ctx)) usb->DisableRemoteWake(ctx->m_WdfDevice);
        if (atc_enabled(ctx)) zv_RequestAntiTouch(ctx, ZV_ATC_DISABLE);
    } else if (led_enabled(ctx)) {
        zv_power_scope power(ctx->m_WdfDevice, "PowerNotification MS");
        int32_t has_templates = 0;
        ZV_CMD_FUNC::zv_GetMcuHasTemplates(ctx, usb, &has_templates);
        if (has_templates == 0 || ctx->m_AttemptsExhausted.load() == 1) ZV_CMD_FUNC::zv_SetLedBreathing(ctx, usb, 1);
    }
}

}  // namespace

NTSTATUS zv_PowerNotificationInit(DEVICE_CONTEXT* ctx) {
    ZV_LOG_ENTER("zv_PowerNotificationInit");
    const int32_t error =
        zvp_power_register_setting(GUID_MONITOR_POWER_ON, PowerNotificationCallback, ctx, &ctx->m_hPowerNotify);
    if (error != ERROR_SUCCESS)
        ZV_LOG_E("Failed to register for power state notifications, hr = 0x%x",
                 static_cast<unsigned>(hresult_from_error(error)));
    ZV_LOG_LEAVE("zv_PowerNotificationInit");
    return STATUS_SUCCESS;
}

// A device whose registration failed has nothing to remove.
NTSTATUS zv_PowerNotificationDeInit(DEVICE_CONTEXT* ctx) {
    ZV_LOG_ENTER("zv_PowerNotificationDeInit");
    if (ctx->m_hPowerNotify) {
        const int32_t error = zvp_power_unregister(ctx->m_hPowerNotify);
        ctx->m_hPowerNotify = nullptr;
        if (error != ERROR_SUCCESS) {
            ZV_LOG_E("Failed to unregister for power state notifications, hr = 0x%x",
                     static_cast<unsigned>(hresult_from_error(error)));
            return STATUS_INTERNAL_ERROR;
        }
    }
    ZV_LOG_LEAVE("zv_PowerNotificationDeInit");
    return STATUS_SUCCESS;
}

uint32_t PowerNotificationCallback(void* context, uint32_t type, const void* setting) {
    if (type != PBT_POWERSETTINGCHANGE) return 0;
    if (!setting) {
        ZV_LOG_E("received a null Setting parameter.");
        return 0;
    }
    const auto* s = static_cast<const zvp_power_setting*>(setting);
    if (!zvp_guid_equal(s->power_setting, GUID_MONITOR_POWER_ON) || s->data_length != sizeof(uint32_t)) return 0;
    auto* ctx = static_cast<DEVICE_CONTEXT*>(context);
    uint32_t value = 0;
    memcpy(&value, s->data, sizeof value);
    if (value != 0)
        monitor_on(ctx);
    else
        monitor_off(ctx);
    ctx->m_SystemAwake.store(value != 0 ? 1 : 0);
    if (ctx->m_CaptureActive.load()) {
        ZV_LOG_I("Send Wake event from PowerNotify.");
        if (ctx->m_hCaptureWakeEvent) zvp_event_set(ctx->m_hCaptureWakeEvent);
    }
    return 0;
}
