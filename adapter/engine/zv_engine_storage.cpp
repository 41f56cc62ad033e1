/*
 * Gives the engine short calls into the storage adapter attached to its pipeline, each looking up
 * the pipeline's storage interface and forwarding to one entry. A caller runs a query, which first
 * clears the adapter's result set, then counts the records, moves to the first one and walks them
 * with current and next. zv_storage_query_all_for_match folds an empty or uncountable result set
 * into WINBIO_E_UNKNOWN_ID for matching. zv_storage_delete_each uses the same walk to delete
 * records. zv_template_matches compares one fetched record against an answer from the MCU.
 */
#include "zv_engine_storage.h"

#include <openssl/crypto.h>

#include <cstring>

#include "zv_enhanced.h"
#include "zv_log.h"
#include "zv_mcu_tag.h"

namespace {
// The StorageInterface pointer is dereferenced without a check, so each function here needs a
// pipeline whose storage adapter is attached.
WINBIO_STORAGE_INTERFACE& storage(PWINBIO_PIPELINE pipeline) { return *pipeline->StorageInterface; }
}  // namespace

void zv_storage_clear(PWINBIO_PIPELINE pipeline) { storage(pipeline).ClearContext(pipeline); }

// Each query starts from an empty result set: one left by an earlier
// operation would otherwise be walked first.
HRESULT zv_storage_query_all(PWINBIO_PIPELINE pipeline) {
    storage(pipeline).ClearContext(pipeline);
    return storage(pipeline).QueryByContent(pipeline, WINBIO_SUBTYPE_ANY, nullptr, 0);
}

// The count is zeroed first, so each early return leaves 0 in it; callers can test the count as
// well as the result.
HRESULT zv_storage_query_all_for_match(PWINBIO_PIPELINE pipeline, bool warn_when_none, size_t* count) {
    *count = 0;
    HRESULT hr = zv_storage_query_all(pipeline);
    if (hr == WINBIO_E_DATABASE_NO_RESULTS) {
        if (warn_when_none)
            ZV_LOG_W("No records in the database.");
        else
            ZV_LOG_I("No records in the database.");
        return WINBIO_E_UNKNOWN_ID;
    }
    if (FAILED(hr)) {
        ZV_LOG_E("QueryByContent(..) = '%x' failed", static_cast<unsigned>(hr));
        return hr;
    }
    // A failed count is treated like an empty database, so a caller never goes on to walk a result
    // set of unknown size.
    if (hr = zv_storage_count(pipeline, count); FAILED(hr) || *count == 0) {
        ZV_LOG_I("No records in the database.");
        return WINBIO_E_UNKNOWN_ID;
    }
    return S_OK;
}

HRESULT zv_storage_query_subject(PWINBIO_PIPELINE pipeline, WINBIO_IDENTITY* identity,
                                 WINBIO_BIOMETRIC_SUBTYPE subfactor) {
    storage(pipeline).ClearContext(pipeline);
    return storage(pipeline).QueryBySubject(pipeline, identity, subfactor);
}

HRESULT zv_storage_count(PWINBIO_PIPELINE pipeline, size_t* count) {
    *count = 0;
    return storage(pipeline).GetRecordCount(pipeline, count);
}

HRESULT zv_storage_first(PWINBIO_PIPELINE pipeline) { return storage(pipeline).FirstRecord(pipeline); }
HRESULT zv_storage_next(PWINBIO_PIPELINE pipeline) { return storage(pipeline).NextRecord(pipeline); }

HRESULT zv_storage_current(PWINBIO_PIPELINE pipeline, WINBIO_STORAGE_RECORD* record) {
    // Zeroing leaves the fields the adapter does not fill null or zero, and zv_template_matches
    // refuses a record whose Identity or TemplateBlob is null.
    std::memset(record, 0, sizeof(*record));
    return storage(pipeline).GetCurrentRecord(pipeline, record);
}

HRESULT zv_storage_add(PWINBIO_PIPELINE pipeline, WINBIO_STORAGE_RECORD* record) {
    return storage(pipeline).AddRecord(pipeline, record);
}

void zv_storage_delete_each(PWINBIO_PIPELINE pipeline, size_t count) {
    HRESULT hr = zv_storage_first(pipeline);
    if (FAILED(hr)) {
        ZV_LOG_E("FirstRecord(..) = '%x' failed", static_cast<unsigned>(hr));
        return;
    }
    // Runs from 1 to count inclusive, so at most count records are deleted: with count 3, the
    // first, second and third record reached by FirstRecord and NextRecord.
    for (size_t visited = 1; visited <= count; ++visited) {
        WINBIO_STORAGE_RECORD record;
        hr = zv_storage_current(pipeline, &record);
        if (FAILED(hr)) {
            ZV_LOG_E("GetCurrentRecord(..) = '%x' failed", static_cast<unsigned>(hr));
            return;
        }
        // The record points into the result set, which the deletion may
        // change: keep its identity.
        WINBIO_IDENTITY identity = *record.Identity;
        ZV_LOG_I("Delete record type:%u subFactor:%x", identity.Type, record.SubFactor);
        hr = storage(pipeline).DeleteRecord(pipeline, &identity, record.SubFactor);
        if (FAILED(hr)) {
            ZV_LOG_E("DeleteRecord(..) = '%x' failed", static_cast<unsigned>(hr));
            return;
        }
        // A failed NextRecord, for instance past the last record, ends the walk without a log
        // entry.
        if (FAILED(zv_storage_next(pipeline))) return;
    }
}

bool zv_template_matches(const WINBIO_STORAGE_RECORD& record, const uint8_t* answer, size_t answer_len) {
    // In the enhanced build the tag computed from the record's identity and sub-factor is compared
    // with the answer's first ZV_MCU_TAG_LEN bytes using CRYPTO_memcmp, whose time does not depend
    // on where the bytes differ. A missing identity, a short answer or a failed tag computation
    // gives no match.
    if constexpr (kZvEss) {
        uint8_t tag[ZV_MCU_TAG_LEN];
        if (!record.Identity || answer_len < sizeof(tag) || !zv_mcu_finger_tag(*record.Identity, record.SubFactor, tag))
            return false;
        return CRYPTO_memcmp(tag, answer, sizeof(tag)) == 0;
    }
    // The blob is compared over its own length, so a longer answer matches on its prefix: a
    // 16-byte blob against a 32-byte answer compares only the first 16 bytes.
    if (!record.TemplateBlob || record.TemplateBlobSize == 0 || record.TemplateBlobSize > answer_len) return false;
    return std::memcmp(record.TemplateBlob, answer, record.TemplateBlobSize) == 0;
}
