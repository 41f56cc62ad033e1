// Delete record: each matching live record's template is removed on the MCU
// first, and only then is the record flagged deleted. All flags of one call
// land in the file together, in one replacement, even when a later removal
// stops the walk, so the file always matches the MCU removals it records.
// The records are found in, and the new file built from, the verified image
// of the file the path names while the lock is held (zv_db_lock.h), so a
// delete never brings back a record another handle deleted, nor drops one it
// added. A second handle meanwhile fails at once on the lock. A process that
// dies between a removal on the MCU and the commit leaves those records live
// in the file while their templates are gone; the file never records a
// removal the MCU did not make.
#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <vector>

#include "zv_db_lock.h"
#include "zv_db_records.h"
#include "zv_log.h"
#include "zv_mcu_tag.h"
#include "zv_pending_mark.h"

namespace {

using ull = unsigned long long;

// Copies a record's stored template and payload into the current buffers and
// makes the template copy.
HRESULT load_current(WINIBIO_STORAGE_CONTEXT* ctx, const zv_db_image& image, uint64_t offset) {
    zv_storage_free_current(ctx);
    const uint8_t* head = image.at(offset);
    const uint64_t stored = zv_db_get64(head + kZvRecStoredSize);
    const uint64_t payload = zv_db_get64(head + kZvRecPayloadSize);
    HRESULT hr = zv_db_alloc(ctx->CurrentRecordData, stored + payload);  // both bounded by the record's size
    if (hr == S_OK) std::memcpy(ctx->CurrentRecordData.data(), image.at(offset + image.head_size()), stored + payload);
    if (hr == S_OK)
        hr = _DecryptTemplate(ctx->CurrentRecordData.data(), zv_db_get64(head + kZvRecTemplateSize),
                              &ctx->CurrentTemplate);
    return hr;
}

struct delete_walk {
    std::vector<uint64_t> flagged;  // file offsets of the records removed on the MCU
};

}  // namespace

HRESULT zv_db_delete_record(WINIBIO_STORAGE_CONTEXT* ctx, zvp_file** handle, HANDLE sensor,
                            const WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE sub) {
    if (!ctx || !handle || !*handle || !identity) return E_POINTER;
    zv_pending_delete_hook pending(ctx);  // the mark names each removal until the flags are in the file
    zv_db_range_lock lock(ctx->DatabasePath, handle, &ctx->Image);
    if (lock.status() != S_OK) return lock.status();
    const zv_db_image_ptr image = ctx->Image;
    const ZV_DB_FILE_HEADER& h = image->header;
    if (h.TotalRecordCount == h.DeletedRecordCount) {
        ZV_LOG_I("no records or records had deleted");
        return WINBIO_E_DATABASE_NO_SUCH_RECORD;
    }
    ZV_LOG_I("total records: %llu, delete records: %llu", static_cast<ull>(h.TotalRecordCount),
             static_cast<ull>(h.DeletedRecordCount));

    delete_walk w;
    HRESULT walk = zv_db_find_matches(*image, identity, sub, [&](uint32_t n) -> HRESULT {
        const uint64_t offset = image->records[n];
        const uint8_t* head = image->at(offset);
        WINBIO_IDENTITY rid;
        zv_db_record_identity(head, &rid);
        HRESULT r = load_current(ctx, *image, offset);
        // The template's name on the MCU is this record's own (its stored
        // identifier, or in the enhanced library its identity and finger),
        // never the identity the caller passed: a wildcard or a second
        // finger of the same identity would name another template.
        uint8_t tag[ZV_MCU_TAG_LEN] = {};
        const bool named = r == S_OK && zv_mcu_tag_of_record(rid, head[kZvRecSubFactor], ctx->CurrentTemplate.data(),
                                                             ctx->CurrentTemplate.size(), tag);
        const uint64_t tag_len = named ? sizeof(tag) : 0;
        if (r == S_OK) r = pending.before_removal(rid, head[kZvRecSubFactor], tag, tag_len);
        int32_t mcu_answer = 0;
        if (r == S_OK) r = SyncFingerData(ctx->Mcu, sensor, tag, tag_len, &mcu_answer);
        // The reader answered a refusal: it still holds the template, as the
        // record says, so nothing is left for the next start to finish.
        if (r != S_OK && mcu_answer > 0) pending.refused();
        if (r != S_OK) return r;
        try {
            w.flagged.push_back(offset);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        pending.flagged();
        return S_OK;
    });

    HRESULT hr = S_OK;
    if (!w.flagged.empty()) {
        zv_db_image_ptr next;
        hr = zv_db_image_flag(*image, w.flagged, &next);
        if (hr == S_OK)
            hr = lock.commit(next, {WINBIO_E_DATABASE_CORRUPTED, WINBIO_E_DATABASE_CORRUPTED,
                                    WINBIO_E_DATABASE_CORRUPTED, WINBIO_E_DATABASE_CORRUPTED});
        else
            hr = WINBIO_E_DATABASE_CORRUPTED;
        pending.committed(hr);
    }
    zv_storage_free_current(ctx);
    if (walk != S_OK) return walk;  // the first failure is the one reported
    if (hr != S_OK) return hr;
    return w.flagged.empty() ? WINBIO_E_DATABASE_NO_SUCH_RECORD : S_OK;
}
