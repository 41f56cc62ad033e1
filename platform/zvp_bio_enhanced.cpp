/*
 * Wraps the engine table's two authenticated entries. An enrollment open copies out the nonce the
 * adapter allocates, then wipes and frees that buffer. An identification sends a fresh random
 * nonce and copies back the MAC that comes with the answer.
 */
#include "zvp_bio_enhanced.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace {
constexpr size_t kNonceLen = 32;
}  // namespace

HRESULT zvp_bio_enhanced_create_enrollment(PWINBIO_PIPELINE pipeline, std::vector<uint8_t>* nonce) {
    uint8_t* buffer = nullptr;
    size_t size = 0;
    const HRESULT hr = pipeline->EngineInterface->CreateEnrollmentAuthenticated(pipeline, &buffer, &size);
    // The nonce is copied only on success, but the buffer is still wiped and freed when the call
    // fails.
    if (SUCCEEDED(hr) && nonce && buffer) nonce->assign(buffer, buffer + size);
    if (buffer) {
        OPENSSL_cleanse(buffer, size);
        std::free(buffer);  // the adapter allocates it with the process's allocator
    }
    return hr;
}

HRESULT zvp_bio_enhanced_identify(PWINBIO_PIPELINE pipeline, WINBIO_IDENTITY* identity,
                                  WINBIO_BIOMETRIC_SUBTYPE* subfactor, WINBIO_REJECT_DETAIL* reject_detail,
                                  zvp_bio_authentication* authentication) {
    uint8_t nonce[kNonceLen];
    // Without a full random nonce the engine is never called.
    if (RAND_bytes(nonce, sizeof(nonce)) != 1) return E_FAIL;
    uint8_t* mac = nullptr;  // points into the adapter's own buffer
    size_t mac_size = 0;
    WINBIO_REJECT_DETAIL detail = 0;
    const HRESULT hr = pipeline->EngineInterface->IdentifyFeatureSetAuthenticated(
        pipeline, nonce, sizeof(nonce), identity, subfactor, &detail, &mac, &mac_size);
    if (reject_detail) *reject_detail = detail;
    if (SUCCEEDED(hr) && authentication) {
        authentication->nonce.assign(nonce, nonce + sizeof(nonce));
        // A null mac gives an empty range, so the MAC ends up empty.
        authentication->mac.assign(mac, mac ? mac + mac_size : mac);
    }
    return hr;
}
