/*
 * Wraps OpenSSL's EVP calls in a context that computes either HMAC-SHA256, when init is given a
 * key, or plain SHA-256, when it is not; exactly one of its two handles is set. Calls go init, any
 * number of updates, then finalize, which writes 32 bytes and frees the context. abort frees it
 * without a result, and init uses it itself on failure. OpenSSL failures all come back as
 * E_UNEXPECTED.
 */
#include "zv_hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "zvp_winbio_engine.h"

struct zv_hash_ctx {
    EVP_MD_CTX* md = nullptr;
    EVP_MAC_CTX* mac = nullptr;
};

HRESULT zv_hash_init(zv_hash_ctx** out, const uint8_t* key, size_t key_len) {
    *out = nullptr;
    auto* ctx = new (std::nothrow) zv_hash_ctx;
    if (!ctx) return E_OUTOFMEMORY;
    bool ok = false;
    if (key) {
        // The fetched HMAC is freed at once because the new MAC context holds its own reference to
        // it.
        EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        ctx->mac = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
        EVP_MAC_free(hmac);
        // A writable array, because the parameter constructor takes a non-const char*; the length
        // 0 means the string's own length.
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        // HMAC is chosen by a non-null key, not by key_len.
        ok = ctx->mac && EVP_MAC_init(ctx->mac, key, key_len, params) == 1;
    } else {
        ctx->md = EVP_MD_CTX_new();
        ok = ctx->md && EVP_DigestInit_ex(ctx->md, EVP_sha256(), nullptr) == 1;
    }
    if (!ok) {
        zv_hash_abort(ctx);
        return E_UNEXPECTED;
    }
    *out = ctx;
    return S_OK;
}

HRESULT zv_hash_update(zv_hash_ctx* ctx, const uint8_t* data, size_t len) {
    if (!ctx) return E_POINTER;
    int ok = ctx->mac ? EVP_MAC_update(ctx->mac, data, len) : EVP_DigestUpdate(ctx->md, data, len);
    return ok == 1 ? S_OK : E_UNEXPECTED;
}

HRESULT zv_hash_finalize(zv_hash_ctx* ctx, uint8_t out[ZV_HASH_LEN]) {
    if (!ctx) return E_POINTER;
    int ok = 0;
    if (ctx->mac) {
        size_t n = 0;
        // A result counts only when exactly 32 bytes were written.
        ok = EVP_MAC_final(ctx->mac, out, &n, ZV_HASH_LEN) == 1 && n == ZV_HASH_LEN;
    } else {
        unsigned n = 0;
        ok = EVP_DigestFinal_ex(ctx->md, out, &n) == 1 && n == ZV_HASH_LEN;
    }
    // The context is freed whether or not finalizing worked, so the caller must neither reuse nor
    // abort it afterwards.
    zv_hash_abort(ctx);
    return ok ? S_OK : E_UNEXPECTED;
}

void zv_hash_abort(zv_hash_ctx* ctx) {
    if (!ctx) return;
    EVP_MAC_CTX_free(ctx->mac);  // frees wipe the key schedule
    EVP_MD_CTX_free(ctx->md);
    delete ctx;
}
