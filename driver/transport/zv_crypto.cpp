// Session cryptography on OpenSSL 3 (EVP). See zv_crypto.h for the contract.
#include "zv_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <new>

struct zv_crypto_ecdh_key {
    EVP_PKEY* pkey;
};

struct zv_crypto_ecdh_peer {
    EVP_PKEY* pkey;
};

namespace {

struct evp_deleter {
    void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
template <typename T>
using evp_ptr = std::unique_ptr<T, evp_deleter>;

// Wipes a buffer when the scope ends, on every path.
class wipe_guard {
public:
    wipe_guard(void* p, size_t n) : p_(p), n_(n) {}
    ~wipe_guard() { OPENSSL_cleanse(p_, n_); }
    wipe_guard(const wipe_guard&) = delete;
    wipe_guard& operator=(const wipe_guard&) = delete;

private:
    void* p_;
    size_t n_;
};

constexpr char kMasterLabel[] = "SDCPv4-Transport-v1";  // 19 bytes, no terminator used
constexpr char kKeyLabels[6][12] = {"AES_KEY_D2M", "MAC_KEY_D2M", "IV__KEY_D2M",
                                    "AES_KEY_M2D", "MAC_KEY_M2D", "IV__KEY_M2D"};
constexpr size_t kLabelLen = 11;
constexpr char kCurveName[] = "P-256";

// Algorithm descriptors, fetched from the library once per process. They hold
// no key and no per-call state: every call still creates, keys, wipes and frees
// its own contexts. What is saved is the name lookup in the provider store
// that each fetch costs. The HMAC template carries only the digest choice (no
// key); each call duplicates it, so the digest is not looked up by name again.
struct fetched_algorithms {
    EVP_CIPHER* ecb = nullptr;
    EVP_MAC* hmac = nullptr;
    EVP_MD* sha256 = nullptr;
    EVP_MAC_CTX* hmac_sha256 = nullptr;

    fetched_algorithms() {
        ecb = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
        hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (!hmac || !sha256) return;
        hmac_sha256 = EVP_MAC_CTX_new(hmac);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(sha256)), 0),
            OSSL_PARAM_construct_end(),
        };
        if (hmac_sha256 && EVP_MAC_CTX_set_params(hmac_sha256, params) != 1) {
            EVP_MAC_CTX_free(hmac_sha256);
            hmac_sha256 = nullptr;
        }
    }
    // Runs before the library's own clean-up at exit (the library registers
    // it during the first fetch above, so it is registered earlier).
    ~fetched_algorithms() {
        EVP_MAC_CTX_free(hmac_sha256);
        EVP_MD_free(sha256);
        EVP_MAC_free(hmac);
        EVP_CIPHER_free(ecb);
    }
    fetched_algorithms(const fetched_algorithms&) = delete;
    fetched_algorithms& operator=(const fetched_algorithms&) = delete;
};

const fetched_algorithms& algorithms() {
    static const fetched_algorithms a;  // thread-safe first use
    return a;
}

// A fresh AES-256-ECB context. Callers encrypt whole blocks with
// EVP_EncryptUpdate only and never call the final step, so padding never
// applies (an encrypting update passes every whole block straight through);
// aes_ecb_blocks checks that all of them came out.
NTSTATUS aes_ecb_open(const uint8_t key[ZV_CRYPTO_KEY_LEN], evp_ptr<EVP_CIPHER_CTX>* out) {
    const EVP_CIPHER* cipher = algorithms().ecb;
    if (!cipher) return STATUS_UNSUCCESSFUL;
    evp_ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return STATUS_NO_MEMORY;
    if (EVP_EncryptInit_ex2(ctx.get(), cipher, key, nullptr, nullptr) != 1) return STATUS_UNSUCCESSFUL;
    *out = std::move(ctx);
    return STATUS_SUCCESS;
}

NTSTATUS aes_ecb_blocks(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out, size_t len) {
    int outl = 0;
    if (EVP_EncryptUpdate(ctx, out, &outl, in, static_cast<int>(len)) != 1 || static_cast<size_t>(outl) != len)
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

// Imports a 65-byte uncompressed point as a P-256 public key. The import
// refuses a point that is not on the curve; the public check also refuses the
// point at infinity and points outside the prime-order group.
NTSTATUS import_public(const uint8_t* public_key, size_t len, evp_ptr<EVP_PKEY>* out) {
    if (!public_key || len != ZV_CRYPTO_PUBLIC_KEY_LEN || public_key[0] != 0x04) return STATUS_INVALID_PARAMETER;
    evp_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx) return STATUS_NO_MEMORY;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kCurveName), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(public_key), len),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) != 1) return STATUS_UNSUCCESSFUL;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) return STATUS_INVALID_PARAMETER;
    evp_ptr<EVP_PKEY> pkey(raw);
    evp_ptr<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    if (!check) return STATUS_NO_MEMORY;
    if (EVP_PKEY_public_check(check.get()) != 1) return STATUS_INVALID_PARAMETER;
    *out = std::move(pkey);
    return STATUS_SUCCESS;
}

NTSTATUS export_public(EVP_PKEY* pkey, uint8_t public_key[ZV_CRYPTO_PUBLIC_KEY_LEN]) {
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, public_key, ZV_CRYPTO_PUBLIC_KEY_LEN, &len) !=
            1 ||
        len != ZV_CRYPTO_PUBLIC_KEY_LEN || public_key[0] != 0x04) {
        std::memset(public_key, 0, ZV_CRYPTO_PUBLIC_KEY_LEN);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS wrap_key(evp_ptr<EVP_PKEY> pkey, zv_crypto_ecdh_key** key, uint8_t public_key[ZV_CRYPTO_PUBLIC_KEY_LEN]) {
    NTSTATUS st = export_public(pkey.get(), public_key);
    if (!NT_SUCCESS(st)) return st;
    *key = new (std::nothrow) zv_crypto_ecdh_key{pkey.get()};
    if (!*key) {
        std::memset(public_key, 0, ZV_CRYPTO_PUBLIC_KEY_LEN);
        return STATUS_NO_MEMORY;
    }
    pkey.release();
    return STATUS_SUCCESS;
}

uint32_t load_be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void store_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// out = in ^ stream, eight bytes at a time (memcpy keeps unaligned and
// aliasing access defined; in and out may be the same buffer).
void xor_into(uint8_t* out, const uint8_t* in, const uint8_t* stream, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t a, k;
        std::memcpy(&a, in + i, 8);
        std::memcpy(&k, stream + i, 8);
        a ^= k;
        std::memcpy(out + i, &a, 8);
    }
    for (; i < n; ++i) out[i] = in[i] ^ stream[i];
}

}  // namespace

NTSTATUS zv_crypto_HmacSha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len,
                              uint8_t out[ZV_CRYPTO_HMAC_LEN]) {
    if ((!key && key_len) || (!data && data_len) || !out) return STATUS_INVALID_PARAMETER;
    static const uint8_t kEmpty = 0;  // the library wants a key pointer even for an empty key
    const EVP_MAC_CTX* tmpl = algorithms().hmac_sha256;
    if (!tmpl) return STATUS_UNSUCCESSFUL;
    // A fresh context for this call only; the key is set below and the
    // context's key state is cleared when it is freed.
    evp_ptr<EVP_MAC_CTX> ctx(EVP_MAC_CTX_dup(tmpl));
    if (!ctx) return STATUS_NO_MEMORY;
    size_t outl = 0;
    if (EVP_MAC_init(ctx.get(), key ? key : &kEmpty, key_len, nullptr) != 1 ||
        (data_len && EVP_MAC_update(ctx.get(), data, data_len) != 1) ||
        EVP_MAC_final(ctx.get(), out, &outl, ZV_CRYPTO_HMAC_LEN) != 1 || outl != ZV_CRYPTO_HMAC_LEN) {
        OPENSSL_cleanse(out, ZV_CRYPTO_HMAC_LEN);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS zv_crypto_HmacTag16(const uint8_t key[ZV_CRYPTO_KEY_LEN], const uint8_t* data, size_t data_len,
                             uint8_t tag[ZV_CRYPTO_TAG_LEN]) {
    if (!key || !tag) return STATUS_INVALID_PARAMETER;
    uint8_t full[ZV_CRYPTO_HMAC_LEN];
    wipe_guard wipe(full, sizeof full);
    NTSTATUS st = zv_crypto_HmacSha256(key, ZV_CRYPTO_KEY_LEN, data, data_len, full);
    if (NT_SUCCESS(st))
        std::memcpy(tag, full, ZV_CRYPTO_TAG_LEN);
    else
        std::memset(tag, 0, ZV_CRYPTO_TAG_LEN);
    return st;
}

bool zv_crypto_TagEqual(const uint8_t a[ZV_CRYPTO_TAG_LEN], const uint8_t b[ZV_CRYPTO_TAG_LEN]) {
    // volatile keeps the compiler from turning the loop into an early-exit compare.
    volatile uint8_t diff = 0;
    for (size_t i = 0; i < ZV_CRYPTO_TAG_LEN; ++i) diff = diff | (a[i] ^ b[i]);
    return diff == 0;
}

void zv_crypto_EcdhDestroy(zv_crypto_ecdh_key* key) {
    if (!key) return;
    EVP_PKEY_free(key->pkey);  // the EC key data clears its private scalar when freed
    key->pkey = nullptr;
    delete key;
}

NTSTATUS zv_crypto_EcdhGenerate(zv_crypto_ecdh_key** key, uint8_t public_key[ZV_CRYPTO_PUBLIC_KEY_LEN]) {
    if (!key || !public_key) return STATUS_INVALID_PARAMETER;
    *key = nullptr;
    evp_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx) return STATUS_NO_MEMORY;
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_group_name(ctx.get(), kCurveName) != 1 ||
        EVP_PKEY_generate(ctx.get(), &raw) != 1)
        return STATUS_UNSUCCESSFUL;
    return wrap_key(evp_ptr<EVP_PKEY>(raw), key, public_key);
}

void zv_crypto_EcdhPeerDestroy(zv_crypto_ecdh_peer* peer) {
    if (!peer) return;
    EVP_PKEY_free(peer->pkey);
    delete peer;
}

NTSTATUS zv_crypto_EcdhImportPeer(const uint8_t* public_key, size_t len, zv_crypto_ecdh_peer** peer) {
    if (!peer) return STATUS_INVALID_PARAMETER;
    *peer = nullptr;
    evp_ptr<EVP_PKEY> pkey;
    NTSTATUS st = import_public(public_key, len, &pkey);
    if (!NT_SUCCESS(st)) return st;
    *peer = new (std::nothrow) zv_crypto_ecdh_peer{pkey.get()};
    if (!*peer) return STATUS_NO_MEMORY;
    pkey.release();
    return STATUS_SUCCESS;
}

NTSTATUS zv_crypto_EcdhValidatePublic(const uint8_t* public_key, size_t len) {
    evp_ptr<EVP_PKEY> pkey;
    return import_public(public_key, len, &pkey);
}

NTSTATUS zv_crypto_EcdhSecretWithPeer(const zv_crypto_ecdh_key* key, const zv_crypto_ecdh_peer* peer,
                                      uint8_t secret[ZV_CRYPTO_SECRET_LEN]) {
    if (!secret) return STATUS_INVALID_PARAMETER;
    std::memset(secret, 0, ZV_CRYPTO_SECRET_LEN);
    if (!key || !key->pkey || !peer || !peer->pkey) return STATUS_INVALID_PARAMETER;
    evp_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->pkey, nullptr));
    if (!ctx) return STATUS_NO_MEMORY;
    size_t len = 0;
    // The peer passed the full public-key check when it was imported, so the
    // library is not asked to check it again here.
    if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer->pkey, 0) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
        return STATUS_UNSUCCESSFUL;
    // The raw secret is the X coordinate, big-endian and padded to the field
    // size; any other length means the library did not give a raw P-256 secret.
    if (len != ZV_CRYPTO_SECRET_LEN) return STATUS_INVALID_PARAMETER;
    if (EVP_PKEY_derive(ctx.get(), secret, &len) != 1 || len != ZV_CRYPTO_SECRET_LEN) {
        OPENSSL_cleanse(secret, ZV_CRYPTO_SECRET_LEN);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS zv_crypto_EcdhSecret(const zv_crypto_ecdh_key* key, const uint8_t* peer_public_key, size_t peer_len,
                              uint8_t secret[ZV_CRYPTO_SECRET_LEN]) {
    if (!key || !key->pkey || !secret) return STATUS_INVALID_PARAMETER;
    std::memset(secret, 0, ZV_CRYPTO_SECRET_LEN);
    zv_crypto_ecdh_peer* raw = nullptr;
    NTSTATUS st = zv_crypto_EcdhImportPeer(peer_public_key, peer_len, &raw);
    zv_crypto_ecdh_peer_holder peer(raw);
    if (!NT_SUCCESS(st)) return st;
    return zv_crypto_EcdhSecretWithPeer(key, peer.get(), secret);
}

NTSTATUS zv_crypto_DeriveSessionKeys(const uint8_t* secret, size_t secret_len,
                                     const uint8_t host_public_key[ZV_CRYPTO_PUBLIC_KEY_LEN],
                                     const uint8_t mcu_public_key[ZV_CRYPTO_PUBLIC_KEY_LEN], zv_session_keys* keys) {
    if (!keys) return STATUS_INVALID_PARAMETER;
    std::memset(keys, 0, sizeof *keys);
    if (!secret || secret_len != ZV_CRYPTO_SECRET_LEN || !host_public_key || !mcu_public_key)
        return STATUS_INVALID_PARAMETER;

    uint8_t master[ZV_CRYPTO_HMAC_LEN];
    uint8_t block[ZV_CRYPTO_KDF_BLOCK_LEN];
    wipe_guard wipe_master(master, sizeof master);
    wipe_guard wipe_block(block, sizeof block);

    NTSTATUS st = zv_crypto_HmacSha256(secret, secret_len, reinterpret_cast<const uint8_t*>(kMasterLabel),
                                       sizeof kMasterLabel - 1, master);
    if (!NT_SUCCESS(st)) return st;

    // counter 0x01 | 11-byte label | 0x00 | host key | MCU key | L = 256 bits, big-endian
    block[0] = 0x01;
    block[12] = 0x00;
    std::memcpy(block + 13, host_public_key, ZV_CRYPTO_PUBLIC_KEY_LEN);
    std::memcpy(block + 78, mcu_public_key, ZV_CRYPTO_PUBLIC_KEY_LEN);
    const uint8_t kBits[4] = {0x00, 0x00, 0x01, 0x00};
    std::memcpy(block + 143, kBits, sizeof kBits);

    uint8_t* out[6] = {keys->aes_d2m, keys->mac_d2m, keys->iv_d2m, keys->aes_m2d, keys->mac_m2d, keys->iv_m2d};
    for (size_t i = 0; i < 6; ++i) {
        std::memcpy(block + 1, kKeyLabels[i], kLabelLen);
        st = zv_crypto_HmacSha256(master, sizeof master, block, sizeof block, out[i]);
        if (!NT_SUCCESS(st)) {
            OPENSSL_cleanse(keys, sizeof *keys);
            return st;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS zv_crypto_DeriveIv(const uint8_t iv_key[ZV_CRYPTO_KEY_LEN], uint32_t seq, uint8_t iv[ZV_CRYPTO_IV_LEN]) {
    if (!iv) return STATUS_INVALID_PARAMETER;
    std::memset(iv, 0, ZV_CRYPTO_IV_LEN);
    if (!iv_key) return STATUS_INVALID_PARAMETER;
    uint8_t input[ZV_CRYPTO_IV_LEN] = {static_cast<uint8_t>(seq >> 24), static_cast<uint8_t>(seq >> 16),
                                       static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    wipe_guard wipe_input(input, sizeof input);
    evp_ptr<EVP_CIPHER_CTX> ctx;
    NTSTATUS st = aes_ecb_open(iv_key, &ctx);
    if (NT_SUCCESS(st)) st = aes_ecb_blocks(ctx.get(), input, iv, ZV_CRYPTO_IV_LEN);
    if (!NT_SUCCESS(st)) OPENSSL_cleanse(iv, ZV_CRYPTO_IV_LEN);
    return st;
}

NTSTATUS zv_crypto_AesCtr(const uint8_t key[ZV_CRYPTO_KEY_LEN], const uint8_t iv[ZV_CRYPTO_IV_LEN], const uint8_t* in,
                          size_t len, uint8_t* out) {
    if (len == 0) return STATUS_SUCCESS;
    if (!key || !iv || !in || !out) return STATUS_INVALID_PARAMETER;
    evp_ptr<EVP_CIPHER_CTX> ctx;
    NTSTATUS st = aes_ecb_open(key, &ctx);
    if (!NT_SUCCESS(st)) return st;

    // The counter blocks of a whole record (up to 1024 bytes) are laid out
    // first and encrypted in one library call; longer inputs take several
    // such passes. Bytes 12..15 are a big-endian 32-bit counter that wraps
    // within them (the carry out of byte 12 is dropped); bytes 0..11 are the
    // IV's and never change.
    constexpr size_t kPassBlocks = 64;
    uint8_t stream[kPassBlocks * ZV_CRYPTO_IV_LEN];
    // Only the part of the buffer a pass fills ever holds keystream.
    const size_t stream_used =
        std::min(sizeof stream, (len + ZV_CRYPTO_IV_LEN - 1) / ZV_CRYPTO_IV_LEN * ZV_CRYPTO_IV_LEN);
    wipe_guard wipe_stream(stream, stream_used);
    uint32_t counter = load_be32(iv + 12);
    wipe_guard wipe_counter(&counter, sizeof counter);

    for (size_t done = 0; done < len;) {
        const size_t blocks = std::min(kPassBlocks, (len - done + ZV_CRYPTO_IV_LEN - 1) / ZV_CRYPTO_IV_LEN);
        for (size_t b = 0; b < blocks; ++b) {
            uint8_t* block = stream + b * ZV_CRYPTO_IV_LEN;
            std::memcpy(block, iv, 12);
            store_be32(block + 12, counter++);  // unsigned: wraps at 2^32
        }
        st = aes_ecb_blocks(ctx.get(), stream, stream, blocks * ZV_CRYPTO_IV_LEN);
        if (!NT_SUCCESS(st)) return st;
        const size_t n = std::min(len - done, blocks * ZV_CRYPTO_IV_LEN);
        xor_into(out + done, in + done, stream, n);
        done += n;
    }
    return STATUS_SUCCESS;
}

NTSTATUS zv_crypto_EcdhFromPrivateForTesting(const uint8_t scalar[32], zv_crypto_ecdh_key** key,
                                             uint8_t public_key[ZV_CRYPTO_PUBLIC_KEY_LEN]) {
    if (!scalar || !key || !public_key) return STATUS_INVALID_PARAMETER;
    *key = nullptr;
    evp_ptr<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    evp_ptr<BIGNUM> d(BN_bin2bn(scalar, 32, nullptr));
    if (!group || !d) return STATUS_NO_MEMORY;
    evp_ptr<EC_POINT> point(EC_POINT_new(group.get()));
    if (!point) return STATUS_NO_MEMORY;
    uint8_t pub[ZV_CRYPTO_PUBLIC_KEY_LEN];
    if (EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr) !=
            sizeof pub)
        return STATUS_INVALID_PARAMETER;
    evp_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx) return STATUS_NO_MEMORY;
    // OSSL_PARAM integers are native-endian; a big-endian scalar goes through a BIGNUM.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kCurveName), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub),
        OSSL_PARAM_construct_end(),
        OSSL_PARAM_construct_end(),
    };
    uint8_t native[32];
    wipe_guard wipe_native(native, sizeof native);
    if (BN_bn2nativepad(d.get(), native, sizeof native) != sizeof native) return STATUS_INVALID_PARAMETER;
    params[2] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, native, sizeof native);
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params) != 1)
        return STATUS_UNSUCCESSFUL;
    return wrap_key(evp_ptr<EVP_PKEY>(raw), key, public_key);
}
