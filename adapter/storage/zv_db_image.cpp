// The verified image of a database file: reading and checking it, its index
// by identity, and the images that add, delete and purge make from it.
#include "zv_db_image.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "zv_db_file.h"
#include "zv_log.h"

// Hashes the type word plus only the bytes that type uses, so identities that differ only in
// unused trailing bytes hash alike. Unknown types return false and stay out of by_identity. Equal
// hashes do not prove equal identities.
bool zv_db_identity_hash(const uint8_t identity[sizeof(WINBIO_IDENTITY)], uint64_t* hash) {
    uint32_t value = 0;
    switch (zv_db_get32(identity)) {
        case WINBIO_ID_TYPE_GUID:
            value = sizeof(WINBIO_UUID);
            break;
        case WINBIO_ID_TYPE_SID: {
            // The size takes part; the data counts up to the 68 bytes there are.
            const uint32_t size = zv_db_get32(identity + 4);
            // The hash covers the size word plus the data, clamped to stay inside the identity.
            // Size 12 hashes 4 + 4 + 12 = 20 bytes; size 200 hashes 4 + 4 + 68 = 76.
            value = 4 + (size < SECURITY_MAX_SID_SIZE ? size : SECURITY_MAX_SID_SIZE);
            break;
        }
        case WINBIO_ID_TYPE_SECURE_ID:
            value = WINBIO_SECURE_ID_BYTES;
            break;
        default:
            return false;
    }
    *hash = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(identity), 4 + value));
    return true;
}

namespace {

// Turns an allocation failure into E_OUTOFMEMORY, so no exception escapes these HRESULT functions.
HRESULT make_image(std::shared_ptr<zv_db_image>* out) {
    try {
        *out = std::make_shared<zv_db_image>();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Fills the places and the index from bytes whose structure is known to hold
// (checked by the walker, or built here).
HRESULT index_records(zv_db_image* img) {
    // Walks from 1104 by each RecordSize, without bounds checks. records keeps the file offset of
    // every record, deleted ones too, so record numbers follow file order. by_identity holds
    // (hash, record number) for live records only, sorted so equal hashes sit together.
    try {
        img->records.clear();
        img->by_identity.clear();
        img->records.reserve(img->header.TotalRecordCount);
        // This cannot wrap. Loaded headers are checked for deleted at most total, and flagging
        // counts each record once.
        img->by_identity.reserve(img->header.TotalRecordCount - img->header.DeletedRecordCount);
        uint64_t offset = kZvDbFirstRecord;
        for (uint64_t i = 0; i < img->header.TotalRecordCount; ++i) {
            const uint8_t* r = img->at(offset);
            img->records.push_back(offset);
            uint64_t hash = 0;
            if (!(zv_db_get32(r) & kZvRecDeleted) && zv_db_identity_hash(r + kZvRecIdentity, &hash))
                img->by_identity.push_back({hash, static_cast<uint32_t>(i)});
            offset += zv_db_get64(r + kZvRecSize);
        }
        std::sort(img->by_identity.begin(), img->by_identity.end());
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Puts the header into the bytes and indexes them: the last step of every new image.
HRESULT finish(std::shared_ptr<zv_db_image>& img, zv_db_image_ptr* out) {
    // bytes[0] is file offset 1024, where the header belongs. *out is set only if indexing
    // succeeds.
    zv_db_encode_header(img->header, img->bytes.data());
    HRESULT hr = index_records(img.get());
    if (hr == S_OK) *out = std::move(img);
    return hr;
}

HRESULT read_range(zvp_file* f, uint64_t offset, uint8_t* buf, uint64_t size) {
    uint32_t got = 0;
    // A single read takes a 32-bit count, and a short read fails the same way as an error.
    if (size > UINT32_MAX || !zvp_file_seek(f, static_cast<int64_t>(offset), SEEK_SET) ||
        !zvp_file_read(f, buf, static_cast<uint32_t>(size), &got) || got != size)
        return WINBIO_E_DATABASE_READ_ERROR;
    return S_OK;
}

// The digest of the bytes against the sealed one, then their structure.
HRESULT check_bytes(const zv_db_image& img, const uint8_t raw_header[kZvDbHeaderSize],
                    const uint8_t sealed[kZvDbPlaintextSize]) {
    uint8_t digest[kZvDbDigestSize];
    unsigned int digest_len = 0;
    // The digest covers file offsets 1024 to FirstFreeByte, header included. The plaintext holds
    // the expected digest at 32 and its length at 64. CRYPTO_memcmp takes the same time wherever
    // the bytes differ.
    if (EVP_Digest(img.bytes.data(), img.bytes.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1)
        return WINBIO_E_DATABASE_CORRUPTED;
    if (zv_db_get64(sealed + 64) != digest_len || CRYPTO_memcmp(sealed + 32, digest, kZvDbDigestSize) != 0) {
        ZV_LOG_E("File check failed");
        return WINBIO_E_DATABASE_CORRUPTED;
    }
    // The structure is walked only for bytes that matched the seal.
    zv_db_walker walker(raw_header);
    walker.feed(img.bytes.data(), img.bytes.size());
    if (!walker.finish()) {
        ZV_LOG_E("File structure check failed");
        return WINBIO_E_DATABASE_CORRUPTED;
    }
    return S_OK;
}

}  // namespace

HRESULT zv_db_load_image(zvp_file* f, zv_db_image_ptr* out) {
    if (!f || !out) return E_POINTER;
    std::shared_ptr<zv_db_image> img;
    HRESULT hr = make_image(&img);
    if (hr != S_OK) return hr;
    uint8_t raw[kZvDbHeaderSize];
    uint64_t size = 0;
    // FirstFreeByte sets the size of the allocation below, so it is first checked against the real
    // file size.
    if (_ReadFileHeader(f, &img->header, raw) != S_OK || !zvp_file_size(f, &size) ||
        !zv_db_header_plausible(img->header, size)) {
        ZV_LOG_E("File structure check failed");
        return WINBIO_E_DATABASE_CORRUPTED;
    }
    uint8_t sealed[kZvDbPlaintextSize];
    // The seal first: a file of another account costs no more than its first 1024 bytes.
    hr = _ReadProtectedData(f, sealed) == S_OK ? S_OK : WINBIO_E_DATABASE_CORRUPTED;
    // FirstFreeByte is at least 1104 here, so the buffer holds at least the header. Allocation
    // failures keep their own code; read and check failures become WINBIO_E_DATABASE_CORRUPTED.
    if (hr == S_OK) hr = zv_db_alloc(img->bytes, img->header.FirstFreeByte - kZvDbHeaderOffset);
    if (hr == S_OK && read_range(f, kZvDbHeaderOffset, img->bytes.data(), img->bytes.size()) != S_OK)
        hr = WINBIO_E_DATABASE_CORRUPTED;
    // The walker compares the header inside the bytes with the one read first.
    if (hr == S_OK) hr = check_bytes(*img, raw, sealed);
    if (hr == S_OK) {
        ZV_LOG_I("File check success!");
        // Only the plaintext's leading reserved part is kept with the image.
        std::memcpy(img->reserved, sealed, sizeof img->reserved);
        hr = index_records(img.get());
    }
    // Reached on every path after the unseal; *out changes only on success.
    OPENSSL_cleanse(sealed, sizeof sealed);
    if (hr == S_OK) *out = std::move(img);
    return hr;
}

HRESULT zv_db_image_empty(const ZV_DB_FILE_HEADER& header, zv_db_image_ptr* out) {
    std::shared_ptr<zv_db_image> img;
    HRESULT hr = make_image(&img);
    if (hr == S_OK) hr = zv_db_alloc(img->bytes, kZvDbHeaderSize);
    if (hr != S_OK) return hr;
    img->header = header;
    // The bytes are the header alone, so FirstFreeByte must be 1104, whatever the given header
    // said.
    img->header.FirstFreeByte = kZvDbFirstRecord;
    img->header.TotalRecordCount = img->header.DeletedRecordCount = 0;
    return finish(img, out);
}

HRESULT zv_db_image_append(const zv_db_image& old, const zv_db_buffer& record, zv_db_image_ptr* out) {
    std::shared_ptr<zv_db_image> img;
    HRESULT hr = make_image(&img);
    // The record goes where the old bytes end, at the old FirstFreeByte. For example, old
    // FirstFreeByte 1328 plus a 224-byte record gives 528 bytes and FirstFreeByte 1552. Nothing
    // here checks the record's own layout.
    if (hr == S_OK) hr = zv_db_alloc(img->bytes, old.bytes.size() + record.size());
    if (hr != S_OK) return hr;
    std::memcpy(img->bytes.data(), old.bytes.data(), old.bytes.size());
    std::memcpy(img->bytes.data() + old.bytes.size(), record.data(), record.size());
    img->header = old.header;
    img->header.FirstFreeByte += record.size();
    img->header.TotalRecordCount += 1;
    std::memcpy(img->reserved, old.reserved, sizeof img->reserved);
    return finish(img, out);
}

HRESULT zv_db_image_flag(const zv_db_image& old, const std::vector<uint64_t>& offsets, zv_db_image_ptr* out) {
    std::shared_ptr<zv_db_image> img;
    HRESULT hr = make_image(&img);
    if (hr == S_OK) hr = zv_db_alloc(img->bytes, old.bytes.size());
    if (hr != S_OK) return hr;
    std::memcpy(img->bytes.data(), old.bytes.data(), old.bytes.size());
    img->header = old.header;
    for (uint64_t offset : offsets) {
        // Offsets come from records. The flags word is the record's first four bytes, found at
        // offset - 1024 in bytes.
        uint8_t* flags = img->bytes.data() + (offset - kZvDbHeaderOffset);
        // Records already deleted, and offsets given twice, are counted once, which keeps
        // DeletedRecordCount exact.
        if (zv_db_get32(flags) & kZvRecDeleted) continue;
        zv_db_put32(flags, zv_db_get32(flags) | kZvRecDeleted);
        img->header.DeletedRecordCount += 1;
    }
    std::memcpy(img->reserved, old.reserved, sizeof img->reserved);
    return finish(img, out);
}

HRESULT zv_db_image_purged(const zv_db_image& old, zv_db_image_ptr* out) {
    std::shared_ptr<zv_db_image> img;
    HRESULT hr = make_image(&img);
    uint64_t live_bytes = 0, live = 0;
    // The first pass adds up the live records so the new bytes are sized exactly.
    for (uint32_t n = 0; n < old.records.size(); ++n)
        if (!old.deleted(n)) live_bytes += zv_db_get64(old.at(old.records[n]) + kZvRecSize), ++live;
    if (hr == S_OK) hr = zv_db_alloc(img->bytes, kZvDbHeaderSize + live_bytes);
    if (hr != S_OK) return hr;
    uint8_t* to = img->bytes.data() + kZvDbHeaderSize;
    // Neighbouring live records move as one block.
    for (uint32_t n = 0; n < old.records.size();) {
        if (old.deleted(n)) {
            ++n;
            continue;
        }
        const uint64_t from = old.records[n];
        uint64_t len = 0;
        // Records lie back to back, so each run of live records is one contiguous range. Example:
        // live 224 at 1104, deleted at 1328, live 300 at 1552 and live 200 at 1852. This copies
        // 224 bytes, then 500 at once; FirstFreeByte becomes 1828 and the total becomes 3.
        for (; n < old.records.size() && !old.deleted(n); ++n) len += zv_db_get64(old.at(old.records[n]) + kZvRecSize);
        std::memcpy(to, old.at(from), len);
        to += len;
    }
    img->header = old.header;
    // Offsets may move, so finish rebuilds records and by_identity from the new bytes.
    img->header.FirstFreeByte = kZvDbFirstRecord + live_bytes;
    img->header.TotalRecordCount = live;
    img->header.DeletedRecordCount = 0;
    return finish(img, out);
}
