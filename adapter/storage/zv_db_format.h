// The template database file, as bytes: the protected-data area, the 80-byte
// file header and the records, all little-endian. Pure encoders, decoders and
// checks; no I/O here.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zv_enhanced.h"
#include "zvp_winbio.h"

constexpr uint64_t kZvDbProtectedSize = 1024;  // protected-data area at offset 0
constexpr uint32_t kZvDbSealedMax = 1020;      // sealed blob after its 4-byte length
constexpr uint32_t kZvDbPlaintextSize = 72;    // reserved 32, digest 32, digest length 8
constexpr uint32_t kZvDbDigestSize = 32;
constexpr uint64_t kZvDbHeaderOffset = 1024;
constexpr uint32_t kZvDbHeaderSize = 80;
constexpr uint64_t kZvDbFirstRecord = 1104;
constexpr uint32_t kZvDbRecordHeaderSize = 152;
constexpr uint64_t kZvDbMaxFileSize = uint64_t{1} << 32;  // files of 4 GiB or more are refused
// The shortest template a record may hold: the standard library's MCU
// removes a template by its first 32 bytes, its identifier; the enhanced
// library stores a one-byte enrollment sequence number and names the
// template by the identity and finger (zv_mcu_tag.h).
constexpr uint64_t kZvDbMinTemplate = kZvEss ? 1 : 32;

// Offsets inside a record header.
enum : uint32_t {
    kZvRecFlags = 0,
    kZvRecSize = 8,
    kZvRecIdentity = 16,
    kZvRecSubFactor = 92,
    kZvRecIndexCount = 104,
    kZvRecTemplateSize = 120,
    kZvRecPayloadSize = 136,
    kZvRecStoredSize = 144,
};
constexpr uint32_t kZvRecDeleted = 1;  // bit 0 of the flags

struct ZV_DB_FILE_HEADER {
    WINBIO_UUID DataFormat;
    uint32_t MajorVersion;
    uint32_t MinorVersion;
    uint64_t IndexElementCount;
    WINBIO_BIOMETRIC_TYPE Factor;
    WINBIO_UUID DatabaseId;
    uint64_t FirstFreeByte;
    uint64_t TotalRecordCount;
    uint64_t DeletedRecordCount;
};

// The fields of a record header that locate and describe its parts.
struct ZV_DB_RECORD_INFO {
    uint32_t Flags;
    uint64_t RecordSize;
    WINBIO_BIOMETRIC_SUBTYPE SubFactor;
    uint64_t IndexElementCount;
    uint64_t TemplateBlobSize;
    uint64_t PayloadBlobSize;
    uint64_t StoredTemplateSize;
};

uint32_t zv_db_get32(const uint8_t* p);
uint64_t zv_db_get64(const uint8_t* p);
void zv_db_put32(uint8_t* p, uint32_t v);
void zv_db_put64(uint8_t* p, uint64_t v);

void zv_db_encode_header(const ZV_DB_FILE_HEADER& h, uint8_t out[kZvDbHeaderSize]);
void zv_db_decode_header(const uint8_t in[kZvDbHeaderSize], ZV_DB_FILE_HEADER* h);
void zv_db_decode_record(const uint8_t in[kZvDbRecordHeaderSize], ZV_DB_RECORD_INFO* r);
// The identity stored in a record header (byte copy, any alignment).
void zv_db_record_identity(const uint8_t in[kZvDbRecordHeaderSize], WINBIO_IDENTITY* id);

// Size of a record header with its index vector; false when it cannot fit a file.
bool zv_db_record_header_size(uint64_t index_count, uint64_t* size);
// 152 + 4 * index count + stored template + payload; false on overflow or past 4 GiB.
bool zv_db_record_size(uint64_t index_count, uint64_t stored, uint64_t payload, uint64_t* size);

// True when the header can describe a file of file_size bytes: version 1.0,
// FirstFreeByte inside the file and below 4 GiB, deleted records no more than
// the total.
bool zv_db_header_plausible(const ZV_DB_FILE_HEADER& h, uint64_t file_size);
// True when a record header read at offset fits the database: its parts add up
// to its size, it ends by first_free, its index count is the database's, its
// template is at least 32 bytes and no larger than the stored one, and its
// sub-factor and identity type are ones a record may hold.
bool zv_db_record_plausible(const uint8_t in[kZvDbRecordHeaderSize], uint64_t offset, uint64_t first_free,
                            uint64_t index_count);

// Follows the records through the bytes [1024, FirstFreeByte) of a file as
// they stream past (the digest reads them anyway), so opening checks the
// structure without a second pass. Fed in order from offset 1024.
class zv_db_walker {
public:
    explicit zv_db_walker(const uint8_t header[kZvDbHeaderSize]);
    void feed(const uint8_t* data, size_t len);
    // True when the bytes matched the header, every record was plausible,
    // they ended exactly at FirstFreeByte and both counts were right.
    bool finish() const;

private:
    void record_complete();

    uint8_t header_[kZvDbHeaderSize];
    ZV_DB_FILE_HEADER h_{};
    uint64_t pos_ = kZvDbHeaderOffset;
    uint64_t next_ = kZvDbFirstRecord;  // offset of the next record header
    uint8_t rec_[kZvDbRecordHeaderSize]{};
    uint32_t have_ = 0;  // bytes of rec_ gathered
    uint64_t records_ = 0, deleted_ = 0;
    bool ok_ = true;
};
