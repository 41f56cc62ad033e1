// The reader's side of the session cryptography: its own P-256 key, the raw
// ECDH secret with the host's key, the six session keys derived from the
// reader's point of view (the host's key still first in the context), IVs,
// AES-256-CTR whose counter steps only its last four bytes, and 16-byte tags.
//
// Written apart from the driver's transport so that each side checks the
// other. Functions return false on any failure; their outputs are then zero.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

constexpr size_t VR_PUBLIC_KEY_LEN = 65;
constexpr size_t VR_KEY_LEN = 32;
constexpr size_t VR_TAG_LEN = 16;
constexpr size_t VR_IV_LEN = 16;

// Same order as the host derives them. The reader decrypts and checks with
// the D2M keys and encrypts and tags with the M2D keys.
struct vr_session_keys {
    uint8_t aes_d2m[VR_KEY_LEN];
    uint8_t mac_d2m[VR_KEY_LEN];
    uint8_t iv_d2m[VR_KEY_LEN];
    uint8_t aes_m2d[VR_KEY_LEN];
    uint8_t mac_m2d[VR_KEY_LEN];
    uint8_t iv_m2d[VR_KEY_LEN];
};

// The reader's key pair for one key exchange. Its private half never leaves it.
class vr_ecdh_key {
public:
    // A fresh random key, or (for reproducible runs and published vectors)
    // the key of a given 32-byte big-endian private scalar. Null on failure.
    static std::unique_ptr<vr_ecdh_key> generate();
    static std::unique_ptr<vr_ecdh_key> from_scalar(const uint8_t scalar[32]);
    ~vr_ecdh_key();
    vr_ecdh_key(const vr_ecdh_key&) = delete;
    vr_ecdh_key& operator=(const vr_ecdh_key&) = delete;

    // 0x04 || X || Y.
    const uint8_t* public_key() const { return pub_; }
    // Raw shared secret (the X coordinate, big-endian) with the host's key;
    // false for a key that is not a 65-byte uncompressed point on P-256.
    bool agree(const uint8_t* host_public_key, size_t len, uint8_t secret[32]) const;
    // Agreement followed by the key schedule; the secret is wiped.
    bool session_keys(const uint8_t* host_public_key, size_t len, vr_session_keys* keys) const;

private:
    explicit vr_ecdh_key(void* pkey);
    void* pkey_;  // EVP_PKEY
    uint8_t pub_[VR_PUBLIC_KEY_LEN] = {};
};

bool vr_crypto_hmac(const uint8_t* key, size_t key_len, const uint8_t* data, size_t len, uint8_t out[32]);
bool vr_crypto_tag(const uint8_t key[VR_KEY_LEN], const uint8_t* data, size_t len, uint8_t tag[VR_TAG_LEN]);
bool vr_crypto_tag_equal(const uint8_t a[VR_TAG_LEN], const uint8_t b[VR_TAG_LEN]);
// Six keys from a 32-byte secret; context = host key || reader key.
bool vr_crypto_derive(const uint8_t secret[32], const uint8_t host_public_key[VR_PUBLIC_KEY_LEN],
                      const uint8_t reader_public_key[VR_PUBLIC_KEY_LEN], vr_session_keys* keys);
bool vr_crypto_iv(const uint8_t iv_key[VR_KEY_LEN], uint32_t seq, uint8_t iv[VR_IV_LEN]);
// Encrypts or decrypts; in and out may alias. Zero length is a no-op.
bool vr_crypto_ctr(const uint8_t key[VR_KEY_LEN], const uint8_t iv[VR_IV_LEN], const uint8_t* in, size_t len,
                   uint8_t* out);
