// Finding, adding and deleting records.
#include "zv_db_records.h"

#include <openssl/crypto.h>

#include <cstring>

#include "zv_db_lock.h"
#include "zv_log.h"

namespace {

using ull = unsigned long long;

void log_counts(const ZV_DB_FILE_HEADER& h) {
    ZV_LOG_I("Totalrecords: %llu, freeByte: %llu, delete records: %llu", static_cast<ull>(h.TotalRecordCount),
             static_cast<ull>(h.FirstFreeByte), static_cast<ull>(h.DeletedRecordCount));
}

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
    for (uint64_t i = 0; i < index_count; ++i) zv_db_put32(v + 4 * i, r->IndexVector[i]);
    uint8_t* data = v + 4 * index_count;
    std::memcpy(data, stored.data(), stored.size());
    if (r->PayloadBlobSize) std::memcpy(data + stored.size(), r->PayloadBlob, r->PayloadBlobSize);
    return S_OK;
}

}  // namespace

HRESULT _FindAllMatchingRecords(WINIBIO_STORAGE_CONTEXT* ctx, zvp_file* f, const WINBIO_IDENTITY* identity,
                                WINBIO_BIOMETRIC_SUBTYPE sub, bool add_to_result, uint64_t* count) {
    if (!ctx || !f || !identity || !count) return E_POINTER;
    *count = 0;
    ZV_DB_FILE_HEADER h{};
    HRESULT hr = _ReadFileHeader(f, &h);
    if (hr != S_OK) return hr;
    ZV_LOG_D("fileheader TotalRecordcount = %llu, FirstFreeByte = %llu, DeletedRecordCount = %llu",
             static_cast<ull>(h.TotalRecordCount), static_cast<ull>(h.FirstFreeByte),
             static_cast<ull>(h.DeletedRecordCount));
    uint64_t head_size = 0;
    if (!zv_db_record_header_size(h.IndexElementCount, &head_size)) return WINBIO_E_DATABASE_CORRUPTED;
    return zv_db_walk_records(f, h, head_size, [&](uint64_t offset, zv_db_buffer& head) -> HRESULT {
        const uint8_t* p = head.data();
        ZV_LOG_D("Record size: %llu, TemplateBlobSize: %llu", static_cast<ull>(zv_db_get64(p + kZvRecSize)),
                 static_cast<ull>(zv_db_get64(p + kZvRecTemplateSize)));
        WINBIO_IDENTITY rid;
        zv_db_record_identity(p, &rid);
        ZV_LOG_D("record delete Flags = %u, type = %u, subfactor = %u", zv_db_get32(p), rid.Type, p[kZvRecSubFactor]);
        if (zv_db_get32(p) & kZvRecDeleted) return S_OK;
        bool match = false;
        HRESULT mr = _MatchIdentity(identity, sub, &rid, p[kZvRecSubFactor], &match);
        if (mr != S_OK) {
            ZV_LOG_E("no match 0x%8x", static_cast<unsigned>(mr));
            return mr;
        }
        if (!match) return S_OK;
        ++*count;
        if (!add_to_result) return S_OK;
        const uint64_t data_offset = offset + head_size;
        ZV_LOG_D("add a record to ResultSet");
        ZV_LOG_D("currentRecordOffset: %llu dataOffset.QuadPart: %llu", static_cast<ull>(offset),
                 static_cast<ull>(data_offset));
        mr = _ResultSetAddElement(&ctx->ResultSet, p[0], std::move(head), data_offset);
        if (mr != S_OK) ZV_LOG_E("add element 0x%8x", static_cast<unsigned>(mr));
        return mr;
    });
}

HRESULT zv_db_add_record(WINIBIO_STORAGE_CONTEXT* ctx, zvp_file** handle, const WINBIO_STORAGE_RECORD* record) {
    if (!ctx || !handle || !*handle || !record || !record->Identity) return E_POINTER;
    zv_db_range_lock lock(*handle);
    if (lock.status() != S_OK) return lock.status();
    uint64_t same = 0;
    HRESULT hr = _FindAllMatchingRecords(ctx, *handle, record->Identity, record->SubFactor, false, &same);
    if (hr != S_OK) return hr;
    if (same) return WINBIO_E_DUPLICATE_ENROLLMENT;

    zv_db_buffer rec;
    uint8_t plaintext[kZvDbPlaintextSize] = {};
    ZV_DB_FILE_HEADER h{};
    hr = fill_record(record, ctx->IndexElementCount, &rec);
    // The bytes copied into the new file must be the ones the seal vouches for.
    if (hr == S_OK) hr = zv_db_verify(*handle, &h, plaintext);
    if (hr == S_OK && h.IndexElementCount != ctx->IndexElementCount) hr = WINBIO_E_DATABASE_CORRUPTED;
    if (hr == S_OK) {
        zv_db_commit c{};
        const std::u16string path(ctx->DatabasePath);
        c.path = &path;
        c.source = *handle;
        c.header = h;
        c.header.FirstFreeByte += rec.size();
        c.header.TotalRecordCount += 1;
        log_counts(c.header);
        c.reserved = plaintext;
        c.copies.push_back({kZvDbFirstRecord, h.FirstFreeByte - kZvDbFirstRecord});
        c.patches.push_back({h.FirstFreeByte, rec.data(), rec.size(), true});
        c.status = {0, 0, WINBIO_E_DATABASE_CORRUPTED, WINBIO_E_DATABASE_CORRUPTED};
        hr = lock.commit(c, handle);
    }
    OPENSSL_cleanse(plaintext, sizeof plaintext);
    return hr;
}
