// The anti-touch control thread: executes the requests posted by the capture
// thread, the display and suspend notifications and the request handlers,
// outside those callers, a delayed disable after 1.5 s.
//
// A request is a store of m_AtcCommand followed by a set of the manual-reset
// m_hAntiTouchEvent. The thread consumes a request before acting on it:
// it resets the event and only then reads the command. A request posted while
// a command runs sets the event again after that reset, so the thread comes
// round once more and the last request posted always reaches the MCU.
// (Resetting after the command instead would erase that later request.)
#include <cstdint>
#include <mutex>
#include <utility>

#include "zv_cmd_func.h"
#include "zv_device_context.h"
#include "zv_log.h"
#include "zv_power_notify.h"
#include "zv_usb_obj.h"
#include "zv_xact_gate.h"
#include "zvp_clock.h"
#include "zvp_usb.h"

namespace {

// A delayed disable waits by polling: the thread re-arms its own event and
// comes back after its 10 ms sleep.
void poll_again(DEVICE_CONTEXT* ctx) { zvp_event_set(ctx->m_hAntiTouchEvent); }

NTSTATUS run_request(DEVICE_CONTEXT* ctx, int32_t command, uint32_t* stamp, NTSTATUS last) {
    switch (command) {
        case ZV_ATC_DISABLE:
            return ExecuteAntiTouchControl(ctx, ZV_ATC_MODE_DISABLED);
        case ZV_ATC_ENABLE:
            return ExecuteAntiTouchControl(ctx, ZV_ATC_MODE_ENABLED);
        case ZV_ATC_DISABLE_DELAYED: {
            *stamp = static_cast<uint32_t>(zvp_tick_ms());
            // A request posted since the read stays and is run next round.
            int32_t expected = ZV_ATC_DISABLE_DELAYED;
            ctx->m_AtcCommand.compare_exchange_strong(expected, ZV_ATC_DISABLE_PENDING);
            poll_again(ctx);
            return last;
        }
        case ZV_ATC_DISABLE_PENDING: {
            if (static_cast<uint32_t>(zvp_tick_ms()) - *stamp <= ZV_ATC_DISABLE_DELAY_MS) {
                poll_again(ctx);
                return last;
            }
            // Done once: a later wake (the gate's, say) does not send it again.
            int32_t expected = ZV_ATC_DISABLE_PENDING;
            ctx->m_AtcCommand.compare_exchange_strong(expected, ZV_ATC_DISABLE);
            return ExecuteAntiTouchControl(ctx, ZV_ATC_MODE_DISABLED);
        }
        default:
            ZV_LOG_E_IN("AntiTouchControlThread", "Invalid AntiTouchControl state: %d.", command);
            return last;
    }
}

NTSTATUS AntiTouchControlThread(DEVICE_CONTEXT* ctx) {
    ZV_LOG_ENTER("AntiTouchControlThread");
    uint32_t stamp = 0;
    NTSTATUS last = STATUS_SUCCESS;
    while (ctx->m_AtcRunning.load()) {
        zvp_sleep_ms(ZV_ATC_POLL_MS);
        zvp_event_wait(ctx->m_hAntiTouchEvent, ZVP_INFINITE);
        if (!ctx->m_AtcRunning.load()) break;
        zvp_event_reset(ctx->m_hAntiTouchEvent);
        const int32_t command = ctx->m_AtcCommand.load();
        // Refused by the gate: the request is dropped, not retried.
        if (!NT_SUCCESS(zv_CheckTransportTransactionGate(ctx, "AntiTouchControlThread"))) continue;
        last = run_request(ctx, command, &stamp, last);
    }
    ZV_LOG_LEAVE("AntiTouchControlThread");
    return last;
}

}  // namespace

// Requests come from threads that outlive the anti-touch thread on both
// sides (the suspend thread starts before bring-up registers it and ends
// after release unregisters it), so the event is published and withdrawn
// under m_AtcEventLock, which every request takes to set it.
NTSTATUS zv_RegisterATCThread(DEVICE_CONTEXT* ctx) {
    ZV_LOG_ENTER("RegisterATCThread");
    int32_t error = 0;
    zvp_event* event = zvp_event_create(true, false, nullptr, &error);
    if (!event) {
        ZV_LOG_E_IN("RegisterATCThread", "m_hAntiTouchEvent CreateEvent failed %d", static_cast<int>(error));
        return STATUS_INTERNAL_ERROR;
    }
    ZV_LOG_I("m_hAntiTouchEvent CreateEvent success.");
    zvp_event_reset(event);
    {
        std::lock_guard g(ctx->m_AtcEventLock);
        ctx->m_hAntiTouchEvent = event;
    }
    ctx->m_AtcRunning.store(1);
    ctx->m_hAntiTouchControlThread = zvp_thread_start([ctx] { AntiTouchControlThread(ctx); });
    if (!ctx->m_hAntiTouchControlThread) {
        ZV_LOG_E_IN("RegisterATCThread", "m_hAntiTouchControlThread CreateThread(..) = %x failed.",
                    static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
        ctx->m_AtcRunning.store(0);
        {
            std::lock_guard g(ctx->m_AtcEventLock);
            ctx->m_hAntiTouchEvent = nullptr;
        }
        zvp_event_close(event);
        return STATUS_INTERNAL_ERROR;
    }
    ZV_LOG_LEAVE("RegisterATCThread");
    return STATUS_SUCCESS;
}

NTSTATUS UnregisterATCThread(DEVICE_CONTEXT* ctx) {
    ZV_LOG_ENTER("UnregisterATCThread");
    ctx->m_AtcRunning.store(0);
    zv_RequestAntiTouch(ctx, ZV_ATC_DISABLE_DELAYED);  // wakes the thread to see the flag
    if (ctx->m_hAntiTouchControlThread) {
        zvp_thread_close(ctx->m_hAntiTouchControlThread);  // joins
        ctx->m_hAntiTouchControlThread = nullptr;
    }
    zvp_event* event = nullptr;
    {
        std::lock_guard g(ctx->m_AtcEventLock);
        event = std::exchange(ctx->m_hAntiTouchEvent, nullptr);
    }
    zvp_event_close(event);  // no request can reach it any more
    ZV_LOG_LEAVE("UnregisterATCThread");
    return STATUS_SUCCESS;
}

void zv_RequestAntiTouch(DEVICE_CONTEXT* ctx, int32_t request) {
    if (!ctx) return;
    ctx->m_AtcCommand.store(request);
    std::lock_guard g(ctx->m_AtcEventLock);
    if (ctx->m_hAntiTouchEvent) zvp_event_set(ctx->m_hAntiTouchEvent);
}

NTSTATUS ExecuteAntiTouchControl(DEVICE_CONTEXT* ctx, int32_t mode) {
    zvp_wdf_device* device = ctx->m_WdfDevice;
    const NTSTATUS ref = device ? zvp_wdf_power_reference(device, true) : STATUS_INVALID_DEVICE_STATE;
    if (!NT_SUCCESS(ref))
        ZV_LOG_W("AntiTouchControl: flow power reference failed (0x%08X, command=%d); continuing.",
                 static_cast<unsigned>(ref), static_cast<int>(mode));
    const NTSTATUS st = ZV_CMD_FUNC::zv_SetAntiTouchControl(ctx, ctx->m_UsbObj.get(), mode);
    if (!NT_SUCCESS(st))
        ZV_LOG_E_IN("ExecuteAntiTouchControl", "AntiTouchControl command failed: command=%d status=0x%08X.",
                    static_cast<int>(mode), static_cast<unsigned>(st));
    if (NT_SUCCESS(ref)) zvp_wdf_power_dereference(device);
    return st;
}
