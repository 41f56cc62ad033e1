// The database as a unit serves it: the bytes of one file, read whole and
// checked against its seal when the file was opened, with the place of every
// record and an index by identity. Queries read only this image, so bytes
// changed on disk after the check never decide a match; a change builds the
// next image from this one and writes it as a new file (zv_db_commit.h).
// An image never changes once built: the storage context and the result sets
// that point into it share it.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "zv_db_buffer.h"
#include "zv_db_format.h"
#include "zvp_files.h"
#include "zvp_winbio.h"

// A hash of the bytes _MatchIdentity compares for one identity (the type,
// then the GUID, the SID size and its data up to 68 bytes, or the secure
// ID), so identities that match have equal hashes. False for a type no
// record holds (the wildcard among them).
bool zv_db_identity_hash(const uint8_t identity[sizeof(WINBIO_IDENTITY)], uint64_t* hash);

// A live record in the index: the hash of its identity and its number.
struct zv_db_index_entry {
    uint64_t hash;
    uint32_t n;
    bool operator<(const zv_db_index_entry& o) const { return hash != o.hash ? hash < o.hash : n < o.n; }
};

struct zv_db_image {
    ZV_DB_FILE_HEADER header{};
    uint8_t reserved[32] = {};      // the first 32 sealed bytes, carried into the next file
    zv_db_buffer bytes;             // file bytes [1024, FirstFreeByte): the header, then the records
    std::vector<uint64_t> records;  // file offset of every record, deleted ones included, in file order
    // Live records by identity hash, each hash's records in file order; a
    // lookup confirms every candidate with _MatchIdentity.
    std::vector<zv_db_index_entry> by_identity;

    const uint8_t* at(uint64_t file_offset) const { return bytes.data() + (file_offset - kZvDbHeaderOffset); }
    uint64_t head_size() const { return kZvDbRecordHeaderSize + 4 * header.IndexElementCount; }
    bool deleted(uint32_t n) const { return zv_db_get32(at(records[n])) & kZvRecDeleted; }
};
using zv_db_image_ptr = std::shared_ptr<const zv_db_image>;

// Reads the header, unseals the protected data, reads [1024, FirstFreeByte)
// in one go and checks its digest and record structure in memory. S_OK and
// the image, or WINBIO_E_DATABASE_CORRUPTED (logged "File check failed" for a
// digest that differs); E_OUTOFMEMORY when the file does not fit in memory.
HRESULT zv_db_load_image(zvp_file* f, zv_db_image_ptr* out);

// The next images, each complete with its header, places and index; the old
// image is left as it was.
// A database without records (create).
HRESULT zv_db_image_empty(const ZV_DB_FILE_HEADER& header, zv_db_image_ptr* out);
// One record (header, vector, template, payload as stored) appended.
HRESULT zv_db_image_append(const zv_db_image& old, const zv_db_buffer& record, zv_db_image_ptr* out);
// The delete flag set on the records at the given file offsets.
HRESULT zv_db_image_flag(const zv_db_image& old, const std::vector<uint64_t>& offsets, zv_db_image_ptr* out);
// The live records only, in their order; a fresh (zero) reserved area, as a purge writes it.
HRESULT zv_db_image_purged(const zv_db_image& old, zv_db_image_ptr* out);
