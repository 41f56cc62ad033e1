// The reader's view of encrypted packets: sealing and opening one packet under
// one direction's keys, the fragment header inside it, and the key
// confirmation values. Pure functions over bytes, no state and no I/O.
//
// Packet: 03 | Len BE (plaintext + 21) | SeqNum BE | AES-CTR(plaintext) |
//         tag (16, over bytes 0 .. 6 + plaintext) | BCC (bytes 1 .. end - 1)
// Fragment plaintext: more | msg | idx | total | cmd or status | chunk
//
// Opening follows a fixed order: impossible lengths are rejected before any
// cryptography, and the tag is verified in constant time before decrypting.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vr_crypto.h"

constexpr uint8_t VR_CMD_KEY_EXCHANGE = 0xB0;
constexpr uint8_t VR_CMD_KEY_CONFIRM = 0xB1;
constexpr uint8_t VR_CMD_REKEY = 0xB2;
constexpr uint8_t VR_CMD_INLINE_ERROR = 0x43;

constexpr size_t VR_FRAG_HEADER_LEN = 4;
constexpr size_t VR_FRAG_CHUNK_MAX = 1013;
constexpr size_t VR_RECORD_PLAIN_MIN = VR_FRAG_HEADER_LEN + 1;                   // FragHdr + code
constexpr size_t VR_RECORD_PLAIN_MAX = VR_RECORD_PLAIN_MIN + VR_FRAG_CHUNK_MAX;  // 1018
constexpr size_t VR_PACKET_OVERHEAD = 24;                                        // head, Len, SeqNum, tag, BCC
constexpr uint16_t VR_RECORD_LEN_MIN = 26;
constexpr uint16_t VR_RECORD_LEN_MAX = 1039;
constexpr size_t VR_KC_PLAIN_LEN = 1 + VR_TAG_LEN;                         // code or status, then kc
constexpr size_t VR_KC_PACKET_LEN = VR_KC_PLAIN_LEN + VR_PACKET_OVERHEAD;  // 41, Len 0x0026
constexpr size_t VR_ANSWER_MAX = 32768;
constexpr uint32_t VR_MAX_FRAGMENTS = 255;

// One direction's three keys (pointers into a vr_session_keys).
struct vr_direction_keys {
    const uint8_t* aes;
    const uint8_t* mac;
    const uint8_t* iv;
};
vr_direction_keys vr_keys_d2m(const vr_session_keys& k);
vr_direction_keys vr_keys_m2d(const vr_session_keys& k);

enum class vr_packet_result : uint8_t {
    ok,
    too_short,      // fewer than the 3 bytes that carry Len
    bad_head,       // not 0x03
    bad_length,     // Len outside 26..1039
    size_mismatch,  // Len + 3 differs from the transfer size
    bad_bcc,
    bad_tag,
    crypto_failed,
};
const char* vr_packet_result_name(vr_packet_result r);

// Seals a plaintext of 5..1018 bytes (the confirmation's 17 included); false (out cleared)
// on a length outside that range or a cryptographic failure.
bool vr_seal_packet(const vr_direction_keys& keys, uint32_t seq, const uint8_t* plain, size_t n,
                    std::vector<uint8_t>* out);
// Opens one packet filling the whole transfer. On success *seq and *plain
// hold the sequence number and the decrypted plaintext (the caller wipes it).
vr_packet_result vr_open_packet(const vr_direction_keys& keys, const uint8_t* bytes, size_t n, uint32_t* seq,
                                std::vector<uint8_t>* plain);
// Recomputes the tag and the BCC of a sealed packet in place (used to forge
// faults that must survive the earlier checks).
bool vr_reseal_tag(const vr_direction_keys& keys, std::vector<uint8_t>* packet);
void vr_reseal_bcc(std::vector<uint8_t>* packet);

struct vr_fragment {
    uint8_t more = 0;
    uint8_t msg = 0;
    uint8_t idx = 0;
    uint8_t total = 1;
    uint8_t code = 0;  // command code (host to reader) or status (reader to host)
    std::vector<uint8_t> chunk;
};

// FragHdr rules: total != 0, idx < total, more <= 1, more = 1 exactly when
// idx is not the last.
bool vr_fraghdr_valid(uint8_t more, uint8_t idx, uint8_t total);
std::vector<uint8_t> vr_fragment_bytes(const vr_fragment& f);
// False for fewer than 5 bytes or an invalid FragHdr.
bool vr_parse_fragment(const uint8_t* plain, size_t n, vr_fragment* out);

// kc = tag under `mac_key` of label || host key || reader key. The labels are
// "kc_driver" (host, MAC_KEY_D2M) and "kc_mcu" (reader, MAC_KEY_M2D).
bool vr_kc_value(const uint8_t mac_key[VR_KEY_LEN], const char* label, const uint8_t host_key[VR_PUBLIC_KEY_LEN],
                 const uint8_t reader_key[VR_PUBLIC_KEY_LEN], uint8_t kc[VR_TAG_LEN]);

// Inline error detail trailer, 9 bytes: E1 | version | cmd | stage | status |
// reason BE | flags | 09 (its own length, always the last byte).
constexpr size_t VR_ERROR_TRAILER_LEN = 9;
std::vector<uint8_t> vr_error_trailer(uint8_t version, uint8_t cmd, uint8_t stage, uint8_t status, uint16_t reason,
                                      uint8_t flags);
