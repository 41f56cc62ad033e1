// Query by content and the current record of the result set.
#include "zv_db_lock.h"
#include "zv_db_records.h"
#include "zv_log.h"

namespace {

using ull = unsigned long long;

void clear_context(WINIBIO_STORAGE_CONTEXT* ctx) {
    _ResultSetClearContents(&ctx->ResultSet);
    zv_storage_free_current(ctx);
}

}  // namespace

HRESULT zv_db_query_by_content(WINIBIO_STORAGE_CONTEXT* ctx, zvp_file* f, WINBIO_BIOMETRIC_SUBTYPE sub,
                               const uint32_t* vector, uint64_t count) {
    if (!ctx || !f || (count && !vector)) return E_POINTER;
    HRESULT hr = S_OK;
    {
        zv_db_range_lock lock(f);
        ZV_DB_FILE_HEADER h{};
        uint64_t head_size = 0;
        hr = lock.status();
        if (hr == S_OK) hr = _ReadFileHeader(f, &h);
        if (hr == S_OK && !zv_db_record_header_size(ctx->IndexElementCount, &head_size))
            hr = WINBIO_E_DATABASE_CORRUPTED;
        if (hr == S_OK)
            hr = zv_db_walk_records(f, h, head_size, [&](uint64_t offset, zv_db_buffer& head) -> HRESULT {
                if (zv_db_get32(head.data()) & kZvRecDeleted) return S_OK;
                bool match = false;
                HRESULT r =
                    _MatchIndexVector(sub, vector, count, head[kZvRecSubFactor], head.data() + kZvDbRecordHeaderSize,
                                      zv_db_get64(head.data() + kZvRecIndexCount), &match);
                if (r != S_OK) {
                    ZV_LOG_E("no match 0x%8x", static_cast<unsigned>(r));
                    return r;
                }
                if (!match) return S_OK;
                ZV_LOG_D("add a record to ResultSet");
                r = _ResultSetAddElement(&ctx->ResultSet, head[0], std::move(head), offset + head_size);
                if (r != S_OK) ZV_LOG_E("add element 0x%8x", static_cast<unsigned>(r));
                return r;
            });
        uint64_t found = 0;
        if (hr == S_OK) hr = _ResultSetGetCount(&ctx->ResultSet, &found);
    }
    if (hr != S_OK) clear_context(ctx);
    return hr;
}

HRESULT zv_db_get_current(WINIBIO_STORAGE_CONTEXT* ctx, zvp_file* f, WINBIO_STORAGE_RECORD* out) {
    if (!ctx || !f || !out) return E_POINTER;
    ZV_LOG_D("resultset recordcount %llu", static_cast<ull>(ctx->ResultSet.RecordCount));
    ZV_RESULT_ELEMENT* e = nullptr;
    HRESULT hr = _ResultSetGetCurrent(&ctx->ResultSet, &e);
    if (hr != S_OK) return hr;
    uint8_t* head = e->Header.data();
    const uint64_t stored = zv_db_get64(head + kZvRecStoredSize);
    const uint64_t payload = zv_db_get64(head + kZvRecPayloadSize);
    const uint64_t tmpl = zv_db_get64(head + kZvRecTemplateSize);
    auto* identity = reinterpret_cast<WINBIO_IDENTITY*>(head + kZvRecIdentity);
    ZV_LOG_D("RecordSize = %llu, SubFactor = %u", static_cast<ull>(zv_db_get64(head + kZvRecSize)),
             head[kZvRecSubFactor]);
    ZV_LOG_D("type = %u, SubFactor = %u, templatesize = %llu", identity->Type, head[kZvRecSubFactor],
             static_cast<ull>(tmpl));
    if (identity->Type == WINBIO_ID_TYPE_SECURE_ID) ZV_LOG_D("add record SecureID");

    zv_storage_free_current(ctx);
    hr = zv_db_alloc(ctx->CurrentRecordData, stored + payload);  // sizes checked when the element was read
    if (hr == S_OK) {
        zv_db_range_lock lock(f);
        hr = lock.status();
        if (hr == S_OK) hr = _ReadRecordData(f, e->DataOffset, ctx->CurrentRecordData.data(), stored + payload);
    }
    if (hr == S_OK) hr = _DecryptTemplate(ctx->CurrentRecordData.data(), tmpl, &ctx->CurrentTemplate);
    if (hr != S_OK) {
        zv_storage_free_current(ctx);
        return hr;
    }
    out->Identity = identity;
    out->SubFactor = head[kZvRecSubFactor];
    out->IndexElementCount = zv_db_get64(head + kZvRecIndexCount);
    out->IndexVector = out->IndexElementCount ? reinterpret_cast<uint32_t*>(head + kZvDbRecordHeaderSize) : nullptr;
    out->TemplateBlob = ctx->CurrentTemplate.data();
    out->TemplateBlobSize = tmpl;
    out->PayloadBlob = payload ? ctx->CurrentRecordData.data() + stored : nullptr;
    out->PayloadBlobSize = payload;
    ZV_LOG_D("type: %u, subfactor: %u, IndexElementCount: %llu", identity->Type, out->SubFactor,
             static_cast<ull>(out->IndexElementCount));
    ZV_LOG_D("payloadsize: %llu, templatesize: %llu", static_cast<ull>(payload), static_cast<ull>(tmpl));
    return S_OK;
}
