// Every change to a database file is made by writing the complete new file
// beside it (the temporary file) and putting it in place with one atomic
// rename, so a crash at any point leaves either the old file or the new one,
// never a file whose digest does not match. The new file is written from the
// image the change built in memory (zv_db_image.h), never from bytes read
// back from disk, and its handle then serves as the database handle.
#pragma once
#include <cstdint>
#include <string>

#include "zv_db_image.h"

// The database path with its last four characters replaced by ".tmp"; a path
// too short for that, or one that already ends in ".tmp", gets ".tmp" added,
// so the temporary file is never the database itself.
std::u16string zv_db_temp_path(const std::u16string& path);
// UTF-16 path as the platform's files take it.
std::string zv_db_host_path(const std::u16string& path);

// What goes wrong in which step, so each operation reports its own statuses
// (0 keeps the step's own status).
struct zv_db_commit_status {
    HRESULT create_tmp;  // the temporary file could not be made or locked
    HRESULT records;     // writing the header and records
    HRESULT seal;        // digest, seal, flush
    HRESULT replace;     // the rename; S_FALSE reports it without failing
};

// Writes image as a new file and puts it in place of path: replacing the
// file there, or (create_new) only where no file is. The new file is locked
// ([0, 80)) before it is renamed into place, so the lock the caller holds
// goes over to the file that now carries the path without a gap. The bytes
// go out in two writes and one flush; the rename flushes the folder.
// On success *out is the open, locked handle of the new database file (the
// caller unlocks it and closes the old one); on failure (or S_FALSE) the old
// file is untouched and the temporary file is deleted.
HRESULT zv_db_commit_image(const std::u16string& path, const zv_db_image& image, bool create_new,
                           const zv_db_commit_status& status, zvp_file** out);
