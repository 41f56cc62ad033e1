// What a transaction (ProtocolTransact) hands down to the write path.
//
// Seam for the transaction gate: BulkWrite needs only to move the
// transaction's phase to OUT_SUBMITTED just before the transfer, and to know
// that it runs inside a transaction (no retry, no pipe reset, no failure
// counting, short writes fatal). The device context owns the phase
// (m_XactPhase); ProtocolTransact builds a zv_xact_context_t pointing at it.
#pragma once
#include <atomic>
#include <cstdint>

enum zv_xact_phase : uint32_t {
    ZV_XACT_PHASE_IDLE = 0,
    ZV_XACT_PHASE_POWER_HELD = 1,
    ZV_XACT_PHASE_OUT_SUBMITTED = 2,
    ZV_XACT_PHASE_OUT_COMPLETED = 3,
    ZV_XACT_PHASE_RESPONSE_ACCEPTED = 4,
};

struct zv_xact_context_t {
    std::atomic<uint32_t>* phase = nullptr;  // the device context's m_XactPhase; may be null
};

// Response contract of a transaction: accepted lengths and an optional
// validator over the response bytes.
using zv_xact_validator_fn = bool (*)(const uint8_t* response, uint32_t length, void* context);
struct zv_xact_contract_t {
    uint32_t min_in = 0;
    uint32_t max_in = 0;
    zv_xact_validator_fn validator = nullptr;
    void* validator_context = nullptr;
};
