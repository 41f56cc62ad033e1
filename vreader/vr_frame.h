// The reader's own view of plaintext frames. Written apart from the driver's
// frame code on purpose: the reader is the peer that checks the driver, so a
// shared mistake must not pass unnoticed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint8_t VR_HEAD_PLAINTEXT = 0x02;
constexpr uint8_t VR_HEAD_ENCRYPTED = 0x03;
constexpr uint8_t VR_STATUS_SUCCESS = 0x04;
constexpr uint8_t VR_STATUS_INVALID_CMD = 0x09;

// XOR of bytes 1 .. end-1 (never the head).
uint8_t vr_bcc(const uint8_t* bytes, size_t end);

// 02 | Len BE (data + 1) | status | data | BCC
std::vector<uint8_t> vr_build_response(uint8_t status, const std::vector<uint8_t>& data);
// The plaintext answer to the version command (0x30), as the MCU sends it:
// 02 | Len BE (text + 2: the status, the text and the check byte) | status |
// text | BCC. Len counts the check byte, unlike every other frame, so the
// text is Len - 2 bytes.
std::vector<uint8_t> vr_build_version_answer(uint8_t status, const std::vector<uint8_t>& text);
// 02 | Len BE (payload + 1) | cmd | payload | BCC (used by tests to forge frames)
std::vector<uint8_t> vr_build_command(uint8_t cmd, const std::vector<uint8_t>& payload);

enum class vr_parse_result : uint8_t {
    ok,
    too_short,   // fewer than 5 bytes
    bad_head,    // not 0x02
    bad_length,  // Len 0, or Len + 4 differs from the transfer size
    bad_bcc,
};
const char* vr_parse_result_name(vr_parse_result r);

struct vr_command {
    uint8_t cmd = 0;
    std::vector<uint8_t> payload;
};

// Parses one plaintext command frame that must fill the whole transfer.
vr_parse_result vr_parse_command(const uint8_t* bytes, size_t n, vr_command* out);
