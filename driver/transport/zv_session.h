// The transport session record, one per device, embedded in the device
// context and guarded by the device context's session lock.
//
// First cut: only the fields the plaintext exchange reads. The handshake and
// record layer add the keys, public keys, sequence numbers, streaks, anomaly
// bucket, ticks, message id and reassembly area in the record's order (state,
// generation, six keys, ...), so keep state and generation first.
#pragma once
#include <cstdint>
#include <mutex>

enum zv_session_state : uint32_t {
    ZV_SESSION_IDLE = 0,         // not keyed
    ZV_SESSION_KEX_PENDING = 1,  // own key pair made, waiting for the MCU's public key
    ZV_SESSION_KC_PENDING = 2,   // keys installed, key confirmation not yet done
    ZV_SESSION_ACTIVE = 3,       // classified traffic encrypted and allowed
    ZV_SESSION_TEARDOWN = 4,     // keys wiped, classified traffic refused
};

struct zv_transport_session_t {
    uint32_t state = ZV_SESSION_IDLE;
    uint32_t generation = 0;  // incremented at every teardown
};

// The device context's session lock. Taken after the command lock and never
// held across a USB transfer.
using zv_session_lock_t = std::mutex;
