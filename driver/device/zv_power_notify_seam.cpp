// Stand-in for the anti-touch control thread, the suspend/resume waiters and
// the display notification: bring-up and release call these at their places
// in the sequence, and they start nothing yet.
#include "zv_device_context.h"
#include "zv_log.h"
#include "zv_power_notify.h"

NTSTATUS zv_RegisterATCThread(DEVICE_CONTEXT* /*ctx*/) {
    ZV_LOG_ENTER("RegisterATCThread");
    ZV_LOG_LEAVE("RegisterATCThread");
    return STATUS_SUCCESS;
}

NTSTATUS UnregisterATCThread(DEVICE_CONTEXT* /*ctx*/) {
    ZV_LOG_ENTER("UnregisterATCThread");
    ZV_LOG_LEAVE("UnregisterATCThread");
    return STATUS_SUCCESS;
}

NTSTATUS zv_RegisterPowerResume(DEVICE_CONTEXT* /*ctx*/) {
    ZV_LOG_ENTER("RegisterPowerResume");
    ZV_LOG_LEAVE("RegisterPowerResume");
    return STATUS_SUCCESS;
}

void zv_ReleasePowerResume(DEVICE_CONTEXT* /*ctx*/) {}

NTSTATUS zv_PowerNotificationInit(DEVICE_CONTEXT* /*ctx*/) {
    ZV_LOG_ENTER("zv_PowerNotificationInit");
    ZV_LOG_LEAVE("zv_PowerNotificationInit");
    return STATUS_SUCCESS;
}

NTSTATUS zv_PowerNotificationDeInit(DEVICE_CONTEXT* /*ctx*/) { return STATUS_SUCCESS; }

void zv_RequestAntiTouch(DEVICE_CONTEXT* ctx, int32_t request) {
    if (!ctx) return;
    ctx->m_AtcCommand.store(request);
    if (ctx->m_hAntiTouchEvent) zvp_event_set(ctx->m_hAntiTouchEvent);
}
