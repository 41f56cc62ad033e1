// Operations on the transport session record. Callers hold the device
// context's session lock; none of these lock anything themselves.
//
// Hazard: a teardown is the only way keys leave the record. It wipes them and
// both public keys in place, so anything still holding a copy must wipe its
// own.
#pragma once
#include <cstdint>

#include "zv_crypto.h"
#include "zv_session.h"

// Wipes the six keys, both public keys and the reassembly area, moves the
// generation on by one, sets TEARDOWN and zeroes the sequence numbers,
// streaks, message id, anomaly bucket and its ticks. Applied whatever the
// current state, so every teardown moves the generation on. Null: no-op.
void zv_SessionTeardown(zv_transport_session_t* session);

// Copies in the six keys and both public keys, zeroes the counters, streaks,
// message id, bucket and ticks, clears the reassembly area and sets
// KC_PENDING. The generation is left alone. Null arguments: no-op.
void zv_SessionInstall(zv_transport_session_t* session, const zv_session_keys* keys,
                       const uint8_t host_public_key[ZV_PUBLIC_KEY_SIZE],
                       const uint8_t mcu_public_key[ZV_PUBLIC_KEY_SIZE]);

// Sets the state alone (KEX_PENDING, ACTIVE, IDLE after the bootloader switch).
void zv_SessionSetState(zv_transport_session_t* session, uint32_t state);

// Name of a session state for log lines; "UNKNOWN" for any other value.
const char* zv_SessionStateName(uint32_t state);
