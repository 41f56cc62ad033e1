// D0 entry and exit (power epoch, D0 flag, the uncertain mark at exit, the
// power action seen at exit, the recovery after a deep sleep and the wake of
// a worker waiting for D0), surprise removal, and self-managed I/O suspend and
// restart. The retry timer's callback is in zv_retry_timer.cpp.
#include "zv_power_callbacks.h"

#include <iterator>

#include "zv_device_context.h"
#include "zv_log.h"
#include "zv_retry.h"
#include "zv_session.h"
#include "zv_session_ops.h"
#include "zv_usb_obj.h"
#include "zv_xact_gate.h"

const char* zv_DevicePowerStateName(int32_t state) {
    static const char* const kNames[] = {"Invalid", "D0", "D1", "D2", "D3", "D3Final", "PrepareForHibernation",
                                         "Maximum"};
    return state >= 0 && state < static_cast<int32_t>(std::size(kNames)) ? kNames[state] : "Invalid";
}

const char* zv_PowerActionName(int32_t action) {
    static const char* const kNames[] = {"ActionNone",        "ActionReserved",  "ActionSleep",
                                         "ActionHibernate",   "ActionShutdown",  "ActionShutdownReset",
                                         "ActionShutdownOff", "ActionWarmEject", "ActionDisplayOff"};
    return action >= 0 && action < static_cast<int32_t>(std::size(kNames)) ? kNames[action] : "ActionNone";
}

namespace {

bool is_system_sleep(zvp_power_action action) {
    return action == ZVP_POWER_ACTION_SLEEP || action == ZVP_POWER_ACTION_HIBERNATE ||
           action == ZVP_POWER_ACTION_SHUTDOWN;
}

// A sleep cuts the reader's power, and its session (or the keys of a
// handshake caught half-way) with it. D0 exit retires the session before the
// power goes, under the USB object's send gate, so no packet sealed under it
// can reach the wire afterwards, not even one whose sender checked the
// session just before the sleep; D0 exit never takes the command lock.
void retire_session_for_sleep(DEVICE_CONTEXT* ctx) {
    ZV_USB_OBJ* usb = ctx->m_UsbObj.get();
    std::unique_lock<std::mutex> gate;
    if (usb) gate = std::unique_lock<std::mutex>(usb->m_SendGate);
    std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
    const uint32_t state = ctx->m_Session.state;
    if (state != ZV_SESSION_ACTIVE && state != ZV_SESSION_KC_PENDING) return;
    zv_SessionTeardown(&ctx->m_Session);
    ctx->m_SessionRetiredBySleep.store(1);
}

// A session the sleep retired (or one found ACTIVE or half-made at D0 entry,
// retired here under the session lock alone) is renewed by the worker: the
// recovery is queued, never run in this callback.
void recover_after_sleep(DEVICE_CONTEXT* ctx) {
    bool lost = ctx->m_SessionRetiredBySleep.exchange(0) != 0;
    {
        std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
        const uint32_t state = ctx->m_Session.state;
        if (state == ZV_SESSION_ACTIVE || state == ZV_SESSION_KC_PENDING) {
            zv_SessionTeardown(&ctx->m_Session);
            lost = true;
        }
    }
    if (!lost) return;
    ZV_LOG_M("D0Entry: deep-sleep resume detected; queuing non-blocking recovery.");
    ctx->m_ResumeTimeoutOverrideMs.store(ZV_RESUME_READ_TIMEOUT_MS);
    ctx->m_FramingDesync.store(1);
    zv_StartTransportRecovery(ctx, ZV_RECOVERY_RESUME_FROM_DEEP_SLEEP);
    ZV_LOG_I("D0Entry: recovery queued; power callback returning.");
}

}  // namespace

// Never waits for transport I/O: a recovery it asks for is queued.
NTSTATUS zrWbioDeviceD0Entry(zvp_wdf_device* device, zvp_wdf_power_device_state previous) {
    DEVICE_CONTEXT* ctx = zv_DeviceContextOfDevice(device);
    if (!ctx) return STATUS_SUCCESS;
    const uint32_t epoch = zv_TransportNoteD0Entry(ctx);
    ZV_LOG_I("D0Entry: epoch=%ld phase=%s", static_cast<long>(epoch), zv_XactPhaseName(ctx->m_XactPhase.load()));
    ZV_LOG_I("Device Power State D0 Entry ==> ");
    ZV_LOG_I("Device/System back from ( %s, %s) state.", zv_DevicePowerStateName(previous),
             zv_PowerActionName(ctx->m_LastPowerAction));
    // A device that idled before the system slept had no D0 exit for the
    // sleep; the action the framework still reports tells D0 entry the same.
    const bool slept =
        ctx->m_SleepPending.exchange(0) != 0 || is_system_sleep(zvp_wdf_device_system_power_action(device));
    if (slept) {
        if (ctx->m_SurpriseRemoved.load()) {
            ZV_LOG_I("D0Entry: device surprise-removed during sleep; skipping re-KEX.");
            return STATUS_SUCCESS;
        }
        recover_after_sleep(ctx);
    }
    uint32_t deferred = 2;
    if (ctx->m_D0WaitState.load() == 1) {
        ZV_LOG_I("D0Entry: waking the pending transport recovery D0 wait.");
        if (ctx->m_KexRetryTimer && ctx->m_RetryRunning.load())
            zvp_wdf_timer_start(ctx->m_KexRetryTimer, ZV_RETRY_FIRE_NOW_MS);
    } else if (ctx->m_D0WaitState.compare_exchange_strong(deferred, 0)) {
        ZV_LOG_I("D0Entry: restarting transport recovery deferred at the D0 cap.");
        zv_RestartKexRetryRound(ctx);
    } else {
        // A transaction left uncertain by the last D0 exit asks for recovery now.
        zv_RequestTransportRecovery(ctx);
    }
    return STATUS_SUCCESS;
}

NTSTATUS zrWbioDeviceD0Exit(zvp_wdf_device* device, zvp_wdf_power_device_state target) {
    DEVICE_CONTEXT* ctx = zv_DeviceContextOfDevice(device);
    if (!ctx) return STATUS_SUCCESS;
    const zvp_power_action action = zvp_wdf_device_system_power_action(device);
    const uint32_t epoch = zv_TransportNoteD0Exit(ctx);
    ZV_LOG_I("D0Exit: epoch=%ld phase=%s", static_cast<long>(epoch), zv_XactPhaseName(ctx->m_XactPhase.load()));
    ZV_LOG_I("Device Power State D0 Exit <== ");
    ZV_LOG_I("Device/System going to ( %s, %s) state.", zv_DevicePowerStateName(target), zv_PowerActionName(action));
    if (ctx->m_LastPowerAction == ZVP_POWER_ACTION_NONE) ctx->m_LastPowerAction = action;
    if (is_system_sleep(action)) {
        ctx->m_SleepPending.store(1);
        retire_session_for_sleep(ctx);
    }
    return STATUS_SUCCESS;
}

void zrWbioDeviceSurpriseRemoval(zvp_wdf_device* device) {
    DEVICE_CONTEXT* ctx = zv_DeviceContextOfDevice(device);
    if (!ctx) return;
    ctx->m_SurpriseRemoved.store(1);
    ctx->m_ResumeTimeoutOverrideMs.store(0);
    ctx->m_FramingDesync.store(0);
    ctx->m_DeepSleepRecovery.store(0);
    ctx->m_DrainFailures.store(0);
    ctx->m_DesyncStreak.store(0);
    ZV_LOG_I("zrWbioDeviceSurpriseRemoval: device surprise-removed; re-KEX suppressed.");
}

NTSTATUS zrWbioDeviceSelfManagedIoSuspend(zvp_wdf_device* /*device*/) { return STATUS_SUCCESS; }

NTSTATUS zrWbioDeviceSelfManagedIoRestart(zvp_wdf_device* device) {
    DEVICE_CONTEXT* ctx = zv_DeviceContextOfDevice(device);
    ZV_LOG_I("Send Wake event from IoStart.");
    if (ctx && ctx->m_hCaptureWakeEvent) zvp_event_set(ctx->m_hCaptureWakeEvent);
    return STATUS_SUCCESS;
}
