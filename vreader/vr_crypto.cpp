// The reader's session cryptography on OpenSSL 3. One AES block at a time, as
// a small MCU would do it; speed is not the reader's concern.
#include "vr_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstring>

namespace {

// The class keeps its key as void*; this recovers the EVP_PKEY.
EVP_PKEY* as_pkey(void* p) { return static_cast<EVP_PKEY*>(p); }

// One AES-256 block under `key` (ECB, no padding).
bool aes_block(const uint8_t key[VR_KEY_LEN], const uint8_t in[16], uint8_t out[16]) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    int n = 0;
    // Padding is off and exactly 16 bytes must come out; any failed step leaves out wiped rather
    // than partly written.
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &n, in, 16) == 1 && n == 16;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) OPENSSL_cleanse(out, 16);
    return ok;
}

// Most significant byte first: 256 is written as 00 00 01 00.
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
uint32_t get_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Builds a P-256 key from parameters; `priv` may be null for a public key.
EVP_PKEY* build_key(const uint8_t* pub, const BIGNUM* priv) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (!bld) return nullptr;
    EVP_PKEY* pkey = nullptr;
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    // The chain stops at the first failure; the public point must be VR_PUBLIC_KEY_LEN bytes, and
    // the private scalar is pushed only when given, which also picks keypair rather than
    // public-key import below.
    if (OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, VR_PUBLIC_KEY_LEN) == 1 &&
        (!priv || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv) == 1) &&
        (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
        (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
        if (EVP_PKEY_fromdata(ctx, &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1) pkey = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    // The parameter array holds a copy of the private scalar: wipe it first.
    if (OSSL_PARAM* p = params ? OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_PRIV_KEY) : nullptr)
        OPENSSL_cleanse(p->data, p->data_size);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return pkey;
}

// The host's key must be an uncompressed point on the curve.
EVP_PKEY* import_host_key(const uint8_t* pub, size_t len) {
    // Length 65 and the 0x04 prefix are checked here and the on-curve test by
    // EVP_PKEY_public_check below, so a 0x02-prefixed key and a point with a flipped coordinate
    // bit both come back null.
    if (!pub || len != VR_PUBLIC_KEY_LEN || pub[0] != 0x04) return nullptr;
    EVP_PKEY* pkey = build_key(pub, nullptr);
    if (!pkey) return nullptr;
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    bool ok = check && EVP_PKEY_public_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    if (!ok) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return pkey;
}

}  // namespace

vr_ecdh_key::vr_ecdh_key(void* pkey) : pkey_(pkey) {}
// Frees the OpenSSL key and wipes the cached public point.
vr_ecdh_key::~vr_ecdh_key() {
    EVP_PKEY_free(as_pkey(pkey_));
    OPENSSL_cleanse(pub_, sizeof pub_);
}

std::unique_ptr<vr_ecdh_key> vr_ecdh_key::generate() {
    // Random P-256 key; its public point is then read back in encoded form into pub_.
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!pkey) return nullptr;
    std::unique_ptr<vr_ecdh_key> key(new vr_ecdh_key(pkey));
    size_t n = 0;
    // The encoded point must be uncompressed: 65 bytes starting 0x04. Returning null here lets the
    // unique_ptr free the half-built key.
    if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, key->pub_, sizeof key->pub_, &n) !=
            1 ||
        n != VR_PUBLIC_KEY_LEN || key->pub_[0] != 0x04)
        return nullptr;
    return key;
}

std::unique_ptr<vr_ecdh_key> vr_ecdh_key::from_scalar(const uint8_t scalar[32]) {
    if (!scalar) return nullptr;
    uint8_t pub[VR_PUBLIC_KEY_LEN] = {};
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    EC_POINT* point = group ? EC_POINT_new(group) : nullptr;
    BIGNUM* d = BN_bin2bn(scalar, 32, nullptr);
    EVP_PKEY* pkey = nullptr;
    // The scalar must lie in 1..order-1, so zero or anything at or above the group order is
    // refused; the public point is d times the generator, written uncompressed, and both halves go
    // to build_key.
    if (point && d && !BN_is_zero(d) && BN_cmp(d, EC_GROUP_get0_order(group)) < 0 &&
        EC_POINT_mul(group, point, d, nullptr, nullptr, nullptr) == 1 &&
        EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr) == sizeof pub)
        pkey = build_key(pub, d);
    // BN_clear_free wipes the scalar copy before freeing it; this runs whether or not a key was
    // built.
    BN_clear_free(d);
    EC_POINT_free(point);
    EC_GROUP_free(group);
    if (!pkey) return nullptr;
    std::unique_ptr<vr_ecdh_key> key(new vr_ecdh_key(pkey));
    std::memcpy(key->pub_, pub, sizeof pub);
    return key;
}

bool vr_ecdh_key::agree(const uint8_t* host_public_key, size_t len, uint8_t secret[32]) const {
    // Zeroed first, so every failure path leaves the secret all zero.
    std::memset(secret, 0, 32);
    EVP_PKEY* peer = import_host_key(host_public_key, len);
    if (!peer) return false;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(as_pkey(pkey_), nullptr);
    // n starts as the buffer size; P-256 yields a 32-byte X coordinate, and any other length
    // counts as failure.
    size_t n = 32;
    bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
              EVP_PKEY_derive(ctx, secret, &n) == 1 && n == 32;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    if (!ok) OPENSSL_cleanse(secret, 32);
    return ok;
}

bool vr_ecdh_key::session_keys(const uint8_t* host_public_key, size_t len, vr_session_keys* keys) const {
    // Keys are zeroed up front; derive runs only if agree succeeded, and by then agree has checked
    // that len is 65, which vr_crypto_derive relies on since it always reads 65 bytes of the host
    // key.
    std::memset(keys, 0, sizeof *keys);
    uint8_t secret[32];
    bool ok = agree(host_public_key, len, secret) && vr_crypto_derive(secret, host_public_key, pub_, keys);
    OPENSSL_cleanse(secret, sizeof secret);
    return ok;
}

bool vr_crypto_hmac(const uint8_t* key, size_t key_len, const uint8_t* data, size_t len, uint8_t out[32]) {
    // A zero-length key or message is passed as a pointer to this static byte instead of the
    // caller's pointer, which may be null.
    static const uint8_t empty = 0;
    size_t n = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_len ? key : &empty, key_len, len ? data : &empty,
                  len, out, 32, &n) != nullptr &&
        n == 32)
        return true;
    OPENSSL_cleanse(out, 32);
    return false;
}

bool vr_crypto_tag(const uint8_t key[VR_KEY_LEN], const uint8_t* data, size_t len, uint8_t tag[VR_TAG_LEN]) {
    uint8_t mac[32];
    bool ok = vr_crypto_hmac(key, VR_KEY_LEN, data, len, mac);
    // The tag is the first 16 of the 32 HMAC bytes; on failure the HMAC call has already wiped
    // mac, so the tag comes out zero.
    std::memcpy(tag, mac, VR_TAG_LEN);
    OPENSSL_cleanse(mac, sizeof mac);
    return ok;
}

bool vr_crypto_tag_equal(const uint8_t a[VR_TAG_LEN], const uint8_t b[VR_TAG_LEN]) {
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return CRYPTO_memcmp(a, b, VR_TAG_LEN) == 0;
}

bool vr_crypto_derive(const uint8_t secret[32], const uint8_t host_public_key[VR_PUBLIC_KEY_LEN],
                      const uint8_t reader_public_key[VR_PUBLIC_KEY_LEN], vr_session_keys* keys) {
    // Each label is exactly 11 bytes, the size of the label slot in input; the IV labels reach
    // that length with a doubled underscore.
    static const char* const labels[6] = {"AES_KEY_D2M", "MAC_KEY_D2M", "IV__KEY_D2M",
                                          "AES_KEY_M2D", "MAC_KEY_M2D", "IV__KEY_M2D"};
    // Used as 19 bytes, without the terminating zero; the master key is HMAC-SHA256 keyed by the
    // raw secret over this label.
    static const char master_label[] = "SDCPv4-Transport-v1";
    uint8_t master[32];
    // Counter (1), label (11), zero byte (1), host key (65), reader key (65), output bits (4): 1 +
    // 11 + 1 + 130 + 4 = 147.
    uint8_t input[1 + 11 + 1 + 2 * VR_PUBLIC_KEY_LEN + 4];
    static_assert(sizeof input == 147);
    bool ok = vr_crypto_hmac(secret, 32, reinterpret_cast<const uint8_t*>(master_label), 19, master);
    size_t at = 0;
    input[at++] = 1;  // counter
    at += 11;         // label, filled per key
    input[at++] = 0;
    std::memcpy(input + at, host_public_key, VR_PUBLIC_KEY_LEN);
    at += VR_PUBLIC_KEY_LEN;
    std::memcpy(input + at, reader_public_key, VR_PUBLIC_KEY_LEN);
    at += VR_PUBLIC_KEY_LEN;
    put_be32(input + at, 256);  // output length in bits
    // The struct is six 32-byte byte arrays with no padding, so key i lands at offset 32 * i; i =
    // 3 writes aes_m2d at offset 96.
    uint8_t* out = reinterpret_cast<uint8_t*>(keys);
    // Only the label changes between rounds; the loop stops at the first failed HMAC and the whole
    // struct is then wiped.
    for (int i = 0; ok && i < 6; ++i) {
        std::memcpy(input + 1, labels[i], 11);
        ok = vr_crypto_hmac(master, sizeof master, input, sizeof input, out + i * VR_KEY_LEN);
    }
    if (!ok) OPENSSL_cleanse(keys, sizeof *keys);
    OPENSSL_cleanse(master, sizeof master);
    OPENSSL_cleanse(input, sizeof input);
    return ok;
}

bool vr_crypto_iv(const uint8_t iv_key[VR_KEY_LEN], uint32_t seq, uint8_t iv[VR_IV_LEN]) {
    // The sequence number fills bytes 0..3 big-endian and the other twelve are zero; seq = 1
    // encrypts 00 00 00 01 followed by twelve zero bytes under the IV key.
    uint8_t block[16] = {};
    put_be32(block, seq);
    return aes_block(iv_key, block, iv);
}

bool vr_crypto_ctr(const uint8_t key[VR_KEY_LEN], const uint8_t iv[VR_IV_LEN], const uint8_t* in, size_t len,
                   uint8_t* out) {
    if (len == 0) return true;
    uint8_t counter[16], stream[16];
    std::memcpy(counter, iv, 16);
    bool ok = true;
    // One keystream block per 16 bytes; the last block uses only what remains, so len = 20 takes
    // 16 bytes then 4. Each output byte is written after its input byte is read, so in and out may
    // be the same buffer.
    for (size_t off = 0; ok && off < len; off += 16) {
        ok = aes_block(key, counter, stream);
        const size_t n = len - off < 16 ? len - off : 16;
        for (size_t i = 0; ok && i < n; ++i) out[off + i] = in[off + i] ^ stream[i];
        // Bytes 12..15 count big-endian modulo 2^32: a counter ending FF FF FF FF steps to 00 00
        // 00 00 without carrying into byte 11.
        put_be32(counter + 12, get_be32(counter + 12) + 1);  // the first twelve bytes stay put
    }
    OPENSSL_cleanse(counter, sizeof counter);
    OPENSSL_cleanse(stream, sizeof stream);
    // Blocks before a failed one were already written, so all of out is wiped.
    if (!ok) OPENSSL_cleanse(out, len);
    return ok;
}
