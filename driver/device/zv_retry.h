// Entry points of the transport retry worker. The worker itself (a one-shot
// framework timer that drains, escalates the USB ladder and repeats the
// handshake) arrives with power and recovery; until then these do what the
// transport observes of them (teardown, flags, status) and count the calls.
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

// Arms the retry worker.
void zv_StartKexRetry(DEVICE_CONTEXT* ctx);
// Tears the session down (except for a deep-sleep resume) and arms the worker.
void zv_StartTransportRecovery(DEVICE_CONTEXT* ctx, uint32_t reason);

// Tests: how often each entry was asked, and the last recovery reason.
struct zv_retry_calls {
    uint32_t kex_retry = 0;
    uint32_t transport_recovery = 0;
    uint32_t last_reason = 0xFFFFFFFFu;
};
zv_retry_calls zv_retry_calls_for_testing(const DEVICE_CONTEXT* ctx);
void zv_retry_reset_for_testing();
