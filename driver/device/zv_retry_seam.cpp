// Stand-in for the transport retry worker until it lands: the entry points do
// what the transport can observe of them (the recovery teardown, the recovery
// flags, the sensor status, the log lines) and count their calls per device
// context so tests can check who asked for recovery. Nothing is armed.
#include <map>
#include <mutex>

#include "zv_device_context.h"
#include "zv_log.h"
#include "zv_mutex_object.h"
#include "zv_retry.h"
#include "zv_session_ops.h"

namespace {

constexpr uint32_t kFirstDelayMs = 250;
constexpr uint32_t kTotalCapMs = 15000;

std::mutex g_calls_lock;
std::map<const DEVICE_CONTEXT*, zv_retry_calls> g_calls;

zv_retry_calls& calls_of(const DEVICE_CONTEXT* ctx) { return g_calls[ctx]; }

}  // namespace

const char* zv_RecoveryReasonName(uint32_t reason) {
    static const char* const kNames[] = {"MAC_LIMIT",    "SEQ_DESYNC",       "REKEY_FAIL",
                                         "RX_THRESHOLD", "PROTOCOL_ANOMALY", "RESUME_FROM_DEEP_SLEEP"};
    return reason < 6 ? kNames[reason] : "UNKNOWN";
}

void zv_StartKexRetry(DEVICE_CONTEXT* ctx) {
    if (!ctx) return;
    {
        std::lock_guard<std::mutex> g(g_calls_lock);
        ++calls_of(ctx).kex_retry;
    }
    uint32_t gen;
    {
        std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
        gen = ctx->m_Session.generation;
    }
    ZV_LOG_I("zv_StartKexRetry: armed; first attempt in %u ms (total cap %u ms, gen=%u).", kFirstDelayMs, kTotalCapMs,
             gen);
}

void zv_StartTransportRecovery(DEVICE_CONTEXT* ctx, uint32_t reason) {
    if (!ctx) return;
    {
        std::lock_guard<std::mutex> g(g_calls_lock);
        zv_retry_calls& c = calls_of(ctx);
        ++c.transport_recovery;
        c.last_reason = reason;
    }
    ZV_LOG_W("zv_StartTransportRecovery: reason=%s.", zv_RecoveryReasonName(reason));
    if (reason == ZV_RECOVERY_RESUME_FROM_DEEP_SLEEP) {
        // No teardown here: a command may be in flight; the worker tears the
        // session down before its drain.
        ctx->m_SensorStatus.store(ZV_SENSOR_STATUS_FAILURE);
        ctx->m_DeepSleepRecovery.store(1);
        ctx->m_DrainFailures.store(0);
        ctx->m_DesyncStreak.store(0);
        ctx->m_LadderLevel.store(0);
        ZV_LOG_I(
            "zv_StartTransportRecovery: deep-sleep recovery deferred; D0Entry will return without waiting for "
            "transport I/O.");
        zv_StartKexRetry(ctx);
        return;
    }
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
    zv_StartKexRetry(ctx);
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
