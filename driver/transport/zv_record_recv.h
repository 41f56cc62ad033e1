// The receive side of the encrypted record layer: limits of an MCU-to-host
// packet and the fragment header check, as pure functions over bytes.
//
// Packet: 03 | Len BE (p + 21) | SeqNum BE | ciphertext (p) | tag (16) | BCC
// Plaintext: more | msg | idx | total | ST | chunk
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t ZV_RX_READ_SIZE = 1100;      // one bulk read per fragment
constexpr size_t ZV_RX_PLAINTEXT_MAX = 1018;  // plaintext capacity per fragment
constexpr size_t ZV_RX_FRAGMENT_HEADER = 5;   // FragHdr (4) and ST
constexpr uint16_t ZV_RX_LEN_MIN = 26;        // empty chunk
constexpr uint16_t ZV_RX_LEN_MAX = 1039;      // 1013-byte chunk
constexpr uint16_t ZV_RX_LEN_OVERHEAD = 21;   // SeqNum, tag and BCC inside Len
constexpr uint32_t ZV_RX_REKEY_THRESHOLD = 0xFFFF0000u;
constexpr uint32_t ZV_RX_STREAK_LIMIT = 3;

// Decoded fields of an accepted fragment.
struct zv_rx_fragment {
    uint32_t length = 0;  // plaintext bytes, FragHdr and ST included
    uint8_t more = 0;
    uint8_t msg = 0;
    uint8_t idx = 0;
    uint8_t total = 0;
    uint8_t status = 0;  // ST
    uint32_t seq = 0;
};

constexpr bool zv_RxLenValid(uint16_t len) { return len >= ZV_RX_LEN_MIN && len <= ZV_RX_LEN_MAX; }

// total != 0, idx < total, more <= 1, and more = 1 exactly when a fragment follows.
constexpr bool zv_FragHdrValid(uint8_t more, uint8_t idx, uint8_t total) {
    if (total == 0 || idx >= total || more > 1) return false;
    return (more == 1) == (idx != total - 1);
}
