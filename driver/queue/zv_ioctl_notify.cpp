// What the engine adapter tells the driver: activation (with the host's
// template count, which keeps the MCU's store consistent with the host's
// database) and deactivation, the outcome of each match attempt, enrollment
// cancel; and the LED width of maintenance tools. The match and cancel
// handlers touch only flags and events: they take no lock and no power
// reference, so they may run while a capture holds the command lock.
#include <algorithm>
#include <cstring>

#include "zv_cmd_func.h"
#include "zv_device_context.h"
#include "zv_ioctl_handlers.h"
#include "zv_log.h"
#include "zv_power_notify.h"
#include "zv_power_scope.h"
#include "zv_usb_obj.h"
#include "zv_xact_gate.h"

namespace {

// Anti-touch commands posted to the control thread.
constexpr int32_t kAtcDisableNow = 0;
constexpr int32_t kAtcDisableDelayed = 2;

bool atc_enabled(const DEVICE_CONTEXT* ctx) { return ctx->m_Features && ctx->m_Features->atc_en; }

}  // namespace

void OnSensorActive(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx) {
    void* in = nullptr;
    size_t len = 0;
    const NTSTATUS st = zvp_wdf_request_input_buffer(request, 1, &in, &len);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("OnSensorActive WdfRequestRetrieveInputBuffer failed 0x%x\n", static_cast<uint32_t>(st));
        zvp_wdf_request_complete(request, st, 0);
        return;
    }
    // The decision is made on this request's own count: two activations at
    // once each decide on what they were sent (the device context keeps the
    // last count sent, for reading only).
    const uint8_t host_count = static_cast<const uint8_t*>(in)[0];
    ctx->m_HostTemplateCount = host_count;
    ZV_USB_OBJ* usb = ctx->m_UsbObj.get();
    int32_t mcu_has = 0;
    ZV_CMD_FUNC::zv_GetMcuHasTemplates(nullptr, usb, &mcu_has);
    ZV_LOG_I("Enrolled templates - Host: %d, MCU has templates: %s", host_count, mcu_has ? "yes" : "no");
    ctx->m_MatchSucceeded = 0;
    ctx->m_AttemptsExhausted = 0;
    ZV_CMD_FUNC::zv_SetFdtMode(nullptr, usb, 1);
    if (mcu_has && host_count == 0) {
        ZV_LOG_W("Inconsistent enrollment counts detected. Clearing all MCU templates.");
        ZV_CMD_FUNC::zv_ClearAllTemplates(nullptr, usb);
    }
    zvp_wdf_request_complete(request, STATUS_SUCCESS, 1);
}

void OnSensorDeactive(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx) {
    ZV_USB_OBJ* usb = ctx->m_UsbObj.get();
    NTSTATUS wake_status = usb ? usb->DisableRemoteWake(ctx->m_WdfDevice) : STATUS_INVALID_DEVICE_STATE;
    if (!NT_SUCCESS(wake_status)) ZV_LOG_E("DisableRemoteWake failed: 0x%08X.", static_cast<uint32_t>(wake_status));
    NTSTATUS st = zv_CheckTransportTransactionGate(ctx, "OnSensorDeactive transport cleanup");
    if (!NT_SUCCESS(st)) {
        zvp_wdf_request_complete(request, st, 0);
        return;
    }
    // Released after the completion, as every handler's reference is.
    zv_power_scope power(ctx->m_WdfDevice, "OnSensorDeactive");
    const zv_product_features_t* f = ctx->m_Features;
    if (f && f->leave_fdt) {
        st = ZV_CMD_FUNC::zv_SetFdtMode(nullptr, usb, 0);
        if (!NT_SUCCESS(st)) {
            zvp_wdf_request_complete(request, st, 0);
            return;
        }
        st = ZV_CMD_FUNC::zv_ClearFingerStatus(nullptr, usb);
        if (!NT_SUCCESS(st)) {
            ZV_LOG_E("ClearFingerStatus failed: 0x%08X.", static_cast<uint32_t>(st));
            zvp_wdf_request_complete(request, st, 0);
            return;
        }
    }
    if (f && f->atc_en) {
        int32_t atc_status = 0;
        ZV_CMD_FUNC::zv_GetAntiTouchStatus(nullptr, usb, &atc_status);
        if (atc_status == f->atc_lvl) zv_RequestAntiTouch(ctx, kAtcDisableDelayed);
    }
    zvp_wdf_request_complete(request, wake_status, 0);
}

void OnFingerMatchSuccess(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx) {
    ZV_LOG_M("Fingerprint recognition successful.");
    // The capture thread holds the next capture for a moment after this.
    ctx->m_MatchSucceeded = 1;
    if (atc_enabled(ctx)) zv_RequestAntiTouch(ctx, kAtcDisableDelayed);
    zvp_wdf_request_complete(request, STATUS_SUCCESS, 0);
}

void OnFingerMatchFail(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx) {
    ZV_LOG_W("Fingerprint recognition failed. Purpose=%d.", ctx->m_CapturePurpose);
    zvp_wdf_request_complete(request, STATUS_SUCCESS, 0);
}

void OnFingerMatchFailExhausted(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx) {
    ZV_LOG_W("Fingerprint attempts exhausted. Purpose=%d.", ctx->m_CapturePurpose);
    ctx->m_MatchSucceeded = 1;
    ctx->m_AttemptsExhausted = 1;
    if (atc_enabled(ctx)) zv_RequestAntiTouch(ctx, kAtcDisableNow);
    zvp_wdf_request_complete(request, STATUS_SUCCESS, 0);
}

void OnEnrollCancel(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx) {
    if (atc_enabled(ctx)) zv_RequestAntiTouch(ctx, kAtcDisableNow);
    // A suspended capture thread wakes and finds its request gone.
    if (ctx->m_hCaptureWakeEvent) zvp_event_set(ctx->m_hCaptureWakeEvent);
    zvp_wdf_request_complete(request, STATUS_SUCCESS, 0);
}

// The width is a 32-bit little-endian value; a shorter input is
// zero-extended, never read past.
void OnLedControl(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx) {
    void* in = nullptr;
    size_t len = 0;
    const NTSTATUS st = zvp_wdf_request_input_buffer(request, 1, &in, &len);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("OnLedControl WdfRequestRetrieveInputBuffer failed 0x%x\n", static_cast<uint32_t>(st));
        zvp_wdf_request_complete(request, st, 0);
        return;
    }
    uint32_t width = 0;
    const auto* b = static_cast<const uint8_t*>(in);
    for (size_t i = 0; i < std::min<size_t>(len, 4); ++i) width |= static_cast<uint32_t>(b[i]) << (8 * i);
    ZV_CMD_FUNC::zv_SetLedControl(nullptr, ctx->m_UsbObj.get(), width);
    zvp_wdf_request_complete(request, STATUS_SUCCESS, 1);
}
