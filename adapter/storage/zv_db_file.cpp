// Primitive steps on the database file: positioned reads and writes with the
// statuses the operations expect, the header, records and templates.
#include <cstring>

#include "zv_db_file.h"
#include "zv_log.h"

namespace {

// Reads exactly size bytes at offset: a failed seek or read gives WINBIO_E_DATABASE_CANT_OPEN, a
// short read WINBIO_E_DATABASE_READ_ERROR; size above UINT32_MAX or offset above INT64_MAX is
// refused before seeking, since the read takes a 32-bit count and the seek a signed offset.
HRESULT read_at(zvp_file* f, uint64_t offset, uint8_t* buf, uint64_t size) {
    if (!f || !buf) return E_POINTER;
    if (size > UINT32_MAX || offset > INT64_MAX || !zvp_file_seek(f, static_cast<int64_t>(offset), SEEK_SET))
        return WINBIO_E_DATABASE_CANT_OPEN;
    uint32_t got = 0;
    if (!zvp_file_read(f, buf, static_cast<uint32_t>(size), &got)) return WINBIO_E_DATABASE_CANT_OPEN;
    return got == size ? S_OK : WINBIO_E_DATABASE_READ_ERROR;
}

// Same bounds and seek as read_at; a short write or, when flush is set, a failed flush gives
// WINBIO_E_DATABASE_WRITE_ERROR.
HRESULT write_at(zvp_file* f, uint64_t offset, const uint8_t* buf, uint64_t size, bool flush) {
    if (!f || !buf) return E_POINTER;
    if (size > UINT32_MAX || offset > INT64_MAX || !zvp_file_seek(f, static_cast<int64_t>(offset), SEEK_SET))
        return WINBIO_E_DATABASE_CANT_OPEN;
    uint32_t put = 0;
    if (!zvp_file_write(f, buf, static_cast<uint32_t>(size), &put)) return WINBIO_E_DATABASE_CANT_OPEN;
    if (put != size || (flush && !zvp_file_flush(f))) return WINBIO_E_DATABASE_WRITE_ERROR;
    return S_OK;
}

}  // namespace

HRESULT _InitializeFileHeader(const WINBIO_UUID* database_id, WINBIO_BIOMETRIC_TYPE factor, const WINBIO_UUID* format,
                              uint64_t index_element_count, ZV_DB_FILE_HEADER* header) {
    if (!database_id || !format || !header) return E_POINTER;
    uint64_t head = 0;
    // The record header size for this index count is checked before header is touched, so on
    // E_INVALIDARG the caller's header is unchanged.
    if (!zv_db_record_header_size(index_element_count, &head)) return E_INVALIDARG;
    *header = ZV_DB_FILE_HEADER{};
    header->DataFormat = *format;
    header->MajorVersion = 1;
    header->MinorVersion = 0;
    header->IndexElementCount = index_element_count;
    header->Factor = factor;
    header->DatabaseId = *database_id;
    // An empty database has its first free byte where the first record will go.
    header->FirstFreeByte = kZvDbFirstRecord;
    return S_OK;
}

// When raw is given it gets the undecoded kZvDbHeaderSize bytes and must hold that many; on a read
// failure neither header nor raw is written.
HRESULT _ReadFileHeader(zvp_file* f, ZV_DB_FILE_HEADER* header, uint8_t* raw) {
    if (!header) return E_POINTER;
    uint8_t buf[kZvDbHeaderSize];
    HRESULT hr = read_at(f, kZvDbHeaderOffset, buf, sizeof buf);
    if (hr != S_OK) return hr;
    zv_db_decode_header(buf, header);
    if (raw) std::memcpy(raw, buf, sizeof buf);
    return S_OK;
}

HRESULT _WriteFileHeader(zvp_file* f, const ZV_DB_FILE_HEADER& header) {
    uint8_t buf[kZvDbHeaderSize];
    zv_db_encode_header(header, buf);
    // The header write is flushed at once.
    return write_at(f, kZvDbHeaderOffset, buf, sizeof buf, true);
}

HRESULT _AllocateNewRecord(uint64_t index_element_count, uint64_t stored_size, uint64_t payload_size,
                           zv_db_buffer* record) {
    if (!record) return E_POINTER;
    uint64_t size = 0;
    // A size that zv_db_record_size cannot produce is reported as out of memory, like a failed
    // allocation.
    if (!zv_db_record_size(index_element_count, stored_size, payload_size, &size)) return E_OUTOFMEMORY;
    // The buffer comes back zero-filled, so only the four size fields below are set and the rest
    // of the record stays zero.
    HRESULT hr = zv_db_alloc(*record, size);
    if (hr != S_OK) return hr;
    uint8_t* r = record->data();
    zv_db_put64(r + kZvRecSize, size);
    zv_db_put64(r + kZvRecIndexCount, index_element_count);
    zv_db_put64(r + kZvRecPayloadSize, payload_size);
    zv_db_put64(r + kZvRecStoredSize, stored_size);
    return S_OK;
}

HRESULT _WriteRecord(zvp_file* f, uint64_t offset, const uint8_t* record, uint64_t size) {
    return write_at(f, offset, record, size, true);
}

HRESULT _ReadRecordHeader(zvp_file* f, uint64_t offset, uint8_t* buf, uint64_t size) {
    return read_at(f, offset, buf, size);
}

HRESULT _WriteRecordHeader(zvp_file* f, uint64_t offset, const uint8_t* buf, uint64_t size) {
    // Unlike _WriteRecord this write is not flushed.
    return write_at(f, offset, buf, size, false);
}

HRESULT _ReadRecordData(zvp_file* f, uint64_t data_offset, uint8_t* buf, uint64_t size) {
    return read_at(f, data_offset, buf, size);
}

HRESULT _EncryptTemplateData(const uint8_t* tmpl, uint64_t size, zv_db_buffer* stored) {
    if (!tmpl || !stored) return E_POINTER;
    // An empty template is rejected; otherwise the bytes are copied unchanged.
    if (size == 0) return E_INVALIDARG;
    HRESULT hr = zv_db_alloc(*stored, size);
    if (hr == S_OK) std::memcpy(stored->data(), tmpl, size);
    return hr;
}

HRESULT _DecryptTemplate(const uint8_t* stored, uint64_t size, zv_db_buffer* tmpl) {
    if (!stored || !tmpl) return E_POINTER;
    HRESULT hr = zv_db_alloc(*tmpl, size);
    // A size of 0 gives an empty buffer and S_OK, with no copy.
    if (hr == S_OK && size) std::memcpy(tmpl->data(), stored, size);
    return hr;
}

HRESULT _LockDatabase(zvp_file* f) {
    if (!f) return E_POINTER;
    // Locks the header range [0, kZvDbHeaderSize); a range another handle holds makes this fail
    // with WINBIO_E_DATABASE_READ_ERROR, which tmp_in_use reads as a file in use.
    if (zvp_file_lock(f, 0, kZvDbHeaderSize)) return S_OK;
    ZV_LOG_E("LockFile err %d", ERROR_LOCK_VIOLATION);
    return WINBIO_E_DATABASE_READ_ERROR;
}

HRESULT _UnlockDatabase(zvp_file* f) {
    if (!f) return E_POINTER;
    // Releases the same range _LockDatabase took.
    if (zvp_file_unlock(f, 0, kZvDbHeaderSize)) return S_OK;
    ZV_LOG_E("UnlockFile err %d", ERROR_NOT_LOCKED);
    return WINBIO_E_DATABASE_READ_ERROR;
}
