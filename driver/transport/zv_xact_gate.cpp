// The transaction gate: outcome rule, response validation, marks, the gate
// check and its clear, and the D0 transitions it depends on.
#include "zv_xact_gate.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "zv_device_context.h"
#include "zv_log.h"
#include "zv_retry.h"
#include "zvp_sync.h"

namespace {

// From OUT_SUBMITTED on, the command may already have reached the device, so failures are no
// longer plain.
bool submitted(uint32_t phase) { return phase >= ZV_XACT_PHASE_OUT_SUBMITTED; }

zv_xact_outcome mark(uint32_t reason) { return {zv_xact_verdict::mark, reason}; }

// Widened to long to match the %ld in the log lines.
long epoch_of(const DEVICE_CONTEXT* ctx) { return static_cast<long>(ctx->m_PowerEpoch.load()); }

// Atomic so that setting the hook and reading it inside a clear do not race.
std::atomic<void (*)(DEVICE_CONTEXT*)> g_clear_hook{nullptr};

}  // namespace

const char* zv_XactPhaseName(uint32_t phase) {
    static const char* const kNames[] = {"IDLE", "POWER_HELD", "OUT_SUBMITTED", "OUT_COMPLETED", "RESPONSE_ACCEPTED"};
    // Five phases, 0 to 4; anything above is out of the table.
    return phase < 5 ? kNames[phase] : "INVALID";
}

const char* zv_XactReasonName(uint32_t reason) {
    static const char* const kNames[] = {"NONE",
                                         "WRITE_FAILURE_AFTER_SUBMIT",
                                         "READ_FAILURE",
                                         "RESPONSE_LENGTH_MISMATCH",
                                         "RESPONSE_CONTENT_MISMATCH",
                                         "RESPONSE_BUFFER_TOO_SMALL",
                                         "POWER_EPOCH_CHANGED"};
    // Reason 7 lies past the table, so INVALID_PHASE gets its name from the fallback, as does any
    // larger value.
    return reason < 7 ? kNames[reason] : "INVALID_PHASE";
}

// A pending reason always wins, then an out-of-range phase, then an epoch change after submit;
// only after these is the result picked by kind. Example: phase OUT_COMPLETED with kind
// READ_FAILURE gives a mark with READ_FAILURE, while phase POWER_HELD with WRITE_FAILURE gives a
// plain failure because nothing was sent.
zv_xact_outcome zv_XactOutcome(uint32_t phase, uint32_t kind, bool epoch_changed, uint32_t pending_reason) {
    if (pending_reason != ZV_XACT_REASON_NONE) return mark(pending_reason);
    if (phase > ZV_XACT_PHASE_RESPONSE_ACCEPTED) return mark(ZV_XACT_REASON_INVALID_PHASE);
    const bool sub = submitted(phase);
    if (epoch_changed && sub) return mark(ZV_XACT_REASON_POWER_EPOCH_CHANGED);
    const bool accepted = phase == ZV_XACT_PHASE_RESPONSE_ACCEPTED;
    switch (kind) {
        case ZV_XACT_KIND_RESPONSE_ACCEPTED:
            // An accept or command error is only consistent at RESPONSE_ACCEPTED; at any other
            // phase it is marked INVALID_PHASE.
            return accepted ? zv_xact_outcome{zv_xact_verdict::commit, 0} : mark(ZV_XACT_REASON_INVALID_PHASE);
        case ZV_XACT_KIND_COMMAND_ERROR:
            return accepted ? zv_xact_outcome{zv_xact_verdict::command_error, 0} : mark(ZV_XACT_REASON_INVALID_PHASE);
        case ZV_XACT_KIND_OTHER_FAILURE:
        // Other failures are plain before submit. After submit they are marked INVALID_PHASE,
        // because the phase says something was already sent.
        case ZV_XACT_KIND_OTHER_FAILURE + 1:
            return sub ? mark(ZV_XACT_REASON_INVALID_PHASE) : zv_xact_outcome{zv_xact_verdict::plain_failure, 0};
        case ZV_XACT_KIND_WRITE_FAILURE:
            return sub ? mark(ZV_XACT_REASON_WRITE_FAILURE_AFTER_SUBMIT)
                       : zv_xact_outcome{zv_xact_verdict::plain_failure, 0};
        case ZV_XACT_KIND_READ_FAILURE:
            // These kinds need a sent command. Before submit they can only mean a phase
            // bookkeeping slip, so they are marked INVALID_PHASE.
            return mark(sub ? ZV_XACT_REASON_READ_FAILURE : ZV_XACT_REASON_INVALID_PHASE);
        case ZV_XACT_KIND_LENGTH_MISMATCH:
            return mark(sub ? ZV_XACT_REASON_RESPONSE_LENGTH_MISMATCH : ZV_XACT_REASON_INVALID_PHASE);
        case ZV_XACT_KIND_CONTENT_MISMATCH:
            return mark(sub ? ZV_XACT_REASON_RESPONSE_CONTENT_MISMATCH : ZV_XACT_REASON_INVALID_PHASE);
        case ZV_XACT_KIND_BUFFER_TOO_SMALL:
            return mark(sub ? ZV_XACT_REASON_RESPONSE_BUFFER_TOO_SMALL : ZV_XACT_REASON_INVALID_PHASE);
        default:
            return mark(ZV_XACT_REASON_INVALID_PHASE);
    }
}

// Checks run in a fixed order: contract sanity, length range, capacity, expected bytes, validator.
// Example: with min 4, max 8 and length 10, the result is LENGTH_MISMATCH before capacity is
// looked at. Expected bytes must be given together with a nonzero length, or both left out.
uint32_t zv_XactValidateResponse(const zv_xact_contract_t& contract, const uint8_t* response, uint32_t length,
                                 uint32_t capacity, const uint8_t* expected, uint32_t expected_len) {
    if (contract.max_in < contract.min_in) return ZV_XACT_INVALID_INPUT;
    if (length < contract.min_in || length > contract.max_in) return ZV_XACT_LENGTH_MISMATCH;
    if (capacity < length) return ZV_XACT_BUFFER_TOO_SMALL;
    if (expected && expected_len) {
        if (length != expected_len || !response || std::memcmp(response, expected, length) != 0)
            return ZV_XACT_CONTENT_MISMATCH;
    } else if (expected || expected_len) {
        return ZV_XACT_INVALID_INPUT;
    }
    if (!contract.validator) return ZV_XACT_VALID;
    if (!response && length != 0) return ZV_XACT_INVALID_INPUT;
    return contract.validator(response, length, contract.validator_context) ? ZV_XACT_VALID : ZV_XACT_CONTENT_MISMATCH;
}

// INVALID_INPUT and unknown codes become OTHER_FAILURE. The outcome rule treats that as a plain
// failure before submit.
uint32_t zv_XactKindFromValidation(uint32_t code) {
    switch (code) {
        case ZV_XACT_VALID:
            return ZV_XACT_KIND_RESPONSE_ACCEPTED;
        case ZV_XACT_LENGTH_MISMATCH:
            return ZV_XACT_KIND_LENGTH_MISMATCH;
        case ZV_XACT_CONTENT_MISMATCH:
            return ZV_XACT_KIND_CONTENT_MISMATCH;
        case ZV_XACT_BUFFER_TOO_SMALL:
            return ZV_XACT_KIND_BUFFER_TOO_SMALL;
        default:
            return ZV_XACT_KIND_OTHER_FAILURE;
    }
}

// An epoch reason sets m_FramingDesync on every mark. The count and the first reason change under
// m_XactGateLock, and only the first mark publishes the failure and sets the events. Recovery is
// requested on any mark that asks for it.
void zv_MarkTransportTransactionUncertain(DEVICE_CONTEXT* ctx, uint32_t reason, bool request_recovery) {
    if (!ctx || reason == ZV_XACT_REASON_NONE) return;
    if (reason == ZV_XACT_REASON_POWER_EPOCH_CHANGED) ctx->m_FramingDesync.store(1);
    bool first = false;
    {
        // Counting the mark and setting the reason are one step against a
        // clear: a clear either sees this mark's count or runs wholly before.
        std::lock_guard<std::mutex> g(ctx->m_XactGateLock);
        ctx->m_XactUncertainMarks.fetch_add(1);
        uint32_t none = ZV_XACT_REASON_NONE;
        first = ctx->m_XactUncertainReason.compare_exchange_strong(none, reason);
    }
    if (first) {
        // First mark: waiting threads must see the failure now.
        ctx->m_SensorStatus.store(ZV_SENSOR_STATUS_FAILURE);
        ZV_LOG_E("XACT_UNCERTAIN reason=%s phase=%s epoch=%ld", zv_XactReasonName(reason),
                 zv_XactPhaseName(ctx->m_XactPhase.load()), epoch_of(ctx));
        if (ctx->m_hCaptureWakeEvent) zvp_event_set(ctx->m_hCaptureWakeEvent);
        // The anti-touch event is published and withdrawn under its lock.
        std::lock_guard<std::mutex> atc(ctx->m_AtcEventLock);
        if (ctx->m_hAntiTouchEvent) zvp_event_set(ctx->m_hAntiTouchEvent);
    }
    if (request_recovery) zv_RequestTransportRecovery(ctx);
}

void zv_RequestTransportRecovery(DEVICE_CONTEXT* ctx) {
    if (!ctx || ctx->m_XactUncertainReason.load() == ZV_XACT_REASON_NONE) return;
    if (ctx->m_BootloaderMode.load() || ctx->m_SurpriseRemoved.load()) return;
    // Only the first request since the last clear resets m_DesyncStreak. The retry worker is
    // started on every call.
    if (ctx->m_RecoveryRequested.exchange(1) == 0) ctx->m_DesyncStreak.store(0);
    zv_StartKexRetry(ctx);
}

NTSTATUS zv_CheckTransportTransactionGate(DEVICE_CONTEXT* ctx, const char* operation) {
    if (!ctx) return STATUS_INVALID_PARAMETER;
    const uint32_t reason = ctx->m_XactUncertainReason.load();
    if (reason == ZV_XACT_REASON_NONE) return STATUS_SUCCESS;
    ZV_LOG_E("XACT_REJECTED operation=%s reason=%s phase=%s epoch=%ld", operation ? operation : "UNKNOWN",
             zv_XactReasonName(reason), zv_XactPhaseName(ctx->m_XactPhase.load()), epoch_of(ctx));
    // Each rejected operation requests recovery again while the gate stays closed.
    zv_RequestTransportRecovery(ctx);
    return STATUS_DEVICE_NOT_READY;
}

void zv_SetGateClearHookForTesting(void (*hook)(DEVICE_CONTEXT*)) { g_clear_hook.store(hook); }

// Example: the caller read 3 marks; if a new mark has since raised the count to 4, the clear is
// declined and the gate stays closed. On a match, the reason, the recovery flag, the round, the
// streak and the watchdog latch are reset together.
void zv_ClearTransportTransactionUncertain(DEVICE_CONTEXT* ctx, uint32_t expected_marks) {
    if (!ctx) return;
    uint32_t marks, prev = ZV_XACT_REASON_NONE;
    {
        // Check and reset as one step: a mark cannot land between them.
        std::lock_guard<std::mutex> g(ctx->m_XactGateLock);
        marks = ctx->m_XactUncertainMarks.load();
        if (marks == expected_marks) {
            if (auto* hook = g_clear_hook.load()) hook(ctx);
            prev = ctx->m_XactUncertainReason.exchange(ZV_XACT_REASON_NONE);
            ctx->m_RecoveryRequested.store(0);
            ctx->m_Round.store(0);
            ctx->m_DesyncStreak.store(0);
            ctx->m_WatchdogLatch.store(0);
        }
    }
    if (marks != expected_marks) {
        ZV_LOG_E("XACT_CLEAR_DECLINED marks=%ld expected=%ld", static_cast<long>(marks),
                 static_cast<long>(expected_marks));
        return;
    }
    // A clear with no reason pending succeeds silently.
    if (prev == ZV_XACT_REASON_NONE) return;
    uint32_t gen;
    {
        // The session generation is read under the session lock only for the log line.
        std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
        gen = ctx->m_Session.generation;
    }
    ZV_LOG_M("XACT_CLEARED prev=%s gen=%u epoch=%ld", zv_XactReasonName(prev), gen, epoch_of(ctx));
}

uint32_t zv_TransportNoteD0Entry(DEVICE_CONTEXT* ctx) {
    // The epoch advances before m_D0Ready is set, and the new value is returned.
    const uint32_t epoch = ctx->m_PowerEpoch.fetch_add(1) + 1;
    ctx->m_D0Ready.store(1);
    return epoch;
}

uint32_t zv_TransportNoteD0Exit(DEVICE_CONTEXT* ctx) {
    // Only a command between its write and its accepted answer is marked. IDLE, POWER_HELD and
    // RESPONSE_ACCEPTED pass without a mark.
    ctx->m_D0Ready.store(0);
    const uint32_t epoch = ctx->m_PowerEpoch.fetch_add(1) + 1;
    const uint32_t phase = ctx->m_XactPhase.load();
    if (phase == ZV_XACT_PHASE_OUT_SUBMITTED || phase == ZV_XACT_PHASE_OUT_COMPLETED)
        zv_MarkTransportTransactionUncertain(ctx, ZV_XACT_REASON_POWER_EPOCH_CHANGED, false);
    return epoch;
}
