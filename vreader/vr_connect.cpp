/*
 * Answers connect (0xA0) and reconnect (0xA1) commands registered on the reader: each handler
 * records its payload and count in the shared state, checks the length, builds the answer and
 * passes it through finish, which applies the fault switches. Every field is SHA-256 output over a
 * field label, the whole host payload and a counter, so equal payloads always give equal answers.
 */
#include "vr_connect.h"

#include <openssl/evp.h>

#include <string>

#include "zv_certs.h"

namespace {

constexpr uint8_t kArgsError = 0x05;
constexpr uint8_t kExecFail = 0x0A;
constexpr size_t kConnectInput = 97;
constexpr size_t kReconnectInput = 32;

// n deterministic bytes for a field: SHA-256 over the label, the host's
// input and a counter, repeated.
void append_field(std::vector<uint8_t>& out, const char* label, const std::vector<uint8_t>& input, size_t n) {
    uint8_t block[32];
    // Each pass hashes with the next counter value and takes at most one 32-byte digest; for n =
    // 64, counters 0 and 1 give 32 bytes each and the loop ends.
    for (uint32_t counter = 0; n > 0; ++counter) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        unsigned int len = 0;
        EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
        EVP_DigestUpdate(md, label, std::char_traits<char>::length(label));
        EVP_DigestUpdate(md, input.data(), input.size());
        EVP_DigestUpdate(md, &counter, sizeof counter);
        EVP_DigestFinal_ex(md, block, &len);
        EVP_MD_CTX_free(md);
        const size_t take = n < len ? n : len;
        out.insert(out.end(), block, block + take);
        n -= take;
    }
}

}  // namespace

std::vector<uint8_t> vr_connect_answer(uint32_t sensor_type, const std::vector<uint8_t>& host_input) {
    const zv_cert_blob model = zv_ModelCertificate(sensor_type);
    if (!model.der) return {};
    std::vector<uint8_t> a;
    append_field(a, "device random", host_input, 32);
    // The certificate follows the 32-byte device random, so it starts at offset 32; the fixed
    // fields around it add up to 32 + 65 + 65 + 32 + 64 + 64 + 32 = 354 bytes.
    a.insert(a.end(), model.der, model.der + model.size);
    a.push_back(0x04);  // uncompressed points
    append_field(a, "device public key", host_input, 64);
    a.push_back(0x04);
    append_field(a, "firmware public key", host_input, 64);
    append_field(a, "firmware hash", host_input, 32);
    append_field(a, "model signature", host_input, 64);
    append_field(a, "device signature", host_input, 64);
    append_field(a, "connect mac", host_input, 32);
    return a;
}

std::vector<uint8_t> vr_reconnect_answer(const std::vector<uint8_t>& host_random) {
    std::vector<uint8_t> a;
    append_field(a, "reconnect mac", host_random, 32);
    return a;
}

vr_connect::vr_connect(vr_reader& reader, vr_connect_state state) : state_(std::move(state)) {
    reader.on_command(0xA0, [this](const vr_command& c) {
        // The count and payload are recorded before the length check, so refused commands are
        // counted and kept too.
        ++state_.connects;
        state_.connect_input = c.payload;
        if (c.payload.size() != kConnectInput) return vr_answer{kArgsError, {}};
        std::vector<uint8_t> a = vr_connect_answer(state_.sensor_type, c.payload);
        if (a.empty()) return vr_answer{kExecFail, {}};
        return finish(std::move(a));
    });
    reader.on_command(0xA1, [this](const vr_command& c) {
        ++state_.reconnects;
        state_.reconnect_input = c.payload;
        if (c.payload.size() != kReconnectInput) return vr_answer{kArgsError, {}};
        return finish(vr_reconnect_answer(c.payload));
    });
}

vr_answer vr_connect::finish(std::vector<uint8_t> answer) {
    // A set status wins over everything else, and the short and long counters are then left
    // unconsumed.
    if (state_.answer_status) return {*state_.answer_status, {}};
    if (state_.short_answer) {
        --state_.short_answer;
        answer.pop_back();
    }
    // With both counters set, one answer loses its last byte and gains 0xA5, so its size stays the
    // same.
    if (state_.long_answer) {
        --state_.long_answer;
        answer.push_back(0xA5);
    }
    return {VR_STATUS_SUCCESS, std::move(answer)};
}
