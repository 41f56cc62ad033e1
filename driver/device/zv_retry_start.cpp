// Starting and ending the transport retry worker: the start request, the
// transport recovery, the self-heal watchdog, the end of a round at its cap
// and the restart of a round deferred at the D0 wait cap. The timer callback
// itself is in zv_retry_timer.cpp.
#include <map>
#include <mutex>

#include "zv_device_context.h"
#include "zv_log.h"
#include "zv_mutex_object.h"
#include "zv_retry.h"
#include "zv_session_ops.h"
#include "zvp_clock.h"

namespace {

std::mutex g_calls_lock;
std::map<const DEVICE_CONTEXT*, zv_retry_calls> g_calls;

void count_call(const DEVICE_CONTEXT* ctx, bool transport, uint32_t reason) {
    std::lock_guard<std::mutex> g(g_calls_lock);
    zv_retry_calls& c = g_calls[ctx];
    if (!transport) {
        ++c.kex_retry;
        return;
    }
    ++c.transport_recovery;
    c.last_reason = reason;
}

uint32_t session_generation(DEVICE_CONTEXT* ctx) {
    std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
    return ctx->m_Session.generation;
}

zvp_wdf_queue* default_queue(DEVICE_CONTEXT* ctx) {
    return ctx->m_WdfDevice ? zvp_wdf_device_default_queue(ctx->m_WdfDevice) : nullptr;
}

}  // namespace

const char* zv_RecoveryReasonName(uint32_t reason) {
    static const char* const kNames[] = {"MAC_LIMIT",    "SEQ_DESYNC",       "REKEY_FAIL",
                                         "RX_THRESHOLD", "PROTOCOL_ANOMALY", "RESUME_FROM_DEEP_SLEEP"};
    return reason < 6 ? kNames[reason] : "UNKNOWN";
}

void zv_StopDefaultQueue(DEVICE_CONTEXT* ctx) {
    if (zvp_wdf_queue* q = default_queue(ctx)) zvp_wdf_queue_stop(q);
}

void zv_StartDefaultQueue(DEVICE_CONTEXT* ctx) {
    if (zvp_wdf_queue* q = default_queue(ctx)) zvp_wdf_queue_start(q);
}

void zv_ReleaseRetryPowerReference(DEVICE_CONTEXT* ctx) {
    if (ctx->m_RetryPowerRefHeld.exchange(0) == 1) zvp_wdf_power_dereference(ctx->m_WdfDevice);
}

// The queue is stopped only once this call owns the worker and has a timer to
// arm: a stopped queue with nobody to start it again would hold every later
// request for good.
void zv_StartKexRetry(DEVICE_CONTEXT* ctx) {
    if (!ctx) return;
    count_call(ctx, false, 0);
    if (!ctx->m_KexRetryTimer) return;
    uint32_t expected = 0;
    if (!ctx->m_RetryRunning.compare_exchange_strong(expected, 1)) {
        if (ctx->m_WatchdogLatch.load()) {
            ZV_LOG_W("zv_StartKexRetry: worker sleeping on self-heal watchdog; pulling the round forward to %u ms.",
                     ZV_RETRY_FIRST_DELAY_MS);
            zvp_wdf_timer_start(ctx->m_KexRetryTimer, ZV_RETRY_FIRST_DELAY_MS);
        } else {
            ZV_LOG_W("zv_StartKexRetry: retry worker already running; ignoring duplicate start request.");
        }
        return;
    }
    ctx->m_RetryStartTick = zvp_tick_ms();
    ctx->m_RetryNextDelayMs = ZV_RETRY_FIRST_DELAY_MS;
    const uint32_t gen = session_generation(ctx);
    ctx->m_RetryCachedGeneration = gen;
    zv_StopDefaultQueue(ctx);
    ZV_LOG_I("zv_StartKexRetry: armed; first attempt in %u ms (total cap %u ms, gen=%u).", ZV_RETRY_FIRST_DELAY_MS,
             ZV_RETRY_CAP_MS, gen);
    zvp_wdf_timer_start(ctx->m_KexRetryTimer, ZV_RETRY_FIRST_DELAY_MS);
}

void zv_StartTransportRecovery(DEVICE_CONTEXT* ctx, uint32_t reason) {
    if (!ctx) return;
    count_call(ctx, true, reason);
    ZV_LOG_W("zv_StartTransportRecovery: reason=%s.", zv_RecoveryReasonName(reason));
    const bool has_worker = ctx->m_KexRetryTimer != nullptr;
    if (reason == ZV_RECOVERY_RESUME_FROM_DEEP_SLEEP) {
        ctx->m_SensorStatus.store(ZV_SENSOR_STATUS_FAILURE);
        ctx->m_DeepSleepRecovery.store(1);
        ctx->m_DrainFailures.store(0);
        ctx->m_DesyncStreak.store(0);
        ctx->m_LadderLevel.store(0);
        if (has_worker) {
            // No teardown here: D0 entry must not take the command lock; the
            // worker tears the session down before its drain.
            ZV_LOG_I(
                "zv_StartTransportRecovery: deep-sleep recovery deferred; D0Entry will return without waiting for "
                "transport I/O.");
            zv_StartKexRetry(ctx);
            return;
        }
        // Nobody will renew the session: retire it now so nothing is sealed
        // under keys the MCU lost. A command holding the command lock meets a
        // torn-down session under the session lock and is refused.
        std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
        if (ctx->m_Session.state != ZV_SESSION_TEARDOWN) zv_SessionTeardown(&ctx->m_Session);
    } else {
        ctx->m_DeepSleepRecovery.store(0);
        ctx->m_DrainFailures.store(0);
        ctx->m_DesyncStreak.store(0);
        {
            zv_command_lock_guard cmd;
            std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
            if (ctx->m_Session.state != ZV_SESSION_TEARDOWN) zv_SessionTeardown(&ctx->m_Session);
        }
        ctx->m_SensorStatus.store(ZV_SENSOR_STATUS_FAILURE);
        ctx->m_LadderLevel.store(0);
    }
    if (!has_worker) {
        ZV_LOG_W("zv_StartTransportRecovery: no retry timer; staying fail-closed with the request queue running.");
        return;
    }
    zv_StartKexRetry(ctx);
}

void zv_ArmTransportSelfHealWatchdog(DEVICE_CONTEXT* ctx) {
    if (!ctx->m_KexRetryTimer || ctx->m_XactUncertainReason.load() == 0) return;
    if (ctx->m_BootloaderMode.load() || ctx->m_SurpriseRemoved.load()) return;
    uint32_t expected = 0;
    if (!ctx->m_RetryRunning.compare_exchange_strong(expected, 1)) return;
    const uint32_t round = ctx->m_Round.fetch_add(1) + 1;
    ctx->m_RetryCachedGeneration = session_generation(ctx);
    ctx->m_WatchdogLatch.store(1);
    ZV_LOG_W("zv_ArmTransportSelfHealWatchdog: latch set; round %ld in %u ms.", static_cast<long>(round),
             ZV_SELF_HEAL_PERIOD_MS);
    zvp_wdf_timer_start(ctx->m_KexRetryTimer, ZV_SELF_HEAL_PERIOD_MS);
}

// The uncertain mark stays: a pending uncertain transaction keeps the
// watchdog going.
void zv_EndTransportRecoveryAtCap(DEVICE_CONTEXT* ctx, uint64_t elapsed_ms) {
    zv_ReleaseRetryPowerReference(ctx);
    ZV_LOG_E(
        "EvtKexRetryTimer: APP-ready cap (%u ms) reached at %llu ms without successful handshake; staying "
        "fail-closed.",
        ZV_RETRY_CAP_MS, static_cast<unsigned long long>(elapsed_ms));
    ctx->m_SensorStatus.store(ZV_SENSOR_STATUS_FAILURE);
    ctx->m_RetryRunning.store(0);
    ZV_LOG_I("EvtKexRetryTimer: restarting default queue after retry cap; recovery evidence retained.");
    zv_StartDefaultQueue(ctx);
    zv_ArmTransportSelfHealWatchdog(ctx);
}

void zv_RestartKexRetryRound(DEVICE_CONTEXT* ctx) {
    ctx->m_RetryStartTick = zvp_tick_ms();
    ctx->m_RetryNextDelayMs = ZV_RETRY_FIRST_DELAY_MS;
    ctx->m_RetryCachedGeneration = session_generation(ctx);
    zv_StopDefaultQueue(ctx);
    if (ctx->m_KexRetryTimer) zvp_wdf_timer_start(ctx->m_KexRetryTimer, ZV_RETRY_FIRE_NOW_MS);
}

zv_retry_calls zv_retry_calls_for_testing(const DEVICE_CONTEXT* ctx) {
    std::lock_guard<std::mutex> g(g_calls_lock);
    auto it = g_calls.find(ctx);
    return it == g_calls.end() ? zv_retry_calls{} : it->second;
}

void zv_retry_reset_for_testing() {
    std::lock_guard<std::mutex> g(g_calls_lock);
    g_calls.clear();
}
