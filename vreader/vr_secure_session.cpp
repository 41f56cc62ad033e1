/*
 * Builds and checks the reader's encrypted packets, plus the fragment header inside their
 * plaintext, the key confirmation tag and the inline error trailer. Sealing CTR-encrypts the
 * plaintext into a buffer that already holds the head, Len and sequence number. It then tags that
 * header plus the ciphertext and appends a BCC over everything before it. Opening reverses this:
 * it checks lengths, BCC and tag before it decrypts anything. vr_parse_fragment then splits the
 * plaintext using the rules in vr_fraghdr_valid, and vr_fragment_bytes writes the same layout back
 * out. Every function works only on bytes and keys the caller passes in and keeps nothing between
 * calls.
 */
#include "vr_secure_session.h"

#include <openssl/crypto.h>

#include <cstring>

#include "vr_frame.h"

namespace {

// Reads four bytes as a big-endian value: 01 02 03 04 gives 0x01020304, the order in which
// vr_seal_packet writes the sequence number.
uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The confirmation packet (17 bytes of plaintext) falls inside the record
// range, so one rule covers both.
bool plain_len_ok(size_t n) { return n >= VR_RECORD_PLAIN_MIN && n <= VR_RECORD_PLAIN_MAX; }

}  // namespace

// The result only points into k, so k must outlive every use of the returned keys.
vr_direction_keys vr_keys_d2m(const vr_session_keys& k) { return {k.aes_d2m, k.mac_d2m, k.iv_d2m}; }
vr_direction_keys vr_keys_m2d(const vr_session_keys& k) { return {k.aes_m2d, k.mac_m2d, k.iv_m2d}; }

const char* vr_packet_result_name(vr_packet_result r) {
    switch (r) {
        case vr_packet_result::ok:
            return "ok";
        case vr_packet_result::too_short:
            return "too_short";
        case vr_packet_result::bad_head:
            return "bad_head";
        case vr_packet_result::bad_length:
            return "bad_length";
        case vr_packet_result::size_mismatch:
            return "size_mismatch";
        case vr_packet_result::bad_bcc:
            return "bad_bcc";
        case vr_packet_result::bad_tag:
            return "bad_tag";
        case vr_packet_result::crypto_failed:
            return "crypto_failed";
    }
    // Reached only for a value outside the listed enumerators, for example one produced by a cast.
    return "unknown";
}

bool vr_seal_packet(const vr_direction_keys& keys, uint32_t seq, const uint8_t* plain, size_t n,
                    std::vector<uint8_t>* out) {
    // Clearing first means out is empty on every false return, not left holding an earlier packet.
    out->clear();
    if (!plain_len_ok(n)) return false;
    // Len counts the sequence number (4), ciphertext (n), tag (16) and BCC (1), so n = 5 gives Len
    // 26 and n = 1018 gives Len 1039, the bounds vr_open_packet accepts.
    const size_t len = n + 21;
    std::vector<uint8_t> p(n + VR_PACKET_OVERHEAD);
    p[0] = VR_HEAD_ENCRYPTED;
    p[1] = static_cast<uint8_t>(len >> 8);
    p[2] = static_cast<uint8_t>(len);
    for (int i = 0; i < 4; ++i) p[3 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    uint8_t iv[VR_IV_LEN];
    // The ciphertext is written straight into the packet, and the tag covers head, Len, sequence
    // number and ciphertext, so it must be computed after encryption.
    bool ok = vr_crypto_iv(keys.iv, seq, iv) && vr_crypto_ctr(keys.aes, iv, plain, n, p.data() + 7) &&
              vr_crypto_tag(keys.mac, p.data(), 7 + n, p.data() + 7 + n);
    // The IV is wiped whether or not the chain above succeeded.
    OPENSSL_cleanse(iv, sizeof iv);
    if (!ok) return false;
    // The BCC is set last because the bytes it covers include the tag.
    p.back() = vr_bcc(p.data(), p.size() - 1);
    *out = std::move(p);
    return true;
}

vr_packet_result vr_open_packet(const vr_direction_keys& keys, const uint8_t* bytes, size_t n, uint32_t* seq,
                                std::vector<uint8_t>* plain) {
    // Cleared up front so every non-ok result leaves plain empty.
    plain->clear();
    if (!bytes || n < 3) return vr_packet_result::too_short;
    if (bytes[0] != VR_HEAD_ENCRYPTED) return vr_packet_result::bad_head;
    const size_t len = static_cast<size_t>(bytes[1]) << 8 | bytes[2];
    // Each length check runs before any cryptography, and Len 26 is the smallest that leaves room
    // for a 5-byte plaintext.
    if (len < VR_RECORD_LEN_MIN || len > VR_RECORD_LEN_MAX) return vr_packet_result::bad_length;
    if (len + 3 != n) return vr_packet_result::size_mismatch;
    if (vr_bcc(bytes, n - 1) != bytes[n - 1]) return vr_packet_result::bad_bcc;
    // Len 26 leaves pn 5 and Len 1039 leaves pn 1018, so pn never underflows after the range
    // check.
    const size_t pn = len - 21;
    uint8_t tag[VR_TAG_LEN];
    if (!vr_crypto_tag(keys.mac, bytes, 7 + pn, tag)) return vr_packet_result::crypto_failed;
    const bool tag_ok = vr_crypto_tag_equal(tag, bytes + 7 + pn);
    OPENSSL_cleanse(tag, sizeof tag);
    if (!tag_ok) return vr_packet_result::bad_tag;
    *seq = be32(bytes + 3);
    std::vector<uint8_t> out(pn);
    uint8_t iv[VR_IV_LEN];
    const bool ok = vr_crypto_iv(keys.iv, *seq, iv) && vr_crypto_ctr(keys.aes, iv, bytes + 7, pn, out.data());
    OPENSSL_cleanse(iv, sizeof iv);
    if (!ok) return vr_packet_result::crypto_failed;
    *plain = std::move(out);
    return vr_packet_result::ok;
}

bool vr_reseal_tag(const vr_direction_keys& keys, std::vector<uint8_t>* packet) {
    // Len is not rewritten, so the plaintext length here comes from the buffer size alone: a
    // 44-byte packet gives pn 20.
    if (packet->size() < VR_PACKET_OVERHEAD) return false;
    const size_t pn = packet->size() - VR_PACKET_OVERHEAD;
    if (!vr_crypto_tag(keys.mac, packet->data(), 7 + pn, packet->data() + 7 + pn)) return false;
    // The BCC is redone after the tag because it covers the tag bytes.
    vr_reseal_bcc(packet);
    return true;
}

void vr_reseal_bcc(std::vector<uint8_t>* packet) {
    if (packet->size() >= 2) packet->back() = vr_bcc(packet->data(), packet->size() - 1);
}

bool vr_fraghdr_valid(uint8_t more, uint8_t idx, uint8_t total) {
    if (total == 0 || idx >= total || more > 1) return false;
    // The last index is total - 1, and more must be 1 exactly before it: 1/0/2 and 0/1/2 pass,
    // while 0/0/2 and 1/1/2 fail.
    return (more == 1) == (idx != total - 1);
}

std::vector<uint8_t> vr_fragment_bytes(const vr_fragment& f) {
    // The output is always 5 header bytes plus the chunk, with no check of the header rules or the
    // chunk length.
    std::vector<uint8_t> b(VR_RECORD_PLAIN_MIN + f.chunk.size());
    b[0] = f.more;
    b[1] = f.msg;
    b[2] = f.idx;
    b[3] = f.total;
    b[4] = f.code;
    // The copy is skipped for an empty chunk, whose data() may be null.
    if (!f.chunk.empty()) std::memcpy(b.data() + VR_RECORD_PLAIN_MIN, f.chunk.data(), f.chunk.size());
    return b;
}

bool vr_parse_fragment(const uint8_t* plain, size_t n, vr_fragment* out) {
    if (!plain || n < VR_RECORD_PLAIN_MIN) return false;
    // Only more, idx and total are checked; msg and code can take any value, and out is not
    // touched on failure.
    if (!vr_fraghdr_valid(plain[0], plain[2], plain[3])) return false;
    out->more = plain[0];
    out->msg = plain[1];
    out->idx = plain[2];
    out->total = plain[3];
    out->code = plain[4];
    // The chunk is everything after the code byte and is empty for a 5-byte plaintext.
    out->chunk.assign(plain + 5, plain + n);
    return true;
}

bool vr_kc_value(const uint8_t mac_key[VR_KEY_LEN], const char* label, const uint8_t host_key[VR_PUBLIC_KEY_LEN],
                 const uint8_t reader_key[VR_PUBLIC_KEY_LEN], uint8_t kc[VR_TAG_LEN]) {
    // The label goes in without its terminator, so "kc_mcu" with two 65-byte keys gives a 136-byte
    // message.
    const size_t ln = std::strlen(label);
    std::vector<uint8_t> msg(ln + 2 * VR_PUBLIC_KEY_LEN);
    std::memcpy(msg.data(), label, ln);
    std::memcpy(msg.data() + ln, host_key, VR_PUBLIC_KEY_LEN);
    std::memcpy(msg.data() + ln + VR_PUBLIC_KEY_LEN, reader_key, VR_PUBLIC_KEY_LEN);
    return vr_crypto_tag(mac_key, msg.data(), msg.size(), kc);
}

std::vector<uint8_t> vr_error_trailer(uint8_t version, uint8_t cmd, uint8_t stage, uint8_t status, uint16_t reason,
                                      uint8_t flags) {
    // reason goes high byte first, so 0x1234 becomes 12 34.
    return {0xE1,
            version,
            cmd,
            stage,
            status,
            static_cast<uint8_t>(reason >> 8),
            static_cast<uint8_t>(reason),
            flags,
            static_cast<uint8_t>(VR_ERROR_TRAILER_LEN)};
}
