/*
 * Builds and checks the reader's plaintext frames. One private builder lays out the head, a
 * big-endian Len, the code byte, the body and a trailing XOR check byte. The three public builders
 * differ only in what Len counts. vr_parse_command reverses that layout for a frame that must fill
 * the whole transfer, checking size, head, Len and check byte in that order, so the first failure
 * decides the result.
 */
#include "vr_frame.h"

namespace {

// len_extra: 1 for an ordinary frame (Len counts the code byte), 2 for the
// version answer (Len also counts the check byte).
std::vector<uint8_t> build(uint8_t code, const std::vector<uint8_t>& body, size_t len_extra = 1) {
    // Example: a 3-byte body gives Len 4 for an ordinary frame and Len 5 for the version answer,
    // and the frame is 8 bytes either way.
    const size_t len = body.size() + len_extra;
    std::vector<uint8_t> f;
    f.reserve(body.size() + 5);
    f.push_back(VR_HEAD_PLAINTEXT);
    f.push_back(static_cast<uint8_t>(len >> 8));
    f.push_back(static_cast<uint8_t>(len & 0xFF));
    f.push_back(code);
    f.insert(f.end(), body.begin(), body.end());
    // The check byte covers every byte pushed so far except the head, so it must be appended last.
    f.push_back(vr_bcc(f.data(), f.size()));
    return f;
}

}  // namespace

uint8_t vr_bcc(const uint8_t* bytes, size_t end) {
    uint8_t x = 0;
    // Starts at index 1 so the head never counts, and end is exclusive, so callers pass the length
    // without the check byte.
    for (size_t i = 1; i < end; ++i) x = static_cast<uint8_t>(x ^ bytes[i]);
    return x;
}

std::vector<uint8_t> vr_build_response(uint8_t status, const std::vector<uint8_t>& data) { return build(status, data); }

std::vector<uint8_t> vr_build_version_answer(uint8_t status, const std::vector<uint8_t>& text) {
    return build(status, text, 2);
}

std::vector<uint8_t> vr_build_command(uint8_t cmd, const std::vector<uint8_t>& payload) { return build(cmd, payload); }

const char* vr_parse_result_name(vr_parse_result r) {
    switch (r) {
        case vr_parse_result::ok:
            return "ok";
        case vr_parse_result::too_short:
            return "too_short";
        case vr_parse_result::bad_head:
            return "bad_head";
        case vr_parse_result::bad_length:
            return "bad_length";
        case vr_parse_result::bad_bcc:
            return "bad_bcc";
    }
    // Reached only for a value outside the named enumerators, since every case returns.
    return "unknown";
}

vr_parse_result vr_parse_command(const uint8_t* bytes, size_t n, vr_command* out) {
    if (!bytes || n < 5) return vr_parse_result::too_short;
    if (bytes[0] != VR_HEAD_PLAINTEXT) return vr_parse_result::bad_head;
    // Len counts the code and the payload, so n must be Len + 4 (head, two Len bytes, check byte).
    // For example, a 2-byte payload gives Len 3 and n 7. A version answer, whose Len is one
    // larger, fails here with bad_length.
    const size_t len = static_cast<size_t>(bytes[1]) << 8 | bytes[2];
    if (len == 0 || len + 4 != n) return vr_parse_result::bad_length;
    if (vr_bcc(bytes, n - 1) != bytes[n - 1]) return vr_parse_result::bad_bcc;
    // out may be null, so a caller can validate a frame without copying it.
    if (out) {
        out->cmd = bytes[3];
        out->payload.assign(bytes + 4, bytes + n - 1);
    }
    return vr_parse_result::ok;
}
