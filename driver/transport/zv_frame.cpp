/*
 * Builds plaintext command frames into a caller's buffer, computes their XOR check byte, and
 * splits a received header into its fields, with no I/O.
 */
#include "zv_frame.h"

#include <cstring>

uint8_t zv_frame_bcc(const uint8_t* frame, size_t end) {
    uint8_t x = 0;
    for (size_t i = 1; i < end; ++i) x ^= frame[i];
    return x;
}

NTSTATUS zv_frame_build_plaintext(uint8_t cmd, const uint8_t* payload, size_t n, uint8_t* out, size_t out_capacity,
                                  size_t* out_len) {
    if (out_len) *out_len = 0;
    if (!out || (n && !payload) || n > ZV_PLAINTEXT_MAX_PAYLOAD) return STATUS_INVALID_PARAMETER;
    const size_t total = n + ZV_FRAME_OVERHEAD;
    if (out_capacity < total) return STATUS_BUFFER_TOO_SMALL;
    // Len counts the command byte plus payload; n is at most 1095, so Len peaks at 1096 and fits
    // in 16 bits.
    const uint16_t len = static_cast<uint16_t>(n + 1);
    out[0] = ZV_FRAME_HEAD_PLAINTEXT;
    out[1] = static_cast<uint8_t>(len >> 8);
    out[2] = static_cast<uint8_t>(len);
    out[3] = cmd;
    if (n) std::memcpy(out + 4, payload, n);
    // The BCC covers bytes 1 to total - 2, so it is computed only after the payload is copied.
    out[total - 1] = zv_frame_bcc(out, total - 1);
    if (out_len) *out_len = total;
    return STATUS_SUCCESS;
}

NTSTATUS zv_frame_parse_header(const uint8_t* bytes, size_t n, zv_frame_header* out) {
    if (!bytes || !out || n < 4) return STATUS_DEVICE_PROTOCOL_ERROR;
    out->head = bytes[0];
    out->len = static_cast<uint16_t>((bytes[1] << 8) | bytes[2]);
    out->status = bytes[3];
    return STATUS_SUCCESS;
}
