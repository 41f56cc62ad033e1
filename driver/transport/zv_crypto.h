// Session cryptography: ECDH on P-256, the HMAC-SHA256 key schedule that
// yields the six session keys, per-packet IVs, AES-256-CTR with a counter that
// increments only its last four bytes, and the 16-byte truncated tag.
//
// Every call creates its OpenSSL contexts and key objects afresh and destroys
// them before it returns; no key state outlives a call, so the primitives may
// run on any thread. Only the keyless algorithm descriptors (AES-256-ECB,
// HMAC over SHA-256) are fetched from the library once per process. Every
// work buffer that held key material, a secret, an IV or keystream is wiped
// before release.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "zvp_status.h"

constexpr size_t ZV_CRYPTO_PUBLIC_KEY_LEN = 65;  // 0x04 || X || Y, big-endian coordinates
constexpr size_t ZV_CRYPTO_SECRET_LEN = 32;      // X coordinate of the ECDH point, big-endian
constexpr size_t ZV_CRYPTO_KEY_LEN = 32;
constexpr size_t ZV_CRYPTO_HMAC_LEN = 32;
constexpr size_t ZV_CRYPTO_TAG_LEN = 16;
constexpr size_t ZV_CRYPTO_IV_LEN = 16;
constexpr size_t ZV_CRYPTO_KDF_BLOCK_LEN = 147;

// The six session keys in the order of derivation. D2M: driver to MCU,
// M2D: MCU to driver.
struct zv_session_keys {
    uint8_t aes_d2m[ZV_CRYPTO_KEY_LEN];  // "AES_KEY_D2M"
    uint8_t mac_d2m[ZV_CRYPTO_KEY_LEN];  // "MAC_KEY_D2M"
    uint8_t iv_d2m[ZV_CRYPTO_KEY_LEN];   // "IV__KEY_D2M"
    uint8_t aes_m2d[ZV_CRYPTO_KEY_LEN];  // "AES_KEY_M2D"
    uint8_t mac_m2d[ZV_CRYPTO_KEY_LEN];  // "MAC_KEY_M2D"
    uint8_t iv_m2d[ZV_CRYPTO_KEY_LEN];   // "IV__KEY_M2D"
};
static_assert(sizeof(zv_session_keys) == 6 * ZV_CRYPTO_KEY_LEN);

// Opaque private-key handle of one key exchange. Destroy it as soon as the
// shared secret is computed or the exchange fails (the holder does it).
struct zv_crypto_ecdh_key;
void zv_crypto_EcdhDestroy(zv_crypto_ecdh_key* key);
struct zv_crypto_ecdh_key_deleter {
    void operator()(zv_crypto_ecdh_key* k) const { zv_crypto_EcdhDestroy(k); }
};
using zv_crypto_ecdh_key_holder = std::unique_ptr<zv_crypto_ecdh_key, zv_crypto_ecdh_key_deleter>;

// A peer's public key that passed the full public-key check, for one key
// agreement. Destroy it with the agreement (the holder does it).
struct zv_crypto_ecdh_peer;
void zv_crypto_EcdhPeerDestroy(zv_crypto_ecdh_peer* peer);
struct zv_crypto_ecdh_peer_deleter {
    void operator()(zv_crypto_ecdh_peer* p) const { zv_crypto_EcdhPeerDestroy(p); }
};
using zv_crypto_ecdh_peer_holder = std::unique_ptr<zv_crypto_ecdh_peer, zv_crypto_ecdh_peer_deleter>;

// Statuses: STATUS_SUCCESS; STATUS_INVALID_PARAMETER for a malformed input
// (missing pointer, wrong length, a public key that is not an uncompressed
// P-256 point); STATUS_NO_MEMORY when a work object cannot be allocated;
// STATUS_UNSUCCESSFUL when the library refuses an operation.

NTSTATUS zv_crypto_HmacSha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len,
                              uint8_t out[ZV_CRYPTO_HMAC_LEN]);
// The first 16 bytes of HMAC-SHA256 under a 32-byte key.
NTSTATUS zv_crypto_HmacTag16(const uint8_t key[ZV_CRYPTO_KEY_LEN], const uint8_t* data, size_t data_len,
                             uint8_t tag[ZV_CRYPTO_TAG_LEN]);
// Constant time: ORs the XOR of all 16 byte pairs, never stops early.
bool zv_crypto_TagEqual(const uint8_t a[ZV_CRYPTO_TAG_LEN], const uint8_t b[ZV_CRYPTO_TAG_LEN]);

// A fresh P-256 key pair: the private handle and the 65-byte public key.
NTSTATUS zv_crypto_EcdhGenerate(zv_crypto_ecdh_key** key, uint8_t public_key[ZV_CRYPTO_PUBLIC_KEY_LEN]);
// Success when the key is 65 bytes, starts with 0x04 and X, Y form a point on
// P-256. The first byte is checked before any library call.
NTSTATUS zv_crypto_EcdhValidatePublic(const uint8_t* public_key, size_t len);
// Imports a peer key with the same checks as zv_crypto_EcdhValidatePublic
// (the first byte before any library call, then the point: on P-256, not the
// point at infinity, in the prime-order group). The key is checked once here
// and not again by zv_crypto_EcdhSecretWithPeer.
NTSTATUS zv_crypto_EcdhImportPeer(const uint8_t* public_key, size_t len, zv_crypto_ecdh_peer** peer);
// The raw ECDH shared secret (no hashing) with an imported, checked peer key.
NTSTATUS zv_crypto_EcdhSecretWithPeer(const zv_crypto_ecdh_key* key, const zv_crypto_ecdh_peer* peer,
                                      uint8_t secret[ZV_CRYPTO_SECRET_LEN]);
// The raw ECDH shared secret (no hashing) with the peer's 65-byte key, which
// is imported and checked once (zv_crypto_EcdhImportPeer).
NTSTATUS zv_crypto_EcdhSecret(const zv_crypto_ecdh_key* key, const uint8_t* peer_public_key, size_t peer_len,
                              uint8_t secret[ZV_CRYPTO_SECRET_LEN]);
// The six keys from a 32-byte secret; the host's public key always comes first
// in the context. Stops at the first failure; on failure `keys` is all zero.
NTSTATUS zv_crypto_DeriveSessionKeys(const uint8_t* secret, size_t secret_len,
                                     const uint8_t host_public_key[ZV_CRYPTO_PUBLIC_KEY_LEN],
                                     const uint8_t mcu_public_key[ZV_CRYPTO_PUBLIC_KEY_LEN], zv_session_keys* keys);
// IV = AES-256-ECB(iv_key, seq big-endian || 12 zero bytes). All zero on failure.
NTSTATUS zv_crypto_DeriveIv(const uint8_t iv_key[ZV_CRYPTO_KEY_LEN], uint32_t seq, uint8_t iv[ZV_CRYPTO_IV_LEN]);
// AES-256-CTR; encryption and decryption are the same operation. Only bytes
// 12..15 of the counter block count (big-endian, wrapping within them). `in`
// and `out` may be the same buffer. A zero length succeeds and touches nothing.
NTSTATUS zv_crypto_AesCtr(const uint8_t key[ZV_CRYPTO_KEY_LEN], const uint8_t iv[ZV_CRYPTO_IV_LEN], const uint8_t* in,
                          size_t len, uint8_t* out);

// Tests: a key pair from a known private scalar (published ECDH vectors).
NTSTATUS zv_crypto_EcdhFromPrivateForTesting(const uint8_t scalar[32], zv_crypto_ecdh_key** key,
                                             uint8_t public_key[ZV_CRYPTO_PUBLIC_KEY_LEN]);
