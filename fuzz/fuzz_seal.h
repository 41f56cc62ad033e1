// The MCU's side of the record layer for the fuzz targets: seals fragments
// under fixed MCU-to-host keys and checks whether bytes carry a valid tag.
// Written on OpenSSL directly, apart from the driver's crypto, so it can judge
// what the driver accepted.
//
// Speed: the cipher and MAC contexts are made once and re-keyed never; a
// per-call context would cost several allocations per 16-byte block.
//
// Packet: 03 | Len BE (p + 21) | SeqNum BE | AES-256-CTR(p) | tag (16) | BCC
#pragma once
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

class zv_fuzz_sealer {
public:
    // keys: the six session keys in derivation order (the driver's layout).
    explicit zv_fuzz_sealer(const uint8_t (&keys)[6][32]) {
        std::memcpy(keys_, keys, sizeof keys_);
        aes_ = ecb(keys_[3]);
        iv_ = ecb(keys_[5]);
        mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        hmac_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (!hmac_ || EVP_MAC_init(hmac_, keys_[4], 32, params) != 1) std::abort();
    }
    ~zv_fuzz_sealer() {
        EVP_CIPHER_CTX_free(aes_);
        EVP_CIPHER_CTX_free(iv_);
        EVP_MAC_CTX_free(hmac_);
        EVP_MAC_free(mac_);
    }
    zv_fuzz_sealer(const zv_fuzz_sealer&) = delete;
    zv_fuzz_sealer& operator=(const zv_fuzz_sealer&) = delete;

    // HMAC-SHA256 under MAC_KEY_M2D, first 16 bytes.
    void tag(const uint8_t* data, size_t n, uint8_t out[16]) {
        uint8_t full[32];
        size_t len = 0;
        if (EVP_MAC_init(hmac_, nullptr, 0, nullptr) != 1 || EVP_MAC_update(hmac_, data, n) != 1 ||
            EVP_MAC_final(hmac_, full, &len, sizeof full) != 1)
            std::abort();
        std::memcpy(out, full, 16);
    }

    // AES-256-CTR under AES_KEY_M2D with IV = AES(IV_KEY_M2D, seq BE || 0);
    // only the last four counter bytes count.
    void ctr(uint32_t seq, const uint8_t* in, size_t n, uint8_t* out) {
        uint8_t counter[16] = {}, stream[16];
        be32(counter, seq);
        block(iv_, counter, counter);
        for (size_t off = 0; off < n; off += 16) {
            block(aes_, counter, stream);
            for (size_t i = 0; i < 16 && off + i < n; ++i) out[off + i] = in[off + i] ^ stream[i];
            be32(counter + 12, get_be32(counter + 12) + 1);
        }
    }

    std::vector<uint8_t> seal(uint32_t seq, const uint8_t* plain, size_t p) {
        std::vector<uint8_t> out(p + 24);
        out[0] = 0x03;
        out[1] = static_cast<uint8_t>((p + 21) >> 8);
        out[2] = static_cast<uint8_t>(p + 21);
        be32(out.data() + 3, seq);
        ctr(seq, plain, p, out.data() + 7);
        tag(out.data(), p + 7, out.data() + 7 + p);
        uint8_t bcc = 0;
        for (size_t i = 1; i < p + 23; ++i) bcc ^= out[i];
        out[p + 23] = bcc;
        return out;
    }

    // True when the bytes start with a packet of the record layout whose tag
    // verifies (whatever its BCC): bytes the driver could accept as the MCU's.
    bool authentic(const uint8_t* b, size_t n, uint32_t* seq) {
        if (n < 26 || b[0] != 0x03) return false;
        const size_t len = static_cast<size_t>(b[1]) << 8 | b[2];
        if (len < 21 || len + 3 > n) return false;
        const size_t p = len - 21;
        uint8_t t[16];
        tag(b, p + 7, t);
        if (CRYPTO_memcmp(t, b + p + 7, 16) != 0) return false;
        *seq = get_be32(b + 3);
        return true;
    }

private:
    static EVP_CIPHER_CTX* ecb(const uint8_t* key) {
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        if (!c || EVP_EncryptInit_ex(c, EVP_aes_256_ecb(), nullptr, key, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(c, 0) != 1)
            std::abort();
        return c;
    }
    static void block(EVP_CIPHER_CTX* c, const uint8_t in[16], uint8_t out[16]) {
        int n = 0;
        if (EVP_EncryptUpdate(c, out, &n, in, 16) != 1 || n != 16) std::abort();
    }
    static void be32(uint8_t* p, uint32_t v) {
        p[0] = static_cast<uint8_t>(v >> 24);
        p[1] = static_cast<uint8_t>(v >> 16);
        p[2] = static_cast<uint8_t>(v >> 8);
        p[3] = static_cast<uint8_t>(v);
    }
    static uint32_t get_be32(const uint8_t* p) {
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    }

    uint8_t keys_[6][32];
    EVP_CIPHER_CTX* aes_ = nullptr;
    EVP_CIPHER_CTX* iv_ = nullptr;
    EVP_MAC* mac_ = nullptr;
    EVP_MAC_CTX* hmac_ = nullptr;
};

// Fixed session keys of the fuzz targets (not secret: test keys).
inline void zv_fuzz_fixed_keys(uint8_t (&keys)[6][32]) {
    uint8_t* k = &keys[0][0];
    for (size_t i = 0; i < sizeof keys; ++i) k[i] = static_cast<uint8_t>(i * 7 + 3);
}
