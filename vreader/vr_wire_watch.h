// The reader's own check of what the host puts on the wire: fail-closed as
// the MCU sees it. It judges every OUT transfer, failed or short ones too,
// from the reader's creation to its end; nothing clears it.
//
// Two faults are judged, each from the reader's knowledge alone (its own
// classification table, its own session keys), never from the driver's:
// - a classified command in a plaintext frame (head 02). The plaintext
//   frames with a classified code that may pass are the bare version probe
//   02 00 01 30 31, sent raw before any session exists, and, while the
//   reader runs its bootloader (which knows no session), the command to leave
//   it, 02 00 02 32 00 30.
// - a head-03 packet whose tag verifies under all-zero keys, or under the
//   keys of a session the host has already left (a new key exchange began,
//   a rekey was acknowledged, or the confirmation failed). Such a packet was
//   sealed with wiped or stale key material.
//
// Hazard: the retired keys are secrets of sessions that ended; they are kept
// (a bounded number) only to recognise packets sealed under them, and wiped
// when dropped and when the watch goes.
//
// Cost: each key is set into its own HMAC context once (at retire, and the
// zero key at construction); a packet costs one HMAC per key over its bytes,
// with no key set-up, so the watch adds little to the time a host's send
// is measured with.
#pragma once
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vr_crypto.h"

// One MAC key set into an HMAC-SHA256 context once; each tag re-starts the
// context from the key. Freeing the context wipes the key it holds.
class vr_tag_key {
public:
    explicit vr_tag_key(const uint8_t key[VR_KEY_LEN]);
    ~vr_tag_key();
    vr_tag_key(const vr_tag_key&) = delete;
    vr_tag_key& operator=(const vr_tag_key&) = delete;

    // Whether the 16-byte tag at `expected` is this key's over data[0..len).
    bool verifies(const uint8_t* data, size_t len, const uint8_t* expected);

private:
    EVP_MAC_CTX* ctx_ = nullptr;
};

// The classified command codes: these must only ever travel encrypted.
bool vr_is_classified(uint8_t cmd);

enum class vr_wire_fault : uint8_t {
    classified_plaintext,  // classified command in a plaintext frame
    zero_key_packet,       // packet tagged under all-zero keys
    retired_key_packet,    // packet tagged under the keys of a session the host left
};
const char* vr_wire_fault_name(vr_wire_fault f);

struct vr_wire_violation {
    vr_wire_fault fault;
    size_t transfer;  // index among the OUT transfers seen, from 0
    uint8_t code;     // command byte of a plaintext frame, else the head
};

class vr_wire_watch {
public:
    vr_wire_watch();
    ~vr_wire_watch();
    vr_wire_watch(const vr_wire_watch&) = delete;
    vr_wire_watch& operator=(const vr_wire_watch&) = delete;

    // Judges one OUT transfer as the host attempted it; `bootloader` says
    // whether the reader runs its bootloader as it arrives.
    void on_out(const uint8_t* bytes, size_t n, bool bootloader = false);
    // The session under these keys is over for the host: a later packet
    // that verifies under them is a fault.
    void retire(const vr_session_keys& keys);

    const std::vector<vr_wire_violation>& violations() const { return violations_; }
    size_t out_seen() const { return seen_; }
    // One line per violation, for test messages.
    std::string describe() const;

private:
    static constexpr size_t kRetiredMax = 32;
    std::unique_ptr<vr_tag_key> zero_key_;
    std::vector<std::unique_ptr<vr_tag_key>> retired_;  // host-to-reader MAC keys, oldest first
    std::vector<vr_wire_violation> violations_;
    size_t seen_ = 0;
};
