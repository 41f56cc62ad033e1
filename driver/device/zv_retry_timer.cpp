// EvtKexRetryTimer: one firing of the transport retry worker. It waits for
// D0 when the device is powered down, takes its own power reference (without
// waiting: a power callback may be queued behind this one), and under the
// command lock tears down and drains when stale input may be queued, runs
// the key exchange and confirmation, and judges whether to climb the USB
// recovery ladder. Then the round succeeds, reschedules, or ends at its cap.
//
// The ladder step runs while the command lock and the worker's power
// reference are still held: a pipe or port reset must never cut into another
// thread's exchange (anti-touch, capture, display callback), and it needs the
// device powered.
//
// The callback is serialised with the device's PnP and power callbacks, so
// m_D0Ready cannot change between the checks of one firing.
#include <algorithm>

#include "zv_device_context.h"
#include "zv_handshake.h"
#include "zv_log.h"
#include "zv_mutex_object.h"
#include "zv_power_callbacks.h"
#include "zv_retry.h"
#include "zv_session_ops.h"
#include "zv_usb_obj.h"
#include "zvp_clock.h"

namespace {

// Reinterprets the 32-bit value as signed before widening, so the %ld fields of the timing lines
// print a counter of 0xFFFFFFFF as -1, not as a large positive number.
long as_long(uint32_t v) { return static_cast<long>(static_cast<int32_t>(v)); }
// Widens for the %llu fields, whose argument type must match exactly.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Every delay the worker schedules, including the D0 wait and the cap, is armed on the device's
// one retry timer.
void arm(DEVICE_CONTEXT* ctx, uint32_t ms) { zvp_wdf_timer_start(ctx->m_KexRetryTimer, ms); }

// Enters wait state 1. The start tick is reset so that the cap measures the wait itself, and
// self_heal and the elapsed round time are saved so that handle_d0_wait can restore them once D0
// arrives.
void begin_d0_wait(DEVICE_CONTEXT* ctx, bool self_heal, uint64_t elapsed) {
    ctx->m_RetryStartTick = zvp_tick_ms();
    ctx->m_D0WaitSelfHeal.store(self_heal ? 1 : 0);
    ctx->m_D0WaitElapsedMs.store(static_cast<uint32_t>(elapsed));
    ctx->m_D0WaitState.store(1);
    ZV_LOG_I("KEX_TIMING phase=D0_WAIT_BEGIN elapsed_ms=0 epoch=%ld d0=%d round=%ld", as_long(ctx->m_PowerEpoch.load()),
             static_cast<int>(ctx->m_D0Ready.load()), as_long(ctx->m_Round.load()));
    // Armed for the full cap so that a wait in which D0 never arrives still fires and ends at the
    // cap.
    arm(ctx, ZV_RETRY_CAP_MS);
    // When D0 is already reported, the wait is cut short by firing again at once.
    if (ctx->m_D0Ready.load()) arm(ctx, ZV_RETRY_FIRE_NOW_MS);
}

// Ends a D0 wait that outlived the cap: the saved values are dropped, the worker's power reference
// is released, the sensor is marked failed, and the default queue runs again.
void d0_wait_cap(DEVICE_CONTEXT* ctx) {
    ctx->m_D0WaitSelfHeal.store(0);
    ctx->m_D0WaitElapsedMs.store(0);
    zv_ReleaseRetryPowerReference(ctx);
    ctx->m_SensorStatus.store(ZV_SENSOR_STATUS_FAILURE);
    ZV_LOG_I("EvtKexRetryTimer: D0 wait cap reached; classified transport remains fail-closed until D0Entry.");
    zv_StartDefaultQueue(ctx);
    // State 2 leaves m_RetryRunning set, so a later firing reaches the parked branch of
    // handle_d0_wait instead of returning early.
    ctx->m_D0WaitState.store(2);  // the worker keeps the timer
    uint32_t deferred = 2;
    // The exchange from 2 to 0 succeeds for only one caller, so the round is restarted from the
    // parked state at most once.
    if (ctx->m_D0Ready.load() && ctx->m_D0WaitState.compare_exchange_strong(deferred, 0)) zv_RestartKexRetryRound(ctx);
}

// Step through the D0 wait state; false when this firing ends there.
bool handle_d0_wait(DEVICE_CONTEXT* ctx, bool* self_heal) {
    const uint32_t state = ctx->m_D0WaitState.load();
    if (state == 1) {
        // The start tick was reset by begin_d0_wait, so e is the time spent waiting so far.
        const uint64_t e = zvp_tick_ms() - ctx->m_RetryStartTick;
        if (!ctx->m_D0Ready.load()) {
            if (e < ZV_RETRY_CAP_MS) {
                // Rearms for the rest of the cap: with e at the cap minus 300 ms, the next firing
                // comes 300 ms later, exactly at the cap.
                arm(ctx, static_cast<uint32_t>(ZV_RETRY_CAP_MS - e));
                return false;
            }
            ZV_LOG_I(
                "KEX_TIMING phase=D0_WAIT_END elapsed_ms=%llu duration_ms=%llu status=0x%08X epoch=%ld d0=0 round=%ld",
                ull(e), ull(e), static_cast<uint32_t>(STATUS_IO_TIMEOUT), as_long(ctx->m_PowerEpoch.load()),
                as_long(ctx->m_Round.load()));
            d0_wait_cap(ctx);
            return false;
        }
        // D0 arrived. The wait is cleared, and the saved self_heal flag is taken back for this
        // firing.
        ctx->m_D0WaitState.store(0);
        *self_heal = ctx->m_D0WaitSelfHeal.exchange(0) != 0;
        const uint32_t saved = ctx->m_D0WaitElapsedMs.exchange(0);
        ZV_LOG_I("KEX_TIMING phase=D0_WAIT_END elapsed_ms=%llu duration_ms=%llu status=0x%08X epoch=%ld d0=1 round=%ld",
                 ull(e), ull(e), 0u, as_long(ctx->m_PowerEpoch.load()), as_long(ctx->m_Round.load()));
        // Back-dates the start tick by the saved elapsed time, so the round's cap budget resumes
        // where it stood before the wait. With 5000 ms saved, the caller's e starts again at 5000.
        ctx->m_RetryStartTick = zvp_tick_ms() - saved;
        ctx->m_RetryNextDelayMs = ZV_RETRY_FIRST_DELAY_MS;
        return true;
    }
    // Parked after the cap: the round restarts only once D0 is ready, and this firing ends either
    // way.
    if (state == 2) {
        uint32_t deferred = 2;
        if (ctx->m_D0Ready.load() && ctx->m_D0WaitState.compare_exchange_strong(deferred, 0))
            zv_RestartKexRetryRound(ctx);
        return false;
    }
    // The exchange clears the latch, so one watchdog trigger turns exactly one firing into a
    // self-heal round with a fresh start tick and the first delay.
    if (ctx->m_WatchdogLatch.exchange(0)) {
        *self_heal = true;
        ctx->m_RetryStartTick = zvp_tick_ms();
        ctx->m_RetryNextDelayMs = ZV_RETRY_FIRST_DELAY_MS;
    }
    return true;
}

// The worker's own reference, taken at most once and without waiting for D0.
NTSTATUS acquire_worker_power(DEVICE_CONTEXT* ctx) {
    ZV_LOG_I("KEX_TIMING phase=POWER_ACQUIRE_BEGIN source=retry elapsed_ms=0 epoch=%ld d0=%d round=%ld",
             as_long(ctx->m_PowerEpoch.load()), static_cast<int>(ctx->m_D0Ready.load()), as_long(ctx->m_Round.load()));
    const uint64_t begin = zvp_tick_ms();
    NTSTATUS st = STATUS_SUCCESS;
    uint32_t expected = 0;
    // The flag goes from 0 to 1 only if no reference is held. A firing that already holds one
    // returns success without taking a second.
    if (ctx->m_RetryPowerRefHeld.compare_exchange_strong(expected, 1)) {
        st = zvp_wdf_power_reference(ctx->m_WdfDevice, false);
        // On failure the flag is cleared, so a later firing may try to take the reference again.
        if (!NT_SUCCESS(st)) ctx->m_RetryPowerRefHeld.store(0);
    }
    const uint64_t d = zvp_tick_ms() - begin;
    ZV_LOG_I(
        "KEX_TIMING phase=POWER_ACQUIRE_END source=retry elapsed_ms=%llu duration_ms=%llu status=0x%08X epoch=%ld "
        "d0=%d round=%ld",
        ull(d), ull(d), static_cast<uint32_t>(st), as_long(ctx->m_PowerEpoch.load()),
        static_cast<int>(ctx->m_D0Ready.load()), as_long(ctx->m_Round.load()));
    return st;
}

// What one firing did under the command lock.
struct firing {
    // Set when stale input may be queued: from the framing-desync flag or a recovery request.
    bool drain = false;
    // Set when the session generation no longer matches the one the worker cached.
    bool stale = false;
    bool attempted = false;
    // The cap was reached with no drain pending, so no attempt is made.
    bool cap = false;
    bool judged = false;  // an outcome to judge (a failure before or in the attempt)
    NTSTATUS outcome = STATUS_SUCCESS;
    // Starts as STATUS_NOT_SUPPORTED, so it can equal STATUS_IO_TIMEOUT only once the key exchange
    // has reported its write.
    NTSTATUS write = STATUS_NOT_SUPPORTED;
    bool escalate = false;
    bool escalate_resume = false;  // from resume-timeout, drain-failure or framing-desync
    bool ladder_ran = false;
    NTSTATUS ladder = STATUS_SUCCESS;
};

uint32_t current_generation(DEVICE_CONTEXT* ctx) {
    std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
    return ctx->m_Session.generation;
}

// Judges the device before an attempt: the power reference, D0, the drain.
NTSTATUS judge_device(DEVICE_CONTEXT* ctx, NTSTATUS power, const firing& f, uint64_t locked_at) {
    if (!NT_SUCCESS(power)) {
        ZV_LOG_W("EvtKexRetryTimer: power reference failed (0x%08X).", static_cast<uint32_t>(power));
        // run_locked consumed the desync flag, so it is set again here; otherwise the drain would
        // be lost when no attempt follows.
        if (f.drain) ctx->m_FramingDesync.store(1);
        return power;
    }
    if (!ctx->m_D0Ready.load()) {
        ZV_LOG_W("EvtKexRetryTimer: D0 is not ready after power acquire.");
        if (f.drain) ctx->m_FramingDesync.store(1);
        return STATUS_DEVICE_NOT_READY;
    }
    if (!f.drain) return STATUS_SUCCESS;
    ZV_LOG_I(
        "EvtKexRetryTimer: transport I/O quiesced after %llu ms; tearing down the stale session before residual "
        "drain.",
        ull(zvp_tick_ms() - locked_at));
    {
        // The stale session is torn down under the session lock, unless it is already in teardown,
        // before the residual input is drained.
        std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
        if (ctx->m_Session.state != ZV_SESSION_TEARDOWN) zv_SessionTeardown(&ctx->m_Session);
    }
    // A missing USB object counts as a drain failure, with STATUS_INVALID_DEVICE_STATE.
    const NTSTATUS st = ctx->m_UsbObj ? ctx->m_UsbObj->DrainBulkInResidual() : STATUS_INVALID_DEVICE_STATE;
    if (NT_SUCCESS(st)) {
        ctx->m_DrainFailures.store(0);
        return st;
    }
    // Counts consecutive failures; a success resets the count. The second failure in a row (n=2)
    // meets the drain threshold of judge_escalation.
    const uint32_t n = ctx->m_DrainFailures.fetch_add(1) + 1;
    ZV_LOG_W("EvtKexRetryTimer: residual drain failed (0x%08X, consecutive=%d); KEX skipped.",
             static_cast<uint32_t>(st), static_cast<int>(n));
    ctx->m_FramingDesync.store(1);
    return st;
}

void attempt_handshake(DEVICE_CONTEXT* ctx, firing& f) {
    const uint64_t e2 = zvp_tick_ms() - ctx->m_RetryStartTick;
    // Past the cap, an attempt is made only when a drain was required; without one, the firing
    // just flags the cap.
    if (e2 >= ZV_RETRY_CAP_MS) {
        if (!f.drain) {
            f.cap = true;
            return;
        }
        ZV_LOG_W("EvtKexRetryTimer: cap reached after required drain; granting one bounded KEX/KC attempt.");
    }
    ZV_LOG_I("EvtKexRetryTimer: attempt at elapsed=%llu ms (next-delay=%u ms)", ull(e2), ctx->m_RetryNextDelayMs);
    f.attempted = true;
    uint32_t desync = 0;
    f.outcome = zv_TransportKeyExchange(ctx, &f.write, &desync);
    // Confirmation runs only after a successful key exchange, so the outcome is whichever step
    // failed first.
    if (NT_SUCCESS(f.outcome)) f.outcome = zv_TransportKeyConfirm(ctx);
    f.judged = !NT_SUCCESS(f.outcome);
    // The streak counts consecutive attempts that reported desync; any attempt without it resets
    // the streak to zero.
    if (desync)
        ctx->m_DesyncStreak.fetch_add(1);
    else
        ctx->m_DesyncStreak.store(0);
}

void judge_escalation(DEVICE_CONTEXT* ctx, firing& f, bool resume) {
    ctx->m_RetryCachedGeneration = current_generation(ctx);  // the failed handshake renewed it
    const int32_t level = ctx->m_LadderLevel.load();
    // Only levels below 2 escalate; from level 2 on, the worker climbs no further.
    const bool below = level < 2;
    // The three resume triggers need a resume context (deep-sleep recovery or a recovery request).
    // The surprise trigger needs both the write and the outcome to have timed out while the device
    // is flagged surprise-removed.
    const bool timeout = f.attempted && f.outcome == STATUS_IO_TIMEOUT && resume && below;
    const bool drain = resume && ctx->m_DrainFailures.load() >= 2 && below;
    const uint32_t streak = ctx->m_DesyncStreak.load();
    const bool desync = resume && streak >= 2 && below;
    const uint8_t removed = ctx->m_SurpriseRemoved.load();
    const bool surprise =
        f.attempted && f.write == STATUS_IO_TIMEOUT && f.outcome == STATUS_IO_TIMEOUT && removed && below;
    if (!(timeout || drain || desync || surprise)) return;
    ZV_LOG_W(
        "EvtKexRetryTimer: escalating recovery from L%d (resume-timeout=%d drain-failure=%d framing-desync=%d "
        "streak=%d surprise=%d write=0x%08X status=0x%08X).",
        static_cast<int>(level), timeout ? 1 : 0, drain ? 1 : 0, desync ? 1 : 0, static_cast<int>(streak),
        static_cast<int>(removed), static_cast<uint32_t>(f.write), static_cast<uint32_t>(f.outcome));
    f.escalate = true;
    // Separates resume-triggered escalation, which makes run_locked ask for another drain, from
    // the surprise case.
    f.escalate_resume = timeout || drain || desync;
}

// Steps under the command lock; the ladder step too (see the file comment).
void run_locked(DEVICE_CONTEXT* ctx, firing& f, NTSTATUS power, bool requested, uint64_t e) {
    ZV_LOG_ENTER("EvtKexRetryTimer");
    // The guard holds the command lock for the whole scope, the ladder step included.
    zv_command_lock_guard cmd;
    const uint64_t locked_at = zvp_tick_ms();
    // The exchange consumes the desync flag. judge_device and the ladder branch set it again when
    // another drain is needed.
    f.drain = ctx->m_FramingDesync.exchange(0) == 1 || requested;
    // A generation change is checked only when no drain is pending.
    if (!f.drain && ctx->m_RetryCachedGeneration != current_generation(ctx)) {
        f.stale = true;
        ZV_LOG_LEAVE("EvtKexRetryTimer");
        return;
    }
    if (!f.drain && e >= ZV_RETRY_CAP_MS) {
        f.cap = true;
    } else {
        f.outcome = judge_device(ctx, power, f, locked_at);
        f.judged = !NT_SUCCESS(f.outcome);
        if (NT_SUCCESS(f.outcome)) attempt_handshake(ctx, f);
    }
    if (f.judged) judge_escalation(ctx, f, ctx->m_DeepSleepRecovery.load() != 0 || requested);
    if (f.escalate) {
        f.ladder_ran = true;
        f.ladder = zv_EscalateLadder(ctx);
        if (!NT_SUCCESS(f.ladder))
            ZV_LOG_W("EvtKexRetryTimer: recovery action failed (0x%08X).", static_cast<uint32_t>(f.ladder));
        // Asks for another drain only after a resume-triggered escalation, and only while
        // deep-sleep recovery or a recovery request is still set.
        if (f.escalate_resume && (ctx->m_DeepSleepRecovery.load() || ctx->m_RecoveryRequested.load()))
            ctx->m_FramingDesync.store(1);  // the next attempt drains again
    }
    ZV_LOG_LEAVE("EvtKexRetryTimer");
}

// Abandons the round. It clears the running flag, the recovery flags and the counters, but not the
// ladder level, which end_success resets.
void end_stale(DEVICE_CONTEXT* ctx) {
    ZV_LOG_W("EvtKexRetryTimer: generation_id changed externally (cached=%u current=%u); abandoning retry worker.",
             ctx->m_RetryCachedGeneration, current_generation(ctx));
    ctx->m_RetryRunning.store(0);
    ctx->m_DeepSleepRecovery.store(0);
    ctx->m_DrainFailures.store(0);
    ctx->m_DesyncStreak.store(0);
    zv_ReleaseRetryPowerReference(ctx);
    ZV_LOG_I("EvtKexRetryTimer: restarting default queue after stale callback.");
    zv_StartDefaultQueue(ctx);
    zv_ArmTransportSelfHealWatchdog(ctx);
}

// Clears every recovery field, the ladder level and the D0 wait included, so the next round starts
// from a clean state.
void end_success(DEVICE_CONTEXT* ctx, uint64_t e3) {
    ZV_LOG_M("EvtKexRetryTimer: handshake succeeded after %llu ms; session ACTIVE.", ull(e3));
    ctx->m_SensorStatus.store(ZV_SENSOR_STATUS_READY);
    ctx->m_FramingDesync.store(0);
    ctx->m_DeepSleepRecovery.store(0);
    ctx->m_DrainFailures.store(0);
    ctx->m_DesyncStreak.store(0);
    ctx->m_D0WaitState.store(0);
    ctx->m_D0WaitElapsedMs.store(0);
    ctx->m_LadderLevel.store(0);
    ctx->m_RetryRunning.store(0);
    ZV_LOG_I("EvtKexRetryTimer: restarting default queue after successful recovery.");
    zv_StartDefaultQueue(ctx);
    zv_ArmTransportSelfHealWatchdog(ctx);
}

void reschedule(DEVICE_CONTEXT* ctx, const firing& f, uint64_t e3) {
    // Doubles the delay, bounded by ZV_RETRY_MAX_DELAY_MS, and keeps the doubled value for the
    // next firing.
    const uint32_t next = std::min(2 * ctx->m_RetryNextDelayMs, ZV_RETRY_MAX_DELAY_MS);
    ctx->m_RetryNextDelayMs = next;
    const bool reset_ok = f.ladder_ran && NT_SUCCESS(f.ladder);
    // After a successful ladder step, a longer delay is shortened to the post-reset delay.
    uint32_t delay = reset_ok && next > ZV_RETRY_POST_RESET_MS ? ZV_RETRY_POST_RESET_MS : next;
    // The delay is clipped to the rest of the cap: with e3 at the cap minus 100 ms and a delay of
    // 800, the timer fires in 100 ms. Past the cap it fires in 1 ms, and that firing ends the
    // round.
    if (e3 < ZV_RETRY_CAP_MS)
        delay = std::min<uint64_t>(delay, ZV_RETRY_CAP_MS - e3);
    else
        delay = 1;
    // Only labels the log line; it does not affect the delay.
    const bool fast = reset_ok && delay == ZV_RETRY_POST_RESET_MS && next != ZV_RETRY_POST_RESET_MS;
    ZV_LOG_I("EvtKexRetryTimer: rescheduling in %u ms (status=0x%08X%s).", delay, static_cast<uint32_t>(f.outcome),
             fast ? "; post-reset fast retry" : "");
    arm(ctx, delay);
}

}  // namespace

void EvtKexRetryTimer(zvp_wdf_timer* timer) {
    DEVICE_CONTEXT* ctx = zv_DeviceContextOfDevice(zvp_wdf_timer_parent(timer));
    // Nothing happens unless a round is running on a live context.
    if (!ctx || !ctx->m_RetryRunning.load()) return;
    bool self_heal = false;
    if (!handle_d0_wait(ctx, &self_heal)) return;

    const uint64_t e = zvp_tick_ms() - ctx->m_RetryStartTick;
    const bool desync = ctx->m_FramingDesync.load() != 0;
    const bool requested = ctx->m_RecoveryRequested.load() != 0;
    if (desync || requested) ZV_LOG_I("EvtKexRetryTimer: waiting for in-flight transport I/O.");
    // At the cap, with no drain pending, the round ends before any power reference is taken.
    if (e >= ZV_RETRY_CAP_MS && !desync && !requested) {
        zv_EndTransportRecoveryAtCap(ctx, e);
        return;
    }
    const NTSTATUS power = acquire_worker_power(ctx);
    // Power is held but D0 is not, so the firing turns into a D0 wait. The elapsed time is clamped
    // to the cap so that it fits the saved 32-bit field.
    if (NT_SUCCESS(power) && !ctx->m_D0Ready.load()) {
        begin_d0_wait(ctx, self_heal, std::min<uint64_t>(e, ZV_RETRY_CAP_MS));
        return;  // the reference stays held
    }

    firing f;
    run_locked(ctx, f, power, requested, e);
    // end_stale releases the power reference itself.
    if (f.stale) {
        end_stale(ctx);
        return;
    }
    // Released on every remaining path, so between firings the worker holds a reference only while
    // waiting for D0.
    zv_ReleaseRetryPowerReference(ctx);
    const uint64_t e3 = zvp_tick_ms() - ctx->m_RetryStartTick;
    if (f.attempted && NT_SUCCESS(f.outcome)) {
        end_success(ctx, e3);
        return;
    }
    if (f.cap || e3 >= ZV_RETRY_CAP_MS) {
        zv_EndTransportRecoveryAtCap(ctx, e3);
        return;
    }
    // Normal rounds back off and retry; a self-heal round gets one attempt, then ends and rearms
    // the watchdog.
    if (!self_heal) {
        reschedule(ctx, f, e3);
        return;
    }
    ctx->m_RetryRunning.store(0);
    ZV_LOG_I("EvtKexRetryTimer: self-heal attempt failed (0x%08X); ending round.", static_cast<uint32_t>(f.outcome));
    zv_StartDefaultQueue(ctx);
    zv_ArmTransportSelfHealWatchdog(ctx);
}
