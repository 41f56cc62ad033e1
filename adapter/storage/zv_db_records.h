// The record operations of an open database: matching, finding, adding,
// deleting (with the MCU's template), query by content and the current
// record. Queries read the storage context's verified image; operations that
// reach the file take the byte-range lock for themselves (zv_db_lock.h),
// which may put the file the path names now in place of the unit's handle,
// so they take the handle by address. Changes replace the file.
#pragma once
#include <cstdint>
#include <functional>

#include "zv_db_file.h"
#include "zv_db_image.h"
#include "zv_storage_context.h"

HRESULT _MatchIdentity(const WINBIO_IDENTITY* query, WINBIO_BIOMETRIC_SUBTYPE query_sub, const WINBIO_IDENTITY* record,
                       WINBIO_BIOMETRIC_SUBTYPE record_sub, bool* match);
HRESULT _MatchIndexVector(WINBIO_BIOMETRIC_SUBTYPE query_sub, const uint32_t* query_vector, uint64_t query_count,
                          WINBIO_BIOMETRIC_SUBTYPE record_sub, const uint8_t* record_vector, uint64_t record_count,
                          bool* match);
// Visits the live records of the image that _MatchIdentity matches, in file
// order, by their numbers in image.records: the records of one identity
// through the index, every record for the wildcard. visit returns S_OK to go
// on, or an error that ends the walk and is returned.
HRESULT zv_db_find_matches(const zv_db_image& image, const WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE sub,
                           const std::function<HRESULT(uint32_t n)>& visit);
// Counts the live records of the context's image matching identity and
// sub-factor; with add_to_result appends each to the result set. The count
// so far comes back with an error.
HRESULT _FindAllMatchingRecords(WINIBIO_STORAGE_CONTEXT* ctx, const WINBIO_IDENTITY* identity,
                                WINBIO_BIOMETRIC_SUBTYPE sub, bool add_to_result, uint64_t* count);

// Arguments are checked by the entry point.
HRESULT zv_db_add_record(WINIBIO_STORAGE_CONTEXT* ctx, zvp_file** handle, const WINBIO_STORAGE_RECORD* record);
HRESULT zv_db_delete_record(WINIBIO_STORAGE_CONTEXT* ctx, zvp_file** handle, HANDLE sensor,
                            const WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE sub);
HRESULT zv_db_query_by_content(WINIBIO_STORAGE_CONTEXT* ctx, zvp_file** handle, WINBIO_BIOMETRIC_SUBTYPE sub,
                               const uint32_t* vector, uint64_t count);
// Fills out from the current element, read from the image it was found in.
HRESULT zv_db_get_current(WINIBIO_STORAGE_CONTEXT* ctx, WINBIO_STORAGE_RECORD* out);
