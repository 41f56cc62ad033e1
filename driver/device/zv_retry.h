// The transport retry worker: a one-shot framework timer (EvtKexRetryTimer,
// zv_retry_timer.cpp) that drains stale input, escalates the USB recovery
// ladder and repeats the handshake within a bounded round, and the slow
// self-heal watchdog that tries again while a transaction stays uncertain.
//
// Ownership: m_RetryRunning is set by compare-and-swap from 0 to 1 by whoever
// arms the timer, so two starters never both arm it; the worker clears it when
// its round ends. While it owns the device the default queue is stopped and
// requests wait in it; every end of a round starts the queue again.
//
// A device without a retry timer has no worker: a recovery then fails closed
// (session torn down, sensor status failure) and leaves the queue running, so
// requests are refused instead of waiting for ever.
#pragma once
#include <cstdint>

struct DEVICE_CONTEXT;

enum zv_recovery_reason : uint32_t {
    ZV_RECOVERY_MAC_LIMIT = 0,
    ZV_RECOVERY_SEQ_DESYNC = 1,
    ZV_RECOVERY_REKEY_FAIL = 2,
    ZV_RECOVERY_RX_THRESHOLD = 3,
    ZV_RECOVERY_PROTOCOL_ANOMALY = 4,
    ZV_RECOVERY_RESUME_FROM_DEEP_SLEEP = 5,
};
const char* zv_RecoveryReasonName(uint32_t reason);

// Delays of the worker, in milliseconds.
constexpr uint32_t ZV_RETRY_FIRST_DELAY_MS = 250;  // also the pull-forward and restart delay
constexpr uint32_t ZV_RETRY_MAX_DELAY_MS = 4000;
constexpr uint32_t ZV_RETRY_CAP_MS = 15000;  // a round, and a D0 wait
constexpr uint32_t ZV_RETRY_POST_RESET_MS = 500;
constexpr uint32_t ZV_RETRY_FIRE_NOW_MS = 1;
constexpr uint32_t ZV_SELF_HEAL_PERIOD_MS = 30000;
constexpr uint32_t ZV_RESUME_READ_TIMEOUT_MS = 4000;

// Arms the retry worker (a second start while it runs changes nothing, except
// that it pulls a sleeping self-heal attempt forward).
void zv_StartKexRetry(DEVICE_CONTEXT* ctx);
// Tears the session down (except for a deep-sleep resume, where the worker
// does it before its drain) and arms the worker.
void zv_StartTransportRecovery(DEVICE_CONTEXT* ctx, uint32_t reason);
// Arms one self-heal attempt in 30 s while a transaction is uncertain.
void zv_ArmTransportSelfHealWatchdog(DEVICE_CONTEXT* ctx);
// Ends a round at its cap: fail-closed, queue started, watchdog.
void zv_EndTransportRecoveryAtCap(DEVICE_CONTEXT* ctx, uint64_t elapsed_ms);
// A new round that fires at once (D0 entry after a deferred D0 wait).
void zv_RestartKexRetryRound(DEVICE_CONTEXT* ctx);
// Gives back the worker's own power reference, when it holds one.
void zv_ReleaseRetryPowerReference(DEVICE_CONTEXT* ctx);

// The default queue of the context's device, stopped (requests wait) or
// started again; nothing without a device or queue.
void zv_StopDefaultQueue(DEVICE_CONTEXT* ctx);
void zv_StartDefaultQueue(DEVICE_CONTEXT* ctx);

// Tests: how often each entry was asked, and the last recovery reason.
struct zv_retry_calls {
    uint32_t kex_retry = 0;
    uint32_t transport_recovery = 0;
    uint32_t last_reason = 0xFFFFFFFFu;
};
zv_retry_calls zv_retry_calls_for_testing(const DEVICE_CONTEXT* ctx);
void zv_retry_reset_for_testing();
