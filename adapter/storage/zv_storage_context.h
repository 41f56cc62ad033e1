// The storage context of one biometric unit pipeline, and its result set:
// the records found by the queries since the last clear.
#pragma once
#include <cstdint>
#include <vector>

#include "zv_db_buffer.h"
#include "zv_storage_mcu.h"
#include "zvp_winbio.h"

constexpr uint32_t kZvDbPathMax = 260;
// Places reported by get-database-size; the result set itself grows as needed.
constexpr uint64_t kZvResultSetSlots = 100;

struct ZV_RESULT_ELEMENT {
    uint8_t Flags;        // first byte of the record's flags
    zv_db_buffer Header;  // record header and index vector, as read
    uint64_t DataOffset;  // file offset of the stored template
};

struct ZV_RESULT_SET {
    uint64_t RecordCount;
    uint64_t CurrentRecordIndex;
    uint64_t FirstIndex;
    uint64_t Visited;
    std::vector<ZV_RESULT_ELEMENT> Elements;
};

struct WINIBIO_STORAGE_CONTEXT {
    WINBIO_UUID DatabaseId;
    ZV_RESULT_SET ResultSet;
    zv_db_buffer CurrentRecordData;  // stored template, then payload
    zv_db_buffer CurrentTemplate;    // the copy handed to the framework
    uint64_t IndexElementCount;
    WINBIO_UUID DataFormat;
    char16_t DatabasePath[kZvDbPathMax + 1];
    WINBIO_VERSION Version;
    zv_storage_mcu_ops Mcu;
};

void _ResultSetInitialize(ZV_RESULT_SET* rs);
// Takes over the header buffer.
HRESULT _ResultSetAddElement(ZV_RESULT_SET* rs, uint8_t flags, zv_db_buffer&& header, uint64_t data_offset);
void _ResultSetClearContents(ZV_RESULT_SET* rs);
void _ResultSetCleanup(ZV_RESULT_SET* rs);
HRESULT _ResultSetGetCount(const ZV_RESULT_SET* rs, uint64_t* count);
HRESULT _ResultSetGetCurrent(ZV_RESULT_SET* rs, ZV_RESULT_ELEMENT** element);
// The walk: first-record keeps the current element and starts counting from
// it; next-record visits every other element once, in ascending order.
HRESULT zv_result_set_first(ZV_RESULT_SET* rs);
HRESULT zv_result_set_next(ZV_RESULT_SET* rs);

// Frees the current record data and template (both wiped).
void zv_storage_free_current(WINIBIO_STORAGE_CONTEXT* ctx);
