// Encoders, decoders and plausibility checks of the database file's bytes.
#include "zv_db_format.h"

#include <algorithm>
#include <cstring>

// Reads the least significant byte first, one byte at a time, so p needs no alignment and the
// host's byte order does not matter: bytes 01 02 03 04 give 0x04030201.
uint32_t zv_db_get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t zv_db_get64(const uint8_t* p) { return uint64_t{zv_db_get32(p)} | uint64_t{zv_db_get32(p + 4)} << 32; }

void zv_db_put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void zv_db_put64(uint8_t* p, uint64_t v) {
    zv_db_put32(p, static_cast<uint32_t>(v));
    zv_db_put32(p + 4, static_cast<uint32_t>(v >> 32));
}

namespace {

// Writes 16 bytes: data1 as four little-endian bytes, data2 and data3 as two each, then data4's
// eight bytes unchanged.
void put_guid(uint8_t* p, const WINBIO_UUID& g) {
    zv_db_put32(p, g.data1);
    p[4] = static_cast<uint8_t>(g.data2);
    p[5] = static_cast<uint8_t>(g.data2 >> 8);
    p[6] = static_cast<uint8_t>(g.data3);
    p[7] = static_cast<uint8_t>(g.data3 >> 8);
    std::memcpy(p + 8, g.data4, 8);
}

WINBIO_UUID get_guid(const uint8_t* p) {
    WINBIO_UUID g{};
    g.data1 = zv_db_get32(p);
    g.data2 = static_cast<uint16_t>(p[4] | p[5] << 8);
    g.data3 = static_cast<uint16_t>(p[6] | p[7] << 8);
    std::memcpy(g.data4, p + 8, 8);
    return g;
}

}  // namespace

void zv_db_encode_header(const ZV_DB_FILE_HEADER& h, uint8_t out[kZvDbHeaderSize]) {
    // No field is written at offsets 52 to 55. Zeroing first means one header always encodes to
    // the same 80 bytes, and the digest covers those bytes.
    std::memset(out, 0, kZvDbHeaderSize);
    put_guid(out, h.DataFormat);
    zv_db_put32(out + 16, h.MajorVersion);
    zv_db_put32(out + 20, h.MinorVersion);
    zv_db_put64(out + 24, h.IndexElementCount);
    zv_db_put32(out + 32, h.Factor);
    put_guid(out + 36, h.DatabaseId);
    zv_db_put64(out + 56, h.FirstFreeByte);
    zv_db_put64(out + 64, h.TotalRecordCount);
    zv_db_put64(out + 72, h.DeletedRecordCount);
}

// Bytes 52 to 55 are never read, so raw headers that differ there still decode alike. For that
// reason the walker compares raw bytes rather than decoded fields.
void zv_db_decode_header(const uint8_t in[kZvDbHeaderSize], ZV_DB_FILE_HEADER* h) {
    h->DataFormat = get_guid(in);
    h->MajorVersion = zv_db_get32(in + 16);
    h->MinorVersion = zv_db_get32(in + 20);
    h->IndexElementCount = zv_db_get64(in + 24);
    h->Factor = zv_db_get32(in + 32);
    h->DatabaseId = get_guid(in + 36);
    h->FirstFreeByte = zv_db_get64(in + 56);
    h->TotalRecordCount = zv_db_get64(in + 64);
    h->DeletedRecordCount = zv_db_get64(in + 72);
}

void zv_db_decode_record(const uint8_t in[kZvDbRecordHeaderSize], ZV_DB_RECORD_INFO* r) {
    r->Flags = zv_db_get32(in + kZvRecFlags);
    r->RecordSize = zv_db_get64(in + kZvRecSize);
    r->SubFactor = in[kZvRecSubFactor];
    r->IndexElementCount = zv_db_get64(in + kZvRecIndexCount);
    r->TemplateBlobSize = zv_db_get64(in + kZvRecTemplateSize);
    r->PayloadBlobSize = zv_db_get64(in + kZvRecPayloadSize);
    r->StoredTemplateSize = zv_db_get64(in + kZvRecStoredSize);
}

void zv_db_record_identity(const uint8_t in[kZvDbRecordHeaderSize], WINBIO_IDENTITY* id) {
    std::memcpy(id, in + kZvRecIdentity, sizeof *id);
}

bool zv_db_record_header_size(uint64_t index_count, uint64_t* size) {
    // The bound (2^32 - 1104 - 152) / 4 = 1073741510 does two things. It keeps 4 * index_count
    // from wrapping. It also makes a header for the largest accepted count, 1073741509, end at
    // 4294967292 when placed at 1104, below 4 GiB.
    if (index_count >= (kZvDbMaxFileSize - kZvDbFirstRecord - kZvDbRecordHeaderSize) / 4) return false;
    *size = kZvDbRecordHeaderSize + 4 * index_count;
    return true;
}

bool zv_db_record_size(uint64_t index_count, uint64_t stored, uint64_t payload, uint64_t* size) {
    uint64_t head = 0;
    if (!zv_db_record_header_size(index_count, &head)) return false;
    // Each term is below 4 GiB here, so the sum cannot wrap.
    if (stored >= kZvDbMaxFileSize || payload >= kZvDbMaxFileSize) return false;
    // Example: index count 2, stored 64 and payload 0 give 152 + 8 + 64 = 224.
    const uint64_t total = head + stored + payload;
    if (total >= kZvDbMaxFileSize) return false;
    *size = total;
    return true;
}

bool zv_db_header_plausible(const ZV_DB_FILE_HEADER& h, uint64_t file_size) {
    // This does not check whether TotalRecordCount records really fill the bytes up to
    // FirstFreeByte; zv_db_walker does that. Bytes past FirstFreeByte pass this check.
    return h.MajorVersion == 1 && h.MinorVersion == 0 && h.FirstFreeByte >= kZvDbFirstRecord &&
           h.FirstFreeByte <= file_size && h.FirstFreeByte < kZvDbMaxFileSize &&
           h.DeletedRecordCount <= h.TotalRecordCount;
}

bool zv_db_record_plausible(const uint8_t in[kZvDbRecordHeaderSize], uint64_t offset, uint64_t first_free,
                            uint64_t index_count) {
    ZV_DB_RECORD_INFO r{};
    zv_db_decode_record(in, &r);
    uint64_t size = 0;
    // RecordSize is not taken on trust. The size is rebuilt from the parts under
    // zv_db_record_size's bounds, and RecordSize must equal it.
    if (r.IndexElementCount != index_count ||
        !zv_db_record_size(index_count, r.StoredTemplateSize, r.PayloadBlobSize, &size) || size != r.RecordSize)
        return false;
    // offset is checked first so first_free - offset cannot wrap. A 224-byte record at 1104 passes
    // with first_free 1328 and fails with 1327.
    if (offset > first_free || r.RecordSize > first_free - offset) return false;
    if (r.TemplateBlobSize < kZvDbMinTemplate || r.TemplateBlobSize > r.StoredTemplateSize) return false;
    if (r.SubFactor == WINBIO_SUBTYPE_NO_INFORMATION || r.SubFactor == WINBIO_SUBTYPE_ANY) return false;
    const uint32_t type = zv_db_get32(in + kZvRecIdentity);
    return type == WINBIO_ID_TYPE_GUID || type == WINBIO_ID_TYPE_SID || type == WINBIO_ID_TYPE_SECURE_ID;
}

zv_db_walker::zv_db_walker(const uint8_t header[kZvDbHeaderSize]) {
    // The raw bytes are kept for feed's comparison, which also catches differences in bytes the
    // decoder ignores.
    std::memcpy(header_, header, kZvDbHeaderSize);
    zv_db_decode_header(header_, &h_);
}

void zv_db_walker::feed(const uint8_t* data, size_t len) {
    // Once any check fails, the rest of the input is ignored.
    while (len && ok_) {
        if (pos_ < kZvDbFirstRecord) {  // the header itself: must be the bytes read before
            const size_t n = std::min<uint64_t>(len, kZvDbFirstRecord - pos_);
            ok_ = std::memcmp(data, header_ + (pos_ - kZvDbHeaderOffset), n) == 0;
            data += n, len -= n, pos_ += n;
        } else if (pos_ < next_) {  // the rest of a record: skipped
            // At this point pos_ is already 152 bytes past the record's start, and next_ is the
            // start plus RecordSize, which includes those 152 bytes. So this step skips the index
            // vector, the template and the payload.
            const size_t n = std::min<uint64_t>(len, next_ - pos_);
            data += n, len -= n, pos_ += n;
        } else {  // a record header, possibly split between reads
            // A record header may span calls: 100 bytes in one feed and 52 in the next complete
            // it.
            const size_t n = std::min<size_t>(len, kZvDbRecordHeaderSize - have_);
            std::memcpy(rec_ + have_, data, n);
            have_ += static_cast<uint32_t>(n);
            data += n, len -= n, pos_ += n;
            if (have_ == kZvDbRecordHeaderSize) record_complete();
        }
    }
}

void zv_db_walker::record_complete() {
    have_ = 0;
    // next_ still holds this header's own offset, which is what the plausibility check needs. A
    // record beyond TotalRecordCount fails here.
    if (records_ == h_.TotalRecordCount ||
        !zv_db_record_plausible(rec_, next_, h_.FirstFreeByte, h_.IndexElementCount)) {
        ok_ = false;
        return;
    }
    ++records_;
    if (zv_db_get32(rec_ + kZvRecFlags) & kZvRecDeleted) ++deleted_;
    next_ += zv_db_get64(rec_ + kZvRecSize);
}

bool zv_db_walker::finish() const {
    // pos_ counts the bytes fed and next_ is where the last record ends; both must reach
    // FirstFreeByte. have_ of zero means no header was left half gathered. An empty database is
    // exactly the 80 header bytes.
    return ok_ && have_ == 0 && pos_ == h_.FirstFreeByte && next_ == h_.FirstFreeByte &&
           records_ == h_.TotalRecordCount && deleted_ == h_.DeletedRecordCount;
}
