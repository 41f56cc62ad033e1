// The engine's calls into the storage adapter of its pipeline: the query and
// result-set steps the engine repeats, each returning the storage's result.
#pragma once
#include <cstddef>

#include "zvp_winbio_engine.h"

void zv_storage_clear(PWINBIO_PIPELINE pipeline);
// Every record, any sub-factor, no index vector.
HRESULT zv_storage_query_all(PWINBIO_PIPELINE pipeline);
// Every record as the result set of a match, and how many: WINBIO_E_UNKNOWN_ID
// when the database holds none ("No records in the database.", a warning when
// warn_when_none and the query found nothing), the query's failure as it is.
HRESULT zv_storage_query_all_for_match(PWINBIO_PIPELINE pipeline, bool warn_when_none, size_t* count);
HRESULT zv_storage_query_subject(PWINBIO_PIPELINE pipeline, WINBIO_IDENTITY* identity,
                                 WINBIO_BIOMETRIC_SUBTYPE subfactor);
HRESULT zv_storage_count(PWINBIO_PIPELINE pipeline, size_t* count);
HRESULT zv_storage_first(PWINBIO_PIPELINE pipeline);
HRESULT zv_storage_next(PWINBIO_PIPELINE pipeline);
HRESULT zv_storage_current(PWINBIO_PIPELINE pipeline, WINBIO_STORAGE_RECORD* record);
HRESULT zv_storage_add(PWINBIO_PIPELINE pipeline, WINBIO_STORAGE_RECORD* record);

// Deletes the records of the current result set (count of them, from the
// first), each through the storage adapter, which also removes its template
// from the MCU. Stops at the first failure.
void zv_storage_delete_each(PWINBIO_PIPELINE pipeline, size_t count);

// Whether the record's template is the one the MCU's answer names: the
// template blob compared over its own size, which must be non-zero and fit in
// the answer; in the enhanced library the tag of the record's identity and
// finger (zv_mcu_tag.h) against the answer's first 32 bytes.
bool zv_template_matches(const WINBIO_STORAGE_RECORD& record, const uint8_t* answer, size_t answer_len);
