// Query by content and the current record of the result set, both read from
// verified images.
#include <cstring>

#include "zv_db_lock.h"
#include "zv_db_records.h"
#include "zv_log.h"

namespace {

using ull = unsigned long long;

// Empties the result set and releases what zv_storage_free_current holds for the current record,
// so a failed query leaves neither partial matches nor a stale current record behind.
void clear_context(WINIBIO_STORAGE_CONTEXT* ctx) {
    _ResultSetClearContents(&ctx->ResultSet);
    zv_storage_free_current(ctx);
}

// Allocates len bytes in to through zv_db_alloc and copies only when that succeeded and len is
// non-zero, so from may be null for an empty copy.
HRESULT copy_out(const uint8_t* from, uint64_t len, zv_db_buffer* to) {
    HRESULT hr = zv_db_alloc(*to, len);
    if (hr == S_OK && len) std::memcpy(to->data(), from, len);
    return hr;
}

}  // namespace

// Walks every record of the locked image in order, skips deleted ones and appends each whose index
// vector matches to the result set. Any error stops the walk, and the result set and current
// record are then cleared, so the caller sees either every match or none.
HRESULT zv_db_query_by_content(WINIBIO_STORAGE_CONTEXT* ctx, zvp_file** handle, WINBIO_BIOMETRIC_SUBTYPE sub,
                               const uint32_t* vector, uint64_t count) {
    // A null vector is accepted only together with a zero count.
    if (!ctx || !handle || (count && !vector)) return E_POINTER;
    HRESULT hr = S_OK;
    {
        // The lock takes the image by address and may replace it, so ctx->Image is read only after
        // its status is checked.
        zv_db_range_lock lock(ctx->DatabasePath, handle, &ctx->Image);
        hr = lock.status();
        // If the file header's index element count differs from the context's, the query is
        // refused and the loop below never runs.
        if (hr == S_OK && ctx->Image->header.IndexElementCount != ctx->IndexElementCount)
            hr = WINBIO_E_DATABASE_CORRUPTED;
        const zv_db_image_ptr image = ctx->Image;
        for (uint32_t n = 0; hr == S_OK && n < image->records.size(); ++n) {
            const uint8_t* head = image->at(image->records[n]);
            // The deleted flag sits in the record's first 32-bit word.
            if (zv_db_get32(head) & kZvRecDeleted) continue;
            bool match = false;
            hr = _MatchIndexVector(sub, vector, count, head[kZvRecSubFactor], head + kZvDbRecordHeaderSize,
                                   zv_db_get64(head + kZvRecIndexCount), &match);
            // A match error leaves hr set, which ends the loop and leads to the clear below.
            if (hr != S_OK) {
                ZV_LOG_E("no match 0x%8x", static_cast<unsigned>(hr));
            } else if (match) {
                ZV_LOG_D("add a record to ResultSet");
                hr = _ResultSetAddElement(&ctx->ResultSet, image, image->records[n]);
                if (hr != S_OK) ZV_LOG_E("add element 0x%8x", static_cast<unsigned>(hr));
            }
        }
        uint64_t found = 0;
        if (hr == S_OK) hr = _ResultSetGetCount(&ctx->ResultSet, &found);
    }
    // Runs after the block has released the lock.
    if (hr != S_OK) clear_context(ctx);
    return hr;
}

// Points out into buffers owned by the context. They stay valid until the next
// zv_storage_free_current, which the next get_current or a failed query calls.
HRESULT zv_db_get_current(WINIBIO_STORAGE_CONTEXT* ctx, WINBIO_STORAGE_RECORD* out) {
    if (!ctx || !out) return E_POINTER;
    ZV_LOG_D("resultset recordcount %llu", static_cast<ull>(ctx->ResultSet.RecordCount));
    ZV_RESULT_ELEMENT* e = nullptr;
    HRESULT hr = _ResultSetGetCurrent(&ctx->ResultSet, &e);
    if (hr != S_OK) return hr;
    const uint8_t* head = e->Header();
    const uint64_t stored = zv_db_get64(head + kZvRecStoredSize);
    // Example: stored 48 and payload 16 copy 64 data bytes, and PayloadBlob then starts at offset
    // 48 of that copy.
    const uint64_t payload = zv_db_get64(head + kZvRecPayloadSize);
    const uint64_t tmpl = zv_db_get64(head + kZvRecTemplateSize);
    const uint32_t type = zv_db_get32(head + kZvRecIdentity);
    ZV_LOG_D("RecordSize = %llu, SubFactor = %u", static_cast<ull>(zv_db_get64(head + kZvRecSize)),
             head[kZvRecSubFactor]);
    ZV_LOG_D("type = %u, SubFactor = %u, templatesize = %llu", type, head[kZvRecSubFactor], static_cast<ull>(tmpl));
    if (type == WINBIO_ID_TYPE_SECURE_ID) ZV_LOG_D("add record SecureID");

    // Records lie unaligned in the image: the identity and the index vector
    // are handed out from an aligned copy of the header.
    zv_storage_free_current(ctx);
    hr = copy_out(head, e->Image->head_size(), &ctx->CurrentHeader);  // sizes checked when the image was read
    if (hr == S_OK) hr = copy_out(e->Image->at(e->DataOffset), stored + payload, &ctx->CurrentRecordData);
    // Decrypts from the start of the data copy, where the stored template lies before the payload;
    // tmpl is the plain size.
    if (hr == S_OK) hr = _DecryptTemplate(ctx->CurrentRecordData.data(), tmpl, &ctx->CurrentTemplate);
    // On any failure, every current buffer is released and out is left unfilled.
    if (hr != S_OK) {
        zv_storage_free_current(ctx);
        return hr;
    }
    uint8_t* copy = ctx->CurrentHeader.data();
    out->Identity = reinterpret_cast<WINBIO_IDENTITY*>(copy + kZvRecIdentity);
    out->SubFactor = copy[kZvRecSubFactor];
    out->IndexElementCount = zv_db_get64(copy + kZvRecIndexCount);
    // A record without index elements hands out a null vector rather than a pointer past the
    // header.
    out->IndexVector = out->IndexElementCount ? reinterpret_cast<uint32_t*>(copy + kZvDbRecordHeaderSize) : nullptr;
    out->TemplateBlob = ctx->CurrentTemplate.data();
    out->TemplateBlobSize = tmpl;
    out->PayloadBlob = payload ? ctx->CurrentRecordData.data() + stored : nullptr;
    out->PayloadBlobSize = payload;
    ZV_LOG_D("type: %u, subfactor: %u, IndexElementCount: %llu", type, out->SubFactor,
             static_cast<ull>(out->IndexElementCount));
    ZV_LOG_D("payloadsize: %llu, templatesize: %llu", static_cast<ull>(payload), static_cast<ull>(tmpl));
    return S_OK;
}
