// Plaintext MCU frames: building a command frame, the XOR check byte, and
// reading a response header. Pure functions over bytes, no I/O.
//
// Command frame:  02 | Len (BE, n + 1) | Cmd    | payload (n) | BCC
// Response frame: 02 | Len (BE, m + 1) | Status | data (m)    | BCC
// BCC is the XOR of every byte after the head up to the BCC itself.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zvp_status.h"

constexpr uint8_t ZV_FRAME_HEAD_PLAINTEXT = 0x02;
constexpr uint8_t ZV_FRAME_HEAD_ENCRYPTED = 0x03;
constexpr uint8_t ZV_MCU_STATUS_SUCCESS = 0x04;

// Head, two length bytes, command/status byte and BCC.
constexpr size_t ZV_FRAME_OVERHEAD = 5;
// The shared transmit and receive buffers bound what one frame may carry.
constexpr size_t ZV_TX_BUFFER_SIZE = 1100;
constexpr size_t ZV_RX_BUFFER_SIZE = 25610;
constexpr size_t ZV_PLAINTEXT_MAX_PAYLOAD = ZV_TX_BUFFER_SIZE - ZV_FRAME_OVERHEAD;   // 1095
constexpr size_t ZV_PLAINTEXT_MAX_CAPACITY = ZV_RX_BUFFER_SIZE - ZV_FRAME_OVERHEAD;  // 25605

// Layout of a plaintext response frame; the data bytes and the BCC follow the
// status byte, so sizeof(zv_result_buf_t) + m is the size of a frame with m
// data bytes.
struct zv_result_buf_t {
    uint8_t head;
    uint8_t len[2];  // big-endian, status byte plus data
    uint8_t status;
    uint8_t bcc;  // placeholder: sits after the data in a real frame
};
static_assert(sizeof(zv_result_buf_t) == ZV_FRAME_OVERHEAD);

// XOR of bytes [1, end) of a frame; the head is never included. end is the
// offset of the BCC byte. Returns 0 for end <= 1.
uint8_t zv_frame_bcc(const uint8_t* frame, size_t end);

// Builds the plaintext command frame for cmd and n payload bytes into out.
// Fails with STATUS_INVALID_PARAMETER when the payload is missing or larger
// than ZV_PLAINTEXT_MAX_PAYLOAD, STATUS_BUFFER_TOO_SMALL when out cannot hold
// n + 5 bytes; nothing is written then.
NTSTATUS zv_frame_build_plaintext(uint8_t cmd, const uint8_t* payload, size_t n, uint8_t* out, size_t out_capacity,
                                  size_t* out_len);

struct zv_frame_header {
    uint8_t head;
    uint16_t len;    // Len field: command/status byte plus payload
    uint8_t status;  // command code in a command frame
};

// Reads head, Len and the status/command byte; needs at least 4 bytes
// (STATUS_DEVICE_PROTOCOL_ERROR otherwise). The head is not judged here.
NTSTATUS zv_frame_parse_header(const uint8_t* bytes, size_t n, zv_frame_header* out);

// Total size of a frame whose Len field is len.
constexpr size_t zv_frame_total_size(uint16_t len) { return static_cast<size_t>(len) + 4; }
