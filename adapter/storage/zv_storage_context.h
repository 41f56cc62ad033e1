// The storage context of one biometric unit pipeline, and its result set:
// the records found by the queries since the last clear.
#pragma once
#include <cstdint>
#include <vector>

#include "zv_db_buffer.h"
#include "zv_db_image.h"
#include "zv_storage_mcu.h"
#include "zvp_winbio.h"

constexpr uint32_t kZvDbPathMax = 260;
// Places reported by get-database-size; the result set itself grows as needed.
constexpr uint64_t kZvResultSetSlots = 100;

// A record found by a query, in the image it was found in: get-current reads
// it from there, so a result set lists the database as it was at its query.
struct ZV_RESULT_ELEMENT {
    uint8_t Flags;             // first byte of the record's flags
    const zv_db_image* Image;  // kept alive by the result set's Images
    uint64_t RecordOffset;     // file offset of the record header
    uint64_t DataOffset;       // file offset of the stored template
    const uint8_t* Header() const { return Image->at(RecordOffset); }
};

struct ZV_RESULT_SET {
    uint64_t RecordCount;
    uint64_t CurrentRecordIndex;
    uint64_t FirstIndex;
    uint64_t Visited;
    std::vector<ZV_RESULT_ELEMENT> Elements;
    std::vector<zv_db_image_ptr> Images;  // every image an element points into
};

struct WINIBIO_STORAGE_CONTEXT {
    WINBIO_UUID DatabaseId;
    ZV_RESULT_SET ResultSet;
    zv_db_buffer CurrentRecordData;  // stored template, then payload
    zv_db_buffer CurrentTemplate;    // the copy handed to the framework
    zv_db_buffer CurrentHeader;      // aligned copy of the record header and index vector handed out
    uint64_t IndexElementCount;
    WINBIO_UUID DataFormat;
    char16_t DatabasePath[kZvDbPathMax + 1];
    WINBIO_VERSION Version;
    zv_storage_mcu_ops Mcu;
    // The verified image of the open database file (the storage handle's):
    // every query is served from it and every change built from it.
    zv_db_image_ptr Image;
};

void _ResultSetInitialize(ZV_RESULT_SET* rs);
// Appends the record at record_offset of image.
HRESULT _ResultSetAddElement(ZV_RESULT_SET* rs, const zv_db_image_ptr& image, uint64_t record_offset);
void _ResultSetClearContents(ZV_RESULT_SET* rs);
void _ResultSetCleanup(ZV_RESULT_SET* rs);
HRESULT _ResultSetGetCount(const ZV_RESULT_SET* rs, uint64_t* count);
HRESULT _ResultSetGetCurrent(ZV_RESULT_SET* rs, ZV_RESULT_ELEMENT** element);
// The walk: first-record keeps the current element and starts counting from
// it; next-record visits every other element once, in ascending order.
HRESULT zv_result_set_first(ZV_RESULT_SET* rs);
HRESULT zv_result_set_next(ZV_RESULT_SET* rs);

// Frees the current record data, template and header (all wiped).
void zv_storage_free_current(WINIBIO_STORAGE_CONTEXT* ctx);
