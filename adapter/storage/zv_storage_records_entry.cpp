// Storage adapter entries for records: add, delete, the queries and the walk
// over the result set.
#include "zv_db_lock.h"
#include "zv_db_records.h"
#include "zv_storage_entry.h"

namespace {

using ull = unsigned long long;

// Identities a query or a delete may name: the wildcard (with its constant),
// a GUID, a SID or a secure ID, and any finger but 0.
bool query_identity_ok(const WINBIO_IDENTITY* id, WINBIO_BIOMETRIC_SUBTYPE sub) {
    // A subfactor of WINBIO_SUBTYPE_NO_INFORMATION is refused before the identity is examined;
    // WINBIO_SUBTYPE_ANY passes.
    if (sub == WINBIO_SUBTYPE_NO_INFORMATION) return false;
    switch (id->Type) {
        case WINBIO_ID_TYPE_WILDCARD:
            // The wildcard type alone is not enough: the value must also equal
            // WINBIO_IDENTITY_WILDCARD.
            return id->Value.Wildcard == WINBIO_IDENTITY_WILDCARD;
        case WINBIO_ID_TYPE_GUID:
        case WINBIO_ID_TYPE_SID:
        case WINBIO_ID_TYPE_SECURE_ID:
            return true;
        default:
            return false;
    }
}

// r->Identity must be non-null, which StorageAdapterAddRecord checks first. Unlike a query, a new
// record must name a concrete identity and a single finger, so wildcard types and
// WINBIO_SUBTYPE_ANY are refused.
HRESULT check_new_record(const WINIBIO_STORAGE_CONTEXT* ctx, const WINBIO_STORAGE_RECORD* r) {
    const uint32_t type = r->Identity->Type;
    if ((type != WINBIO_ID_TYPE_GUID && type != WINBIO_ID_TYPE_SID && type != WINBIO_ID_TYPE_SECURE_ID) ||
        r->SubFactor == WINBIO_SUBTYPE_NO_INFORMATION || r->SubFactor == WINBIO_SUBTYPE_ANY ||
        r->TemplateBlobSize == 0 || !r->TemplateBlob)
        return E_INVALIDARG;
    // A template shorter than the library's minimum could never be removed from the MCU.
    if (r->TemplateBlobSize < kZvDbMinTemplate) return E_INVALIDARG;
    // A payload is optional: size 0 with a null pointer passes, but a nonzero size without a
    // pointer does not.
    if (r->PayloadBlobSize && !r->PayloadBlob) return E_POINTER;
    // The length is compared before the pointer. A record with 1 element against a database of 2
    // therefore gets WINBIO_E_DATABASE_BAD_INDEX_VECTOR even if IndexVector is null.
    if (r->IndexElementCount != ctx->IndexElementCount) return WINBIO_E_DATABASE_BAD_INDEX_VECTOR;
    if (r->IndexElementCount && !r->IndexVector) return E_POINTER;
    return S_OK;
}

}  // namespace

HRESULT StorageAdapterAddRecord(PWINBIO_PIPELINE Pipeline, WINBIO_STORAGE_RECORD* RecordContents) {
    zv_storage_trace t(__func__);
    WINIBIO_STORAGE_CONTEXT* ctx = nullptr;
    // The context and open database are checked before RecordContents, so a null record on a
    // closed database reports WINBIO_E_INVALID_DEVICE_STATE rather than E_POINTER.
    HRESULT hr = zv_storage_ready(Pipeline, true, &ctx);
    if (hr != S_OK) return t(hr);
    if (!RecordContents || !RecordContents->Identity) return t(E_POINTER);
    ZV_LOG_I("type: %u, subfactor: %u, IndexElementCount: %llu", RecordContents->Identity->Type,
             RecordContents->SubFactor, static_cast<ull>(RecordContents->IndexElementCount));
    ZV_LOG_I("payloadsize: %llu, templatesize: %llu", static_cast<ull>(RecordContents->PayloadBlobSize),
             static_cast<ull>(RecordContents->TemplateBlobSize));
    if ((hr = check_new_record(ctx, RecordContents)) != S_OK) return t(hr);
    zvp_file* f = zv_storage_file(Pipeline);
    // The handle is passed by address so the call can replace it. It is written back whatever hr
    // is, so the pipeline always holds the handle the call left behind.
    hr = zv_db_add_record(ctx, &f, RecordContents);
    Pipeline->StorageHandle = f;
    return t(hr);
}

HRESULT StorageAdapterDeleteRecord(PWINBIO_PIPELINE Pipeline, WINBIO_IDENTITY* Identity,
                                   WINBIO_BIOMETRIC_SUBTYPE SubFactor) {
    zv_storage_trace t(__func__);
    if (!Pipeline || !Identity) return t(E_POINTER);
    WINIBIO_STORAGE_CONTEXT* ctx = nullptr;
    HRESULT hr = zv_storage_ready(Pipeline, true, &ctx);
    if (hr != S_OK) return t(hr);
    if (!query_identity_ok(Identity, SubFactor)) return t(E_INVALIDARG);
    ZV_LOG_I("deleterecord: type: %u, Subfactor: %u", Identity->Type, SubFactor);
    zvp_file* f = zv_storage_file(Pipeline);
    // The sensor handle is passed on because a delete also removes the template on the MCU. A
    // refused removal there ends the delete with WINBIO_E_INVALID_DEVICE_STATE.
    hr = zv_db_delete_record(ctx, &f, Pipeline->SensorHandle, Identity, SubFactor);
    Pipeline->StorageHandle = f;
    return t(hr);
}

HRESULT StorageAdapterQueryBySubject(PWINBIO_PIPELINE Pipeline, WINBIO_IDENTITY* Identity,
                                     WINBIO_BIOMETRIC_SUBTYPE SubFactor) {
    zv_storage_trace t(__func__);
    if (!Pipeline || !Identity) return t(E_POINTER);
    WINIBIO_STORAGE_CONTEXT* ctx = nullptr;
    HRESULT hr = zv_storage_ready(Pipeline, true, &ctx);
    if (hr != S_OK) return t(hr);
    if (!query_identity_ok(Identity, SubFactor)) return t(E_INVALIDARG);
    zvp_file* f = zv_storage_file(Pipeline);
    // The lock is taken on the database path and may hand back a new handle, so the handle is
    // stored before the lock's status is checked. Because it is declared after t, the lock is
    // released before the leave line is logged.
    zv_db_range_lock lock(ctx->DatabasePath, &f, &ctx->Image);
    Pipeline->StorageHandle = f;
    if ((hr = lock.status()) != S_OK) return t(hr);
    ZV_LOG_I("type = %u, subfactor = %u", Identity->Type, SubFactor);
    uint64_t found = 0;
    // Matches are added to ctx->ResultSet without clearing it first; callers clear it through
    // ClearContext between unrelated queries.
    hr = _FindAllMatchingRecords(ctx, Identity, SubFactor, true, &found);
    // A search that succeeds but finds nothing is reported as WINBIO_E_DATABASE_NO_RESULTS.
    if (hr == S_OK && found == 0) {
        ZV_LOG_I("not find match subFactor and Identity");
        hr = WINBIO_E_DATABASE_NO_RESULTS;
    }
    return t(hr);
}

HRESULT StorageAdapterQueryByContent(PWINBIO_PIPELINE Pipeline, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                     uint32_t* IndexVector, size_t IndexElementCount) {
    zv_storage_trace t(__func__);
    WINIBIO_STORAGE_CONTEXT* ctx = nullptr;
    HRESULT hr = zv_storage_ready(Pipeline, true, &ctx);
    if (hr != S_OK) return t(hr);
    if (SubFactor == WINBIO_SUBTYPE_NO_INFORMATION) return t(E_INVALIDARG);
    // For example, against a database of 2 elements, a count of 1 fails on length before the
    // pointer is examined. A count of 0 with a null vector passes only when the database also has
    // 0 elements.
    if (IndexElementCount != ctx->IndexElementCount) return t(WINBIO_E_DATABASE_BAD_INDEX_VECTOR);
    if (IndexElementCount && !IndexVector) return t(E_POINTER);
    zvp_file* f = zv_storage_file(Pipeline);
    hr = zv_db_query_by_content(ctx, &f, SubFactor, IndexVector, IndexElementCount);
    Pipeline->StorageHandle = f;
    return t(hr);
}

HRESULT StorageAdapterGetRecordCount(PWINBIO_PIPELINE Pipeline, size_t* RecordCount) {
    zv_storage_trace t(__func__);
    if (!Pipeline || !RecordCount) return t(E_POINTER);
    WINIBIO_STORAGE_CONTEXT* ctx = nullptr;
    HRESULT hr = zv_storage_ready(Pipeline, true, &ctx);
    if (hr != S_OK) return t(hr);
    uint64_t count = 0;
    hr = _ResultSetGetCount(&ctx->ResultSet, &count);
    *RecordCount = count;
    return t(hr);
}

HRESULT StorageAdapterFirstRecord(PWINBIO_PIPELINE Pipeline) {
    zv_storage_trace t(__func__);
    WINIBIO_STORAGE_CONTEXT* ctx = nullptr;
    HRESULT hr = zv_storage_ready(Pipeline, true, &ctx);
    if (hr != S_OK) return t(hr);
    ZV_LOG_I("ResultSet records: %llu", static_cast<ull>(ctx->ResultSet.RecordCount));
    return t(zv_result_set_first(&ctx->ResultSet));
}

HRESULT StorageAdapterNextRecord(PWINBIO_PIPELINE Pipeline) {
    zv_storage_trace t(__func__);
    WINIBIO_STORAGE_CONTEXT* ctx = nullptr;
    HRESULT hr = zv_storage_ready(Pipeline, true, &ctx);
    if (hr != S_OK) return t(hr);
    return t(zv_result_set_next(&ctx->ResultSet));
}

HRESULT StorageAdapterGetCurrentRecord(PWINBIO_PIPELINE Pipeline, WINBIO_STORAGE_RECORD* RecordContents) {
    zv_storage_trace t(__func__);
    if (!Pipeline || !RecordContents) return t(E_POINTER);
    WINIBIO_STORAGE_CONTEXT* ctx = nullptr;
    HRESULT hr = zv_storage_ready(Pipeline, true, &ctx);
    if (hr != S_OK) return t(hr);
    // An empty result set is refused here, before zv_db_get_current is reached.
    if (ctx->ResultSet.RecordCount == 0) return t(WINBIO_E_DATABASE_NO_RESULTS);
    return t(zv_db_get_current(ctx, RecordContents));
}
