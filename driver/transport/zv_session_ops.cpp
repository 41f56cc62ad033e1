/*
 * Lifecycle of the session record: install copies in the keys and both public keys and moves to
 * KC_PENDING, teardown wipes every secret and moves to TEARDOWN, and set-state changes the state
 * alone. Install and teardown share zero_counters and clear_reassembly, so either one leaves no
 * sequence, streak or bucket history, and only teardown moves the generation.
 */
#include "zv_session_ops.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

// Install copies sizeof session->keys bytes out of a zv_session_keys, so the two sizes must match
// for the copy to cover the caller's struct exactly.
static_assert(sizeof(zv_session_keys) == sizeof(zv_transport_session_t::keys));

namespace {

// Zeroes the used part of the reassembly buffer and the header fields. The
// length is clamped so a corrupt length can never reach past the buffer.
void clear_reassembly(zv_reassembly_t* r) {
    // Example: a length of 2000 wipes 2000 bytes, while a length of 0xFFFFFFFF is clamped to
    // 32768, the whole buffer.
    const size_t used = std::min<size_t>(r->length, sizeof r->buffer);
    if (used) OPENSSL_cleanse(r->buffer, used);
    r->msg = 0;
    r->total = 0;
    r->received = 0;
    r->status = 0;
    r->length = 0;
}

void zero_counters(zv_transport_session_t* s) {
    s->tx_seq = 0;
    s->rx_seq = 0;
    s->seq_gap_streak = 0;
    s->rx_timeout_streak = 0;
    s->rx_io_error_streak = 0;
    s->message_id = 0;
    s->anomaly_bucket = 0;
    s->last_leak_tick = 0;
    s->backoff_until_tick = 0;
}

}  // namespace

void zv_SessionTeardown(zv_transport_session_t* session) {
    if (!session) return;
    OPENSSL_cleanse(session->keys, sizeof session->keys);
    OPENSSL_cleanse(session->host_public_key, sizeof session->host_public_key);
    OPENSSL_cleanse(session->mcu_public_key, sizeof session->mcu_public_key);
    clear_reassembly(&session->reassembly);
    // The generation is unsigned, so 0xFFFFFFFF wraps to 0.
    ++session->generation;
    session->state = ZV_SESSION_TEARDOWN;
    zero_counters(session);
}

void zv_SessionInstall(zv_transport_session_t* session, const zv_session_keys* keys,
                       const uint8_t host_public_key[ZV_PUBLIC_KEY_SIZE],
                       const uint8_t mcu_public_key[ZV_PUBLIC_KEY_SIZE]) {
    if (!session || !keys || !host_public_key || !mcu_public_key) return;
    // zero_counters below leaves tx_seq at 0, so a caller that needs another first SeqNum sets it
    // afterwards, as the test fixture sets 1.
    std::memcpy(session->keys, keys, sizeof session->keys);
    std::memcpy(session->host_public_key, host_public_key, ZV_PUBLIC_KEY_SIZE);
    std::memcpy(session->mcu_public_key, mcu_public_key, ZV_PUBLIC_KEY_SIZE);
    zero_counters(session);
    clear_reassembly(&session->reassembly);
    session->state = ZV_SESSION_KC_PENDING;
}

void zv_SessionSetState(zv_transport_session_t* session, uint32_t state) {
    // Any value is stored as given, and values outside the enum show as UNKNOWN in
    // zv_SessionStateName.
    if (session) session->state = state;
}

const char* zv_SessionStateName(uint32_t state) {
    switch (state) {
        case ZV_SESSION_IDLE:
            return "IDLE";
        case ZV_SESSION_KEX_PENDING:
            return "KEX_PENDING";
        case ZV_SESSION_KC_PENDING:
            return "KC_PENDING";
        case ZV_SESSION_ACTIVE:
            return "ACTIVE";
        case ZV_SESSION_TEARDOWN:
            return "TEARDOWN";
        default:
            return "UNKNOWN";
    }
}
