// The primitive steps of the database file, each on an open handle and each
// returning an HRESULT: header, protected data, digest, records, templates.
#pragma once
#include <cstdint>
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
// Seals the 72-byte plaintext for this account into a 1024-byte area (length, blob, zeros).
HRESULT zv_db_seal_area(const uint8_t plaintext[kZvDbPlaintextSize], uint8_t area[kZvDbProtectedSize]);
// Seals the 72-byte plaintext into the area at offset 0 of the file, then flushes.
HRESULT _WriteProtectedData(zvp_file* f, const uint8_t plaintext[kZvDbPlaintextSize]);
// Reads the area and unseals it; anything but a 72-byte plaintext fails.
HRESULT _ReadProtectedData(zvp_file* f, uint8_t plaintext[kZvDbPlaintextSize]);
// SHA-256 over [start, start + len) of the file in reads of at most 4096 bytes.
HRESULT _ComputeFileHash(zvp_file* f, uint64_t start, uint64_t len, uint8_t digest[kZvDbDigestSize],
                         uint32_t* digest_len);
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
