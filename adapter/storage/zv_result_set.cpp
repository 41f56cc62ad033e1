// The result set of the storage context and its walk.
#include <new>

#include "zv_log.h"
#include "zv_storage_context.h"

// Counters go back to zero. The vectors are emptied but keep their capacity.
void _ResultSetInitialize(ZV_RESULT_SET* rs) {
    rs->RecordCount = rs->CurrentRecordIndex = rs->FirstIndex = rs->Visited = 0;
    rs->Elements.clear();
    rs->Images.clear();
}

HRESULT _ResultSetAddElement(ZV_RESULT_SET* rs, const zv_db_image_ptr& image, uint64_t record_offset) {
    if (!rs || !image) return E_POINTER;
    const uint8_t* head = image->at(record_offset);
    try {
        // An image is appended only when it differs from the last one, so consecutive records from
        // one image share a single reference. Elements keep raw pointers into it, which stay valid
        // while Images holds it.
        if (rs->Images.empty() || rs->Images.back() != image) rs->Images.push_back(image);
        rs->Elements.push_back(
            ZV_RESULT_ELEMENT{head[kZvRecFlags], image.get(), record_offset, record_offset + image->head_size()});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // RecordCount always mirrors Elements.size() after an add.
    rs->RecordCount = rs->Elements.size();
    return S_OK;
}

void _ResultSetClearContents(ZV_RESULT_SET* rs) {
    rs->Elements.clear();
    rs->Images.clear();  // an image no one else holds is wiped as it goes
    rs->RecordCount = rs->CurrentRecordIndex = rs->FirstIndex = rs->Visited = 0;
}

void _ResultSetCleanup(ZV_RESULT_SET* rs) {
    _ResultSetClearContents(rs);
    // Unlike a clear, this also gives back the vectors' capacity; Detach uses it before deleting
    // the context.
    rs->Elements.shrink_to_fit();
    rs->Images.shrink_to_fit();
}

HRESULT _ResultSetGetCount(const ZV_RESULT_SET* rs, uint64_t* count) {
    *count = rs->RecordCount;
    // The count is written even when it is zero, so a caller sees 0 together with
    // WINBIO_E_DATABASE_NO_RESULTS.
    return rs->RecordCount ? S_OK : WINBIO_E_DATABASE_NO_RESULTS;
}

HRESULT _ResultSetGetCurrent(ZV_RESULT_SET* rs, ZV_RESULT_ELEMENT** element) {
    ZV_LOG_D("RecordCount = %llu, CurrentRecordIndex = %llu", static_cast<unsigned long long>(rs->RecordCount),
             static_cast<unsigned long long>(rs->CurrentRecordIndex));
    if (rs->CurrentRecordIndex >= rs->RecordCount) return WINBIO_E_DATABASE_NO_RESULTS;
    *element = &rs->Elements[rs->CurrentRecordIndex];
    return S_OK;
}

HRESULT zv_result_set_first(ZV_RESULT_SET* rs) {
    if (rs->RecordCount == 0) return WINBIO_E_DATABASE_NO_RESULTS;
    // The walk starts from whatever element is current, not from index 0, and counts it as
    // visited.
    rs->FirstIndex = rs->CurrentRecordIndex;
    rs->Visited = 1;
    return S_OK;
}

HRESULT zv_result_set_next(ZV_RESULT_SET* rs) {
    if (rs->RecordCount == 0) return WINBIO_E_DATABASE_NO_RESULTS;
    if (rs->Visited >= rs->RecordCount) return WINBIO_E_DATABASE_NO_MORE_RECORDS;
    if (rs->Visited == 1) {
        // Trace with 4 records and FirstIndex 2: the next calls land on 0, 1, then 3 (skipping 2).
        // After that, Visited is 4 and the walk ends with NO_MORE_RECORDS. With FirstIndex 0 they
        // land on 1, 2, 3.
        rs->CurrentRecordIndex = rs->FirstIndex == 0 ? 1 : 0;
    } else {
        rs->CurrentRecordIndex += 1;
        if (rs->CurrentRecordIndex == rs->FirstIndex) rs->CurrentRecordIndex += 1;
    }
    rs->Visited += 1;
    return S_OK;
}

void zv_storage_free_current(WINIBIO_STORAGE_CONTEXT* ctx) {
    // Swapping with an empty buffer releases the storage itself, which a clear would keep.
    zv_db_buffer().swap(ctx->CurrentRecordData);
    zv_db_buffer().swap(ctx->CurrentTemplate);
    zv_db_buffer().swap(ctx->CurrentHeader);
}
