#include "vr_wire_watch.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vr_frame.h"

namespace {

// The classified set, row by row as the command vocabulary groups it. Kept
// apart from the driver's list on purpose: the watch must be able to catch
// a mistake in that list. 0xB0 and 0xB1 are not in it (the key exchange
// travels in plaintext; the confirmation has its own packet).
struct code_range {
    uint8_t first, last;
};
constexpr code_range kClassified[] = {
    {0x29, 0x29}, {0x30, 0x32}, {0x34, 0x38}, {0x3A, 0x3D}, {0x3F, 0x3F}, {0x40, 0x43},
    {0x50, 0x53}, {0x80, 0x82}, {0xA0, 0xAF}, {0xB2, 0xB3}, {0xC5, 0xC5}, {0xC7, 0xC7},
};

constexpr std::array<bool, 256> classified_table() {
    std::array<bool, 256> t{};
    for (const code_range& r : kClassified)
        for (unsigned c = r.first; c <= r.last; ++c) t[c] = true;
    return t;
}
constexpr std::array<bool, 256> kTable = classified_table();

// The bare version probe: the one plaintext frame with a classified code
// that bring-up sends, raw and before any session.
constexpr uint8_t kProbe[] = {VR_HEAD_PLAINTEXT, 0x00, 0x01, 0x30, 0x31};
// Leaving the bootloader: 0x32 00, plaintext because a bootloader has no session.
constexpr uint8_t kLeaveBootloader[] = {VR_HEAD_PLAINTEXT, 0x00, 0x02, 0x32, 0x00, 0x30};

constexpr size_t kPacketMin = 24;  // head, Len, SeqNum, tag and BCC around an empty body

}  // namespace

bool vr_is_classified(uint8_t cmd) { return kTable[cmd]; }

const char* vr_wire_fault_name(vr_wire_fault f) {
    switch (f) {
        case vr_wire_fault::classified_plaintext:
            return "classified_plaintext";
        case vr_wire_fault::zero_key_packet:
            return "zero_key_packet";
        case vr_wire_fault::retired_key_packet:
            return "retired_key_packet";
    }
    return "unknown";
}

vr_tag_key::vr_tag_key(const uint8_t key[VR_KEY_LEN]) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);  // the context holds its own reference
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                           OSSL_PARAM_construct_end()};
    // A watch that cannot compute tags would pass every packet: stop instead.
    if (!ctx_ || EVP_MAC_init(ctx_, key, VR_KEY_LEN, params) != 1) std::abort();
}

vr_tag_key::~vr_tag_key() { EVP_MAC_CTX_free(ctx_); }

bool vr_tag_key::verifies(const uint8_t* data, size_t len, const uint8_t* expected) {
    uint8_t mac[32];
    size_t out = 0;
    // A null key re-starts the context from the key it already holds.
    const bool ok = EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1 && EVP_MAC_update(ctx_, data, len) == 1 &&
                    EVP_MAC_final(ctx_, mac, &out, sizeof mac) == 1 && out == sizeof mac &&
                    vr_crypto_tag_equal(mac, expected);
    OPENSSL_cleanse(mac, sizeof mac);
    return ok;
}

vr_wire_watch::vr_wire_watch() {
    static const uint8_t kZeroKey[VR_KEY_LEN] = {};
    zero_key_ = std::make_unique<vr_tag_key>(kZeroKey);
}

vr_wire_watch::~vr_wire_watch() = default;

void vr_wire_watch::retire(const vr_session_keys& keys) {
    if (retired_.size() == kRetiredMax) retired_.erase(retired_.begin());
    retired_.push_back(std::make_unique<vr_tag_key>(keys.mac_d2m));
}

void vr_wire_watch::on_out(const uint8_t* bytes, size_t n, bool bootloader) {
    const size_t index = seen_++;
    if (n == 0) return;
    if (bytes[0] == VR_HEAD_PLAINTEXT) {
        if (n < 4 || !vr_is_classified(bytes[3])) return;
        if (n == sizeof kProbe && std::memcmp(bytes, kProbe, n) == 0) return;
        if (bootloader && n == sizeof kLeaveBootloader && std::memcmp(bytes, kLeaveBootloader, n) == 0) return;
        violations_.push_back({vr_wire_fault::classified_plaintext, index, bytes[3]});
        return;
    }
    if (bytes[0] != VR_HEAD_ENCRYPTED || n < kPacketMin) return;
    // The tag covers everything before it; the packet ends with tag and BCC.
    const size_t covered = n - 1 - VR_TAG_LEN;
    if (zero_key_->verifies(bytes, covered, bytes + covered)) {
        violations_.push_back({vr_wire_fault::zero_key_packet, index, bytes[0]});
        return;
    }
    for (const auto& k : retired_) {
        if (k->verifies(bytes, covered, bytes + covered)) {
            violations_.push_back({vr_wire_fault::retired_key_packet, index, bytes[0]});
            return;
        }
    }
}

std::string vr_wire_watch::describe() const {
    std::string s;
    char line[96];
    for (const vr_wire_violation& v : violations_) {
        std::snprintf(line, sizeof line, "OUT transfer %zu: %s (code 0x%02X)\n", v.transfer,
                      vr_wire_fault_name(v.fault), v.code);
        s += line;
    }
    return s;
}
