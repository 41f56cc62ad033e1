// The transport session record, one per device, embedded in the device
// context and guarded by the device context's session lock.
//
// Hazard: the keys and the reassembly buffer are secrets. Only the session
// operations (teardown, install) write the keys, and a teardown wipes them.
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

constexpr size_t ZV_SESSION_KEY_SIZE = 32;
constexpr size_t ZV_PUBLIC_KEY_SIZE = 65;
constexpr size_t ZV_REASSEMBLY_MAX = 32768;

// The six session keys in derivation order.
enum zv_session_key : uint8_t {
    ZV_KEY_AES_D2M = 0,
    ZV_KEY_MAC_D2M = 1,
    ZV_KEY_IV_D2M = 2,
    ZV_KEY_AES_M2D = 3,
    ZV_KEY_MAC_M2D = 4,
    ZV_KEY_IV_M2D = 5,
    ZV_KEY_COUNT = 6,
};

// Reassembly of a multi-fragment answer.
struct zv_reassembly_t {
    uint8_t msg = 0;
    uint8_t total = 0;
    uint8_t received = 0;  // also the next expected idx
    uint8_t status = 0;    // ST of the first fragment
    uint32_t length = 0;
    uint8_t buffer[ZV_REASSEMBLY_MAX] = {};
};

struct zv_transport_session_t {
    uint32_t state = ZV_SESSION_IDLE;
    uint32_t generation = 0;  // incremented at every teardown
    uint8_t keys[ZV_KEY_COUNT][ZV_SESSION_KEY_SIZE] = {};
    uint32_t anomaly_bucket = 0;
    uint64_t last_leak_tick = 0;      // ms
    uint64_t backoff_until_tick = 0;  // ms
    uint8_t host_public_key[ZV_PUBLIC_KEY_SIZE] = {};
    uint8_t mcu_public_key[ZV_PUBLIC_KEY_SIZE] = {};  // pk_f_t
    uint32_t tx_seq = 0;                              // SeqNum of the next host-to-MCU packet
    uint32_t rx_seq = 0;                              // SeqNum of the last accepted MCU-to-host packet
    uint32_t seq_gap_streak = 0;
    uint32_t rx_timeout_streak = 0;
    uint32_t rx_io_error_streak = 0;
    uint8_t message_id = 0;  // FragHdr msg of the next outgoing message
    zv_reassembly_t reassembly;
};

// The device context's session lock. Taken after the command lock and never
// held across a USB transfer.
using zv_session_lock_t = std::mutex;
