// Finding, adding and deleting records.
#include "zv_db_records.h"

#include <cstring>

#include "zv_db_lock.h"
#include "zv_log.h"

namespace {

using ull = unsigned long long;

void log_counts(const ZV_DB_FILE_HEADER& h) {
    ZV_LOG_I("Totalrecords: %llu, freeByte: %llu, delete records: %llu", static_cast<ull>(h.TotalRecordCount),
             static_cast<ull>(h.FirstFreeByte), static_cast<ull>(h.DeletedRecordCount));
}

// Encrypts the template first because the record's size depends on the encrypted length. It then
// writes the identity, sub-factor, plain template size, the index vector as 32-bit words, the
// encrypted template and the payload, in that order. Example: with index_count 2, the vector takes
// 8 bytes after the header and the data starts 8 bytes later.
HRESULT fill_record(const WINBIO_STORAGE_RECORD* r, uint64_t index_count, zv_db_buffer* rec) {
    zv_db_buffer stored;
    HRESULT hr = _EncryptTemplateData(r->TemplateBlob, r->TemplateBlobSize, &stored);
    if (hr == S_OK) hr = _AllocateNewRecord(index_count, stored.size(), r->PayloadBlobSize, rec);
    if (hr != S_OK) return hr;
    ZV_LOG_I("encryptedTemplateBlobSize=%llu PayloadBlobSize=%llu, newRecordSize=%llu", static_cast<ull>(stored.size()),
             static_cast<ull>(r->PayloadBlobSize), static_cast<ull>(rec->size()));
    uint8_t* p = rec->data();
    std::memcpy(p + kZvRecIdentity, r->Identity, sizeof(WINBIO_IDENTITY));
    p[kZvRecSubFactor] = r->SubFactor;
    zv_db_put64(p + kZvRecTemplateSize, r->TemplateBlobSize);
    uint8_t* v = p + kZvDbRecordHeaderSize;
    // index_count comes from the context, so r->IndexVector must hold at least that many elements.
    for (uint64_t i = 0; i < index_count; ++i) zv_db_put32(v + 4 * i, r->IndexVector[i]);
    uint8_t* data = v + 4 * index_count;
    std::memcpy(data, stored.data(), stored.size());
    // Skipped for an empty payload, so PayloadBlob may then be null.
    if (r->PayloadBlobSize) std::memcpy(data + stored.size(), r->PayloadBlob, r->PayloadBlobSize);
    return S_OK;
}

}  // namespace

HRESULT _FindAllMatchingRecords(WINIBIO_STORAGE_CONTEXT* ctx, const WINBIO_IDENTITY* identity,
                                WINBIO_BIOMETRIC_SUBTYPE sub, bool add_to_result, uint64_t* count) {
    // The count is reset before the walk, so on an error it holds only the records visited so far.
    if (!ctx || !ctx->Image || !identity || !count) return E_POINTER;
    *count = 0;
    const zv_db_image_ptr& image = ctx->Image;
    const ZV_DB_FILE_HEADER& h = image->header;
    ZV_LOG_D("fileheader TotalRecordcount = %llu, FirstFreeByte = %llu, DeletedRecordCount = %llu",
             static_cast<ull>(h.TotalRecordCount), static_cast<ull>(h.FirstFreeByte),
             static_cast<ull>(h.DeletedRecordCount));
    return zv_db_find_matches(*image, identity, sub, [&](uint32_t n) -> HRESULT {
        // Counted before the add, so the count includes a record whose add failed.
        ++*count;
        if (!add_to_result) return S_OK;
        const uint64_t offset = image->records[n];
        ZV_LOG_D("add a record to ResultSet");
        ZV_LOG_D("currentRecordOffset: %llu dataOffset.QuadPart: %llu", static_cast<ull>(offset),
                 static_cast<ull>(offset + image->head_size()));
        HRESULT hr = _ResultSetAddElement(&ctx->ResultSet, image, offset);
        if (hr != S_OK) ZV_LOG_E("add element 0x%8x", static_cast<unsigned>(hr));
        return hr;
    });
}

// Counts live records of the same identity and sub-factor under the lock and refuses any
// duplicate. It then builds the record, checks the size, appends it to a new image and commits
// that image. The context's image stays unchanged until the commit.
HRESULT zv_db_add_record(WINIBIO_STORAGE_CONTEXT* ctx, zvp_file** handle, const WINBIO_STORAGE_RECORD* record) {
    if (!ctx || !handle || !*handle || !record || !record->Identity) return E_POINTER;
    zv_db_range_lock lock(ctx->DatabasePath, handle, &ctx->Image);
    if (lock.status() != S_OK) return lock.status();
    uint64_t same = 0;
    // Only counts matches; the result set is not touched.
    HRESULT hr = _FindAllMatchingRecords(ctx, record->Identity, record->SubFactor, false, &same);
    if (hr != S_OK) return hr;
    if (same) return WINBIO_E_DUPLICATE_ENROLLMENT;

    const zv_db_image& image = *ctx->Image;
    if (image.header.IndexElementCount != ctx->IndexElementCount) return WINBIO_E_DATABASE_CORRUPTED;
    zv_db_buffer rec;
    zv_db_image_ptr next;
    hr = fill_record(record, ctx->IndexElementCount, &rec);
    // A file of 4 GiB would never open again.
    if (hr == S_OK && rec.size() >= kZvDbMaxFileSize - image.header.FirstFreeByte) hr = WINBIO_E_DATABASE_WRITE_ERROR;
    if (hr == S_OK) hr = zv_db_image_append(image, rec, &next);
    if (hr == S_OK) {
        log_counts(next->header);
        hr = lock.commit(next, {0, 0, WINBIO_E_DATABASE_CORRUPTED, WINBIO_E_DATABASE_CORRUPTED});
    }
    return hr;
}
