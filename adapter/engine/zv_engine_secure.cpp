// The stronger identifications: a secure one that proves its answer to the
// framework with a keyed hash under a one-use key, and an authenticated one
// in which the MCU returns a secure identifier and a MAC over the
// framework's nonce.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "zv_authenticated_answer.h"
#include "zv_engine.h"
#include "zv_engine_context.h"
#include "zv_engine_ess.h"
#include "zv_engine_storage.h"
#include "zv_enhanced.h"
#include "zv_hash.h"
#include "zv_log.h"
#include "zv_sc_cmd.h"

namespace {

// The key identifier is a random 32-bit value handed out and checked as 4 bytes.
constexpr size_t kKeyIdentifierLen = 4;
constexpr uint8_t kAuthorizationTag[4] = {0xFF, 0xFF, 0xFF, 0xE2};  // 0xE2FFFFFF, low byte first

// The MAC of the last authenticated identification that matched.
uint8_t g_authenticated_mac[ZV_SC_ID_LEN];

// A borrowed span: hash_parts reads each part during the call and keeps none of them.
struct hash_part {
    const uint8_t* data;
    size_t len;
};

// One digest over the parts in order (an HMAC when a key is given), with the
// engine's error line for the step that failed; E_UNEXPECTED on any failure.
HRESULT hash_parts(const uint8_t* key, size_t key_size, std::initializer_list<hash_part> parts,
                   uint8_t out[ZV_HASH_LEN]) {
    zv_hash_ctx* h = nullptr;
    // With a null key and zero size this is a plain digest; with a key it is a keyed hash.
    HRESULT hr = zv_hash_init(&h, key, key_size);
    if (FAILED(hr)) {
        ZV_LOG_E("zv_hash_init(..) = '%x' failed", static_cast<unsigned>(hr));
        // Every failing step reports E_UNEXPECTED whatever the hash layer returned; that layer's
        // code appears only in the log.
        return E_UNEXPECTED;
    }
    for (const hash_part& p : parts) {
        if (hr = zv_hash_update(h, p.data, p.len); FAILED(hr)) {
            zv_hash_abort(h);
            ZV_LOG_E("zv_hash_update(..) = '%x' failed", static_cast<unsigned>(hr));
            return E_UNEXPECTED;
        }
    }
    if (hr = zv_hash_finalize(h, out); FAILED(hr)) {
        ZV_LOG_E("zv_hash_finalize(..) = '%x' failed", static_cast<unsigned>(hr));
        return E_UNEXPECTED;
    }
    return S_OK;
}

// authorization = HMAC(key, SHA-256(nonce || tag || SHA-256(account SID))).
HRESULT compute_authorization(const WINIBIO_ENGINE_CONTEXT& ctx, const WINBIO_IDENTITY& identity, const uint8_t* nonce,
                              size_t nonce_size, uint8_t out[ZV_HASH_LEN]) {
    uint8_t h1[ZV_HASH_LEN];
    uint8_t h2[ZV_HASH_LEN];
    // The SID is hashed over its declared size, capped at SECURITY_MAX_SID_SIZE so that a larger
    // Size field never reads beyond the Data array.
    size_t sid_size = identity.Value.AccountSid.Size;
    if (sid_size > SECURITY_MAX_SID_SIZE) sid_size = SECURITY_MAX_SID_SIZE;
    HRESULT hr = hash_parts(nullptr, 0, {{identity.Value.AccountSid.Data, sid_size}}, h1);
    // The nonce, the fixed tag and h1 are hashed as one digest, in that order.
    if (SUCCEEDED(hr))
        hr = hash_parts(nullptr, 0,
                        {{nonce, nonce_size}, {kAuthorizationTag, sizeof(kAuthorizationTag)}, {h1, sizeof(h1)}}, h2);
    // Only the last step uses the context's key, so the authorization depends on the key that
    // CreateKey stored.
    if (SUCCEEDED(hr)) hr = hash_parts(ctx.key, ctx.key_size, {{h2, sizeof(h2)}}, out);
    // h2 is wiped because it is the direct input to the keyed hash.
    OPENSSL_cleanse(h2, sizeof(h2));
    return hr;
}

}  // namespace

// The MAC follows the first ZV_SC_ID_LEN bytes of the answer. It is copied into the file-scope
// buffer and that buffer is returned, so each later matching call overwrites what an earlier
// caller was given.
uint8_t* zv_authenticated_answer::keep_mac() const {
    std::memcpy(g_authenticated_mac, bytes + ZV_SC_ID_LEN, sizeof(g_authenticated_mac));
    return g_authenticated_mac;
}

HRESULT EngineAdapterCreateKey(PWINBIO_PIPELINE pipeline, const uint8_t* key, size_t key_size, uint8_t* key_id,
                               size_t key_id_size, size_t* result_size) {
    zv_entry_trace trace(__func__);
    if (!pipeline || !key || !key_id || !result_size) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    WINIBIO_ENGINE_CONTEXT* ctx = pipeline->EngineContext;
    if (!ctx) {
        ZV_LOG_E("Invalid device state.");
        return trace(WINBIO_E_INVALID_DEVICE_STATE);
    }
    if (key_size == 0) {
        ZV_LOG_E("Invalid args.");
        return trace(E_INVALIDARG);
    }
    // On a short buffer the required size, 4, is still reported through result_size so the caller
    // can retry.
    if (key_id_size < kKeyIdentifierLen) {
        *result_size = kKeyIdentifierLen;
        ZV_LOG_E("The key identfier buffer is too small");
        return trace(WINBIO_E_KEY_IDENTIFIER_BUFFER_TOO_SMALL);
    }
    // Any earlier key is dropped first, so a context holds one key at a time and an older
    // identifier stops matching.
    zv_engine_drop_key(ctx);
    ctx->key = static_cast<uint8_t*>(std::calloc(1, key_size));
    if (!ctx->key) {
        ZV_LOG_E("The key cannot be creaeted");
        return trace(WINBIO_E_KEY_CREATION_FAILED);
    }
    std::memcpy(ctx->key, key, key_size);
    ctx->key_size = key_size;
    uint32_t id = 0;
    // If the 4 random bytes cannot be drawn, the new key is dropped, leaving the context with no
    // key rather than a key without an identifier.
    if (RAND_bytes(reinterpret_cast<uint8_t*>(&id), sizeof(id)) != 1) {
        ZV_LOG_E("BCryptGenRandom failed with status 0x%x", 0xC0000001u);
        zv_engine_drop_key(ctx);
        return trace(WINBIO_E_KEY_CREATION_FAILED);
    }
    ctx->key_identifier = id;
    // The identifier is copied out in memory order and read back the same way in the secure
    // identification, so the comparison needs no byte-order handling.
    std::memcpy(key_id, &id, sizeof(id));
    *result_size = kKeyIdentifierLen;
    return trace(S_OK);
}

HRESULT EngineAdapterIdentifyFeatureSetSecure(PWINBIO_PIPELINE pipeline, const uint8_t* nonce, size_t nonce_size,
                                              const uint8_t* key_id, size_t key_id_size, WINBIO_IDENTITY* identity,
                                              WINBIO_BIOMETRIC_SUBTYPE* subfactor, WINBIO_REJECT_DETAIL* reject_detail,
                                              uint8_t** authorization, size_t* authorization_size) {
    zv_entry_trace trace(__func__);
    if (!pipeline || !nonce || !key_id || !identity || !subfactor || !reject_detail || !authorization ||
        !authorization_size) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    WINIBIO_ENGINE_CONTEXT* ctx = pipeline->EngineContext;
    if (!ctx) {
        ZV_LOG_E("Invalid device state.");
        return trace(WINBIO_E_INVALID_DEVICE_STATE);
    }
    *authorization = nullptr;
    *authorization_size = 0;
    // A missing key, such as one consumed by an earlier successful secure identification, or an
    // identifier of any length other than 4 is rejected.
    if (!ctx->key || key_id_size != kKeyIdentifierLen) {
        ZV_LOG_E("The key identifier is invalid");
        return trace(WINBIO_E_INVALID_KEY_IDENTIFIER);
    }
    uint32_t id = 0;
    std::memcpy(&id, key_id, sizeof(id));
    if (id != ctx->key_identifier) {
        ZV_LOG_E("The key identifier is invalid");
        return trace(WINBIO_E_INVALID_KEY_IDENTIFIER);
    }
    uint8_t* payload = nullptr;
    uint8_t* hash = nullptr;
    size_t payload_size = 0, hash_size = 0;
    // The match itself is the plain identification; its payload and hash outputs are not used
    // here.
    HRESULT hr = EngineAdapterIdentifyFeatureSet(pipeline, identity, subfactor, &payload, &payload_size, &hash,
                                                 &hash_size, reject_detail);
    if (FAILED(hr)) {
        ZV_LOG_E("EngineAdapterIdentifyFeatureSet(..) = '%x' failed", static_cast<unsigned>(hr));
        return trace(hr);
    }
    // The authorization hashes the account SID, so only SID identities can receive one.
    if (identity->Type != WINBIO_ID_TYPE_SID) {
        ZV_LOG_E("The biometric sensor driver does not support the requested data type");
        return trace(WINBIO_E_UNSUPPORTED_DATA_TYPE);
    }
    uint8_t auth[ZV_HASH_LEN];
    if (hr = compute_authorization(*ctx, *identity, nonce, nonce_size, auth); FAILED(hr)) return trace(hr);
    // The authorization is returned in a newly allocated buffer of ZV_HASH_LEN bytes, and the
    // stack copy is wiped on both paths.
    auto* out = static_cast<uint8_t*>(std::malloc(sizeof(auth)));
    if (!out) {
        OPENSSL_cleanse(auth, sizeof(auth));
        ZV_LOG_E("Failed to allocate authorization buffer.");
        return trace(E_OUTOFMEMORY);
    }
    std::memcpy(out, auth, sizeof(auth));
    OPENSSL_cleanse(auth, sizeof(auth));
    *authorization = out;
    *authorization_size = sizeof(auth);
    // Only success drops the key. Every earlier failure keeps it, so a failed match can be retried
    // with the same identifier, while a second call after a success gets
    // WINBIO_E_INVALID_KEY_IDENTIFIER.
    zv_engine_drop_key(ctx);  // a key serves one secure identification
    return trace(S_OK);
}

HRESULT EngineAdapterIdentifyFeatureSetAuthenticated(PWINBIO_PIPELINE pipeline, const uint8_t* nonce, size_t nonce_size,
                                                     WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE* subfactor,
                                                     WINBIO_REJECT_DETAIL* reject_detail, uint8_t** authentication,
                                                     size_t* authentication_size) {
    // In an ESS build the whole call goes to the ESS handler and nothing below runs.
    if constexpr (kZvEss)
        return zv_ess_identify_authenticated(pipeline, nonce, nonce_size, identity, subfactor, reject_detail,
                                             authentication, authentication_size);
    zv_entry_trace trace(__func__);
    if (!pipeline || !nonce || !identity || !subfactor || !reject_detail || !authentication || !authentication_size) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    if (!pipeline->EngineContext) {
        ZV_LOG_E("Invalid device state.");
        return trace(WINBIO_E_INVALID_DEVICE_STATE);
    }
    ZV_LOG_D("Nonce size  = %d", static_cast<int>(nonce_size));
    ZV_LOG_D("Nonce:");
    size_t count = 0;
    // The query selects the stored records and yields their count; the reader is asked only after
    // the query succeeds.
    HRESULT hr = zv_storage_query_all_for_match(pipeline, false, &count);
    if (FAILED(hr)) return trace(hr);
    zv_authenticated_answer answer;
    // The nonce goes to the reader, and the reply fills answer.bytes with a secure identifier
    // followed by the MAC.
    int32_t rc = zv_io_ctrl_WriteReadData(zv_engine_sensor(pipeline), 2, ZV_SC_CMD_IDENTIFY_AUTHENTICATED, nonce,
                                          nonce_size, answer.bytes, sizeof(answer.bytes));
    if (rc != 0) {
        ZV_LOG_E("zv_io_ctrl_WriteReadData(.., ZV_SC_CMD_IDENTIFY_AUTHENTICATED, ..) = '%x' failed",
                 static_cast<unsigned>(rc));
        // Any reader failure is reported as an unknown identity.
        return trace(WINBIO_E_UNKNOWN_ID);
    }
    ZV_LOG_D("authenticated id(secureid):");
    ZV_LOG_D("authenticated m(MAC):");
    if (hr = zv_storage_first(pipeline); FAILED(hr)) {
        ZV_LOG_E("FirstRecord(..) = '%x' failed", static_cast<unsigned>(hr));
        return trace(hr);
    }
    // At most count records are visited; with count 0 the loop body never runs and the result is
    // an unknown identity.
    for (size_t visited = 1; visited <= count; ++visited) {
        WINBIO_STORAGE_RECORD record;
        if (hr = zv_storage_current(pipeline, &record); FAILED(hr)) {
            ZV_LOG_E("GetCurrentRecord(..) = '%x' failed", static_cast<unsigned>(hr));
            return trace(WINBIO_E_UNKNOWN_ID);
        }
        // CRYPTO_memcmp compares the stored SecureId with the reader's identifier in time that
        // does not depend on where they differ.
        if (CRYPTO_memcmp(record.Identity->Value.SecureId, answer.id(), ZV_SC_ID_LEN) == 0) {
            ZV_LOG_I("identity success");
            *identity = *record.Identity;
            *subfactor = record.SubFactor;
            *reject_detail = 0;
            *authentication = answer.keep_mac();
            *authentication_size = ZV_SC_ID_LEN;
            // The returned authentication points into the shared MAC buffer rather than a new
            // allocation, and its size is ZV_SC_ID_LEN.
            return trace(S_OK);
        }
        // A failed move to the next record ends the walk as no match.
        if (FAILED(zv_storage_next(pipeline))) break;
    }
    ZV_LOG_I("Identify failed");
    return trace(WINBIO_E_UNKNOWN_ID);
}
