// The integrity of the database file: the SHA-256 digest over
// [1024, FirstFreeByte), sealed for this account into the protected-data
// area. Opening checks it on the image read into memory (zv_db_image.cpp).
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "zv_db_file.h"
#include "zv_log.h"
#include "zvp_dataprotect.h"

namespace {

constexpr uint32_t kHashRead = 4096;

// Cleanses its bytes on every return path, including early error returns.
struct wipe_vector {
    std::vector<uint8_t> v;
    ~wipe_vector() {
        if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
    }
};

}  // namespace

// Protects the plaintext in account scope and lays out the area as a 4-byte length followed by the
// blob, zero-padded to kZvDbProtectedSize. A blob longer than kZvDbSealedMax is refused before
// anything is written to area.
HRESULT zv_db_seal_area(const uint8_t plaintext[kZvDbPlaintextSize], uint8_t area[kZvDbProtectedSize]) {
    if (!plaintext || !area) return E_POINTER;
    wipe_vector blob;
    int32_t rc = zvp_protect(ZVP_SCOPE_ACCOUNT, plaintext, kZvDbPlaintextSize, nullptr, 0, nullptr, &blob.v);
    if (rc != ERROR_SUCCESS) {
        ZV_LOG_E("CryptProtectData failed %d", rc);
        return WINBIO_E_DATABASE_WRITE_ERROR;
    }
    if (blob.v.size() > kZvDbSealedMax) return WINBIO_E_DATABASE_WRITE_ERROR;
    // Zeroing first keeps the bytes after the blob fixed instead of leftover stack contents.
    std::memset(area, 0, kZvDbProtectedSize);
    zv_db_put32(area, static_cast<uint32_t>(blob.v.size()));
    std::memcpy(area + 4, blob.v.data(), blob.v.size());
    return S_OK;
}

// Writes the sealed area at offset 0. A failed seek or write reports cannot-open; a short write
// reports a write error.
HRESULT _WriteProtectedData(zvp_file* f, const uint8_t plaintext[kZvDbPlaintextSize]) {
    if (!f || !plaintext) return E_POINTER;
    uint8_t area[kZvDbProtectedSize];
    HRESULT hr = zv_db_seal_area(plaintext, area);
    uint32_t put = 0;
    if (hr == S_OK && (!zvp_file_seek(f, 0, SEEK_SET) || !zvp_file_write(f, area, sizeof area, &put)))
        hr = WINBIO_E_DATABASE_CANT_OPEN;
    else if (hr == S_OK && put != sizeof area)
        hr = WINBIO_E_DATABASE_WRITE_ERROR;
    else if (hr == S_OK)
        zvp_file_flush(f);  // a failed flush is not reported here
    // The area is cleansed whether or not the write succeeded.
    OPENSSL_cleanse(area, sizeof area);
    return hr;
}

// Reverses zv_db_seal_area. A length of zero or above kZvDbSealedMax is refused before
// unprotecting, and the unprotected result must be exactly kZvDbPlaintextSize bytes.
HRESULT _ReadProtectedData(zvp_file* f, uint8_t plaintext[kZvDbPlaintextSize]) {
    if (!f || !plaintext) return E_POINTER;
    uint8_t area[kZvDbProtectedSize];
    uint32_t got = 0;
    if (!zvp_file_seek(f, 0, SEEK_SET) || !zvp_file_read(f, area, sizeof area, &got))
        return WINBIO_E_DATABASE_CANT_OPEN;
    if (got != sizeof area) return WINBIO_E_DATABASE_READ_ERROR;
    const uint32_t len = zv_db_get32(area);
    if (len == 0 || len > kZvDbSealedMax) return WINBIO_E_DATABASE_READ_ERROR;
    wipe_vector out;
    int32_t rc = zvp_unprotect(ZVP_SCOPE_ACCOUNT, area + 4, len, nullptr, 0, &out.v);
    if (rc != ERROR_SUCCESS) {
        ZV_LOG_E("CryptUnprotectData failed %d", rc);
        return WINBIO_E_DATABASE_READ_ERROR;
    }
    if (out.v.size() != kZvDbPlaintextSize) return WINBIO_E_DATABASE_READ_ERROR;
    std::memcpy(plaintext, out.v.data(), kZvDbPlaintextSize);
    return S_OK;
}

// Hashes len bytes from start in chunks of kHashRead. Example: len 10000 reads 4096, 4096 and 1808
// bytes. A read returning nothing means the file ended early, which is an error rather than a
// digest of fewer bytes; len 0 gives the digest of empty input.
HRESULT _ComputeFileHash(zvp_file* f, uint64_t start, uint64_t len, uint8_t digest[kZvDbDigestSize],
                         uint32_t* digest_len) {
    if (!f || !digest || !digest_len) return E_POINTER;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return WINBIO_E_DATABASE_READ_ERROR;
    // Ensures the digest fits the caller's buffer.
    if (EVP_MD_CTX_get_size(ctx.get()) > static_cast<int>(kZvDbDigestSize)) return E_INVALIDARG;
    // Seeking takes a signed offset, so a start beyond INT64_MAX is rejected before the cast.
    if (start > INT64_MAX || !zvp_file_seek(f, static_cast<int64_t>(start), SEEK_SET))
        return WINBIO_E_DATABASE_READ_ERROR;
    uint8_t buf[kHashRead];
    for (uint64_t left = len; left;) {
        const uint32_t want = left < kHashRead ? static_cast<uint32_t>(left) : kHashRead;
        uint32_t got = 0;
        if (!zvp_file_read(f, buf, want, &got) || got == 0) return WINBIO_E_DATABASE_READ_ERROR;
        if (EVP_DigestUpdate(ctx.get(), buf, got) != 1) return WINBIO_E_DATABASE_READ_ERROR;
        left -= got;
    }
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1) return WINBIO_E_DATABASE_READ_ERROR;
    *digest_len = n;
    return S_OK;
}
