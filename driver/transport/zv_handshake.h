// The session handshake: key exchange (KEX) in plaintext frames, key
// confirmation (KC) in the first encrypted packet of each direction, the
// inline error detail negotiation, and the rekey that runs the three again.
//
// Locking: each step holds the command mutex for its whole length (the rekey
// across its inner KEX and KC; the mutex is re-entrant for its owner), and
// changes session fields only under the device context's session lock, which
// is never held across a transfer.
//
// Every failure leaves the session torn down (keys wiped, generation moved
// on), except a refusal for a wrong state, which changes nothing.
#pragma once
#include <cstdint>

#include "zvp_status.h"

struct DEVICE_CONTEXT;

// MCU command codes of the handshake.
constexpr uint8_t ZV_CMD_KEY_EXCHANGE = 0xB0;
constexpr uint8_t ZV_CMD_KEY_CONFIRM = 0xB1;
constexpr uint8_t ZV_CMD_REKEY_REQUEST = 0xB2;
constexpr uint8_t ZV_CMD_ENABLE_INLINE_ERROR = 0x43;

// Tears the session down, makes a fresh key pair, trades public keys with the
// MCU and installs the six derived keys (state KC_PENDING on success).
// out_write_status receives the status of the key write (STATUS_NOT_SUPPORTED
// when it never ran); out_framing_desync is 1 when the answer failed on
// framing, in which case m_FramingDesync is set too. Both are optional.
NTSTATUS zv_TransportKeyExchange(DEVICE_CONTEXT* ctx, NTSTATUS* out_write_status, uint32_t* out_framing_desync);

// Key confirmation; requires KC_PENDING (STATUS_INVALID_DEVICE_STATE
// otherwise, nothing changed). On success the session is ACTIVE, the
// transaction gate has been cleared (unless a mark arrived meanwhile) and
// inline error detail has been negotiated.
NTSTATUS zv_TransportKeyConfirm(DEVICE_CONTEXT* ctx);

// Asks the MCU for inline error detail once per session generation (never
// again after the firmware said it does not support it). Requires ACTIVE.
NTSTATUS zv_EnableInlineErrorForActiveGeneration(DEVICE_CONTEXT* ctx);

// Asks the MCU to drop the session, tears it down and runs KEX and KC again.
// Requires ACTIVE. Ends with a fresh ACTIVE session or a torn-down one.
NTSTATUS zv_TransportRekeyRequest(DEVICE_CONTEXT* ctx);
