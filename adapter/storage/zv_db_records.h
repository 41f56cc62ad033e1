// The record operations of an open database: matching, finding, adding,
// deleting (with the MCU's template), query by content and the current
// record. Each takes the byte-range lock for itself. Operations that change
// the file replace it (zv_db_commit.h), so they take the handle by address.
#pragma once
#include <cstdint>

#include "zv_db_file.h"
#include "zv_storage_context.h"

HRESULT _MatchIdentity(const WINBIO_IDENTITY* query, WINBIO_BIOMETRIC_SUBTYPE query_sub, const WINBIO_IDENTITY* record,
                       WINBIO_BIOMETRIC_SUBTYPE record_sub, bool* match);
HRESULT _MatchIndexVector(WINBIO_BIOMETRIC_SUBTYPE query_sub, const uint32_t* query_vector, uint64_t query_count,
                          WINBIO_BIOMETRIC_SUBTYPE record_sub, const uint8_t* record_vector, uint64_t record_count,
                          bool* match);
// Counts the live records matching identity and sub-factor; with add_to_result
// appends each to the result set. The count so far comes back with an error.
HRESULT _FindAllMatchingRecords(WINIBIO_STORAGE_CONTEXT* ctx, zvp_file* f, const WINBIO_IDENTITY* identity,
                                WINBIO_BIOMETRIC_SUBTYPE sub, bool add_to_result, uint64_t* count);

// Arguments are checked by the entry point.
HRESULT zv_db_add_record(WINIBIO_STORAGE_CONTEXT* ctx, zvp_file** handle, const WINBIO_STORAGE_RECORD* record);
HRESULT zv_db_delete_record(WINIBIO_STORAGE_CONTEXT* ctx, zvp_file** handle, HANDLE sensor,
                            const WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE sub);
HRESULT zv_db_query_by_content(WINIBIO_STORAGE_CONTEXT* ctx, zvp_file* f, WINBIO_BIOMETRIC_SUBTYPE sub,
                               const uint32_t* vector, uint64_t count);
HRESULT zv_db_get_current(WINIBIO_STORAGE_CONTEXT* ctx, zvp_file* f, WINBIO_STORAGE_RECORD* out);
