// The transaction gate: once a state-changing command may or may not have
// taken effect on the MCU, every classified exchange is refused until a fresh
// session has been confirmed. The gate's values live in the device context as
// 32-bit atomics (D0 callbacks, the retry worker and request threads touch
// them); the transaction itself is ZV_USB_OBJ::ProtocolTransact.
//
// The outcome rule and the response validation are pure functions so that
// their tables can be checked case by case.
#pragma once
#include <cstdint>

#include "zv_xact.h"
#include "zvp_status.h"

struct DEVICE_CONTEXT;

// Reasons an outcome became uncertain. 0 means none is pending.
enum zv_xact_reason : uint32_t {
    ZV_XACT_REASON_NONE = 0,
    ZV_XACT_REASON_WRITE_FAILURE_AFTER_SUBMIT = 1,
    ZV_XACT_REASON_READ_FAILURE = 2,
    ZV_XACT_REASON_RESPONSE_LENGTH_MISMATCH = 3,
    ZV_XACT_REASON_RESPONSE_CONTENT_MISMATCH = 4,
    ZV_XACT_REASON_RESPONSE_BUFFER_TOO_SMALL = 5,
    ZV_XACT_REASON_POWER_EPOCH_CHANGED = 6,
    ZV_XACT_REASON_INVALID_PHASE = 7,
};

// What happened to a transaction, as the outcome rule sees it.
enum zv_xact_kind : uint32_t {
    ZV_XACT_KIND_RESPONSE_ACCEPTED = 0,
    ZV_XACT_KIND_COMMAND_ERROR = 1,
    ZV_XACT_KIND_OTHER_FAILURE = 2,  // 3 is treated the same
    ZV_XACT_KIND_WRITE_FAILURE = 4,
    ZV_XACT_KIND_READ_FAILURE = 5,
    ZV_XACT_KIND_LENGTH_MISMATCH = 6,
    ZV_XACT_KIND_CONTENT_MISMATCH = 7,
    ZV_XACT_KIND_BUFFER_TOO_SMALL = 8,
};

// Response validation codes.
enum zv_xact_validation : uint32_t {
    ZV_XACT_VALID = 0,
    ZV_XACT_INVALID_INPUT = 1,
    ZV_XACT_LENGTH_MISMATCH = 2,
    ZV_XACT_CONTENT_MISMATCH = 3,
    ZV_XACT_BUFFER_TOO_SMALL = 4,
};

const char* zv_XactPhaseName(uint32_t phase);    // "INVALID" outside 0..4
const char* zv_XactReasonName(uint32_t reason);  // "INVALID_PHASE" from 7 on

enum class zv_xact_verdict : uint8_t { commit, command_error, plain_failure, mark };
struct zv_xact_outcome {
    zv_xact_verdict verdict;
    uint32_t reason;  // for mark
};
// The outcome rule over (phase, kind, epoch changed, pending reason).
zv_xact_outcome zv_XactOutcome(uint32_t phase, uint32_t kind, bool epoch_changed, uint32_t pending_reason);

// Validates a response of length L read into a buffer of capacity C against
// the contract and the optional expected content.
uint32_t zv_XactValidateResponse(const zv_xact_contract_t& contract, const uint8_t* response, uint32_t length,
                                 uint32_t capacity, const uint8_t* expected, uint32_t expected_len);
uint32_t zv_XactKindFromValidation(uint32_t code);

// Marks the pending transaction uncertain (the first reason stays), closes the
// gate and, when asked, requests recovery. Reason 0 does nothing.
void zv_MarkTransportTransactionUncertain(DEVICE_CONTEXT* ctx, uint32_t reason, bool request_recovery);
// Opens the gate again, but only if no mark was made since the caller read
// m_XactUncertainMarks (expected_marks). The count check and the reset are
// one step under m_XactGateLock, which a mark also takes, so a mark made
// while a clear runs is never lost.
void zv_ClearTransportTransactionUncertain(DEVICE_CONTEXT* ctx, uint32_t expected_marks);
// Tests: called inside a clear that passed its check, before the reset,
// with the gate lock held (null: none).
void zv_SetGateClearHookForTesting(void (*hook)(DEVICE_CONTEXT*));
// Success while the gate is open; STATUS_DEVICE_NOT_READY (and a recovery
// request) while a reason is pending; STATUS_INVALID_PARAMETER without ctx.
NTSTATUS zv_CheckTransportTransactionGate(DEVICE_CONTEXT* ctx, const char* operation);
// Arms the retry worker for a pending uncertain transaction (not in
// bootloader mode, not after surprise removal).
void zv_RequestTransportRecovery(DEVICE_CONTEXT* ctx);

// D0 transitions as the gate needs them; the power callbacks call these and
// log around them. Both return the new power epoch.
// Entry: epoch + 1, m_D0Ready = 1.
uint32_t zv_TransportNoteD0Entry(DEVICE_CONTEXT* ctx);
// Exit: m_D0Ready = 0, epoch + 1, and a command caught between its write and
// its accepted answer is marked POWER_EPOCH_CHANGED (no recovery request: the
// device is leaving D0).
uint32_t zv_TransportNoteD0Exit(DEVICE_CONTEXT* ctx);
