// Every change to a database file is made by writing the complete new file
// beside it (the temporary file) and putting it in place with one atomic
// rename, so a crash at any point leaves either the old file or the new one,
// never a file whose digest does not match. The temporary file's handle then
// serves as the database handle.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "zv_db_file.h"

// The database path with its last four characters replaced by ".tmp"; a path
// too short for that, or one that already ends in ".tmp", gets ".tmp" added,
// so the temporary file is never the database itself.
std::u16string zv_db_temp_path(const std::u16string& path);
// UTF-16 path as the platform's files take it.
std::string zv_db_host_path(const std::u16string& path);

// Bytes [from, from + len) of the old file, placed one after the other from 1104.
struct zv_db_copy {
    uint64_t from;
    uint64_t len;
};
// Bytes written at offset of the new file after the copies: record headers
// (delete) or whole records (add).
struct zv_db_patch {
    uint64_t offset;
    const uint8_t* data;
    uint64_t len;
    bool whole_record;
};

// What goes wrong in which step, so each operation reports its own statuses.
struct zv_db_commit_status {
    HRESULT create_tmp;  // the temporary file could not be made
    HRESULT records;     // copying or writing records (the step's own status when 0)
    HRESULT seal;        // header, digest, seal, flush
    HRESULT replace;     // the rename; S_FALSE reports it without failing
};

struct zv_db_commit {
    const std::u16string* path;
    zvp_file* source;  // the current file; null for a new database
    ZV_DB_FILE_HEADER header;
    const uint8_t* reserved;  // first 32 plaintext bytes to carry over; null = zero
    std::vector<zv_db_copy> copies;
    std::vector<zv_db_patch> patches;
    bool create_new;  // the database must not exist yet (create)
    zv_db_commit_status status;
};

// Builds the new file and puts it in place. On success *out is the open,
// unlocked handle of the new database file (the caller closes the old one);
// on failure (or S_FALSE) the old file is untouched and the temporary file is
// deleted.
HRESULT zv_db_commit_image(const zv_db_commit& c, zvp_file** out);
