// The primitive steps of the database file, each on an open handle and each
// returning an HRESULT: header, protected data, digest, records, templates.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "zv_db_buffer.h"
#include "zv_db_format.h"
#include "zvp_files.h"
#include "zvp_winbio.h"

// Version 1.0, FirstFreeByte 1104, both counts 0. Fails (E_INVALIDARG) for an
// index element count whose record header could not fit a file.
HRESULT _InitializeFileHeader(const WINBIO_UUID* database_id, WINBIO_BIOMETRIC_TYPE factor, const WINBIO_UUID* format,
                              uint64_t index_element_count, ZV_DB_FILE_HEADER* header);
// Exactly 80 bytes at 1024; raw (optional) receives the bytes as read.
HRESULT _ReadFileHeader(zvp_file* f, ZV_DB_FILE_HEADER* header, uint8_t* raw = nullptr);
HRESULT _WriteFileHeader(zvp_file* f, const ZV_DB_FILE_HEADER& header);  // then flushes
// Seals the 72-byte plaintext for this account into the 1024-byte area at 0.
HRESULT _WriteProtectedData(zvp_file* f, const uint8_t plaintext[kZvDbPlaintextSize]);
// Reads the area and unseals it; anything but a 72-byte plaintext fails.
HRESULT _ReadProtectedData(zvp_file* f, uint8_t plaintext[kZvDbPlaintextSize]);
// SHA-256 over [start, start + len) in reads of at most 4096 bytes; a walker,
// when given, sees every byte hashed.
HRESULT _ComputeFileHash(zvp_file* f, uint64_t start, uint64_t len, uint8_t digest[kZvDbDigestSize],
                         uint32_t* digest_len, zv_db_walker* walker = nullptr);
// A zeroed record with RecordSize, IndexElementCount, PayloadBlobSize and the
// stored template size filled in.
HRESULT _AllocateNewRecord(uint64_t index_element_count, uint64_t stored_size, uint64_t payload_size,
                           zv_db_buffer* record);
HRESULT _WriteRecord(zvp_file* f, uint64_t offset, const uint8_t* record, uint64_t size);  // then flushes
HRESULT _ReadRecordHeader(zvp_file* f, uint64_t offset, uint8_t* buf, uint64_t size);
HRESULT _WriteRecordHeader(zvp_file* f, uint64_t offset, const uint8_t* buf, uint64_t size);
// A short read still leaves what was read in buf.
HRESULT _ReadRecordData(zvp_file* f, uint64_t data_offset, uint8_t* buf, uint64_t size);
HRESULT _EncryptTemplateData(const uint8_t* tmpl, uint64_t size, zv_db_buffer* stored);
HRESULT _DecryptTemplate(const uint8_t* stored, uint64_t size, zv_db_buffer* tmpl);

// Byte-range lock of [0, 80), never waiting.
HRESULT _LockDatabase(zvp_file* f);
HRESULT _UnlockDatabase(zvp_file* f);

// Reads the header, unseals the protected data, and checks the digest over
// [1024, FirstFreeByte) and the record structure in one pass. S_OK, or
// WINBIO_E_DATABASE_CORRUPTED (logged "File check failed" for a digest that
// differs). plaintext (optional) receives the unsealed 72 bytes; the caller wipes it.
HRESULT zv_db_verify(zvp_file* f, ZV_DB_FILE_HEADER* header, uint8_t* plaintext = nullptr);

// Visits the TotalRecordCount records of the file from 1104, each header read
// (head_size bytes: 152, or 152 + 4 * IndexElementCount) and checked to fit
// the file before visit sees it. visit returns S_OK to go on, S_FALSE to stop
// quietly, or an error; the walk returns the first error, or
// WINBIO_E_DATABASE_CORRUPTED for a record that does not fit.
HRESULT zv_db_walk_records(zvp_file* f, const ZV_DB_FILE_HEADER& h, uint64_t head_size,
                           const std::function<HRESULT(uint64_t offset, zv_db_buffer& head)>& visit);
