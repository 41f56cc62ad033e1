// The pending-change mark: a small file beside the template database that
// names a change to the reader's templates before the reader is touched, and
// is cleared once the database holds the result. Whoever starts the unit
// next settles what the mark still names, so a crash between the reader and
// the file never leaves the two out of step for good.
//
// The file ("<database path>.pending") holds one sealed blob: account-scope
// data protection, bound to the database path, so a mark forged, copied from
// another database or written by another account is refused. It is replaced
// atomically (a new file flushed, then renamed over the old one), so a crash
// leaves the old list or the new one. This file is the codec and its I/O
// only: no logging, no locking (zv_pending_mark.h adds both), so a tool can
// read a mark exactly as start-up does.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "zvp_winbio.h"

enum zv_pending_kind : uint8_t {
    ZV_PENDING_DELETE = 1,  // a record whose template is being removed from the reader
    ZV_PENDING_COMMIT = 2,  // an enrollment being committed on the reader and stored
};

struct zv_pending_change {
    uint8_t kind;
    WINBIO_BIOMETRIC_SUBTYPE subfactor;
    WINBIO_IDENTITY identity;
    uint8_t template_id[32];  // the template's identifier on the reader
};
// The same change: the same kind and the same template.
bool zv_pending_same(const zv_pending_change& a, const zv_pending_change& b);

// "<database path>.pending", Windows-style like the database path.
std::string zv_pending_mark_path(const std::string& database_path);

enum class zv_pending_load { none, ok, refused, unreadable };
// Reads the mark of a database. none: no mark; ok: *changes filled (never
// empty); refused: the file does not unseal here or is malformed (forged,
// another database's or another account's); unreadable: the file or the
// sealing key could not be read (*error says why). Writes nothing.
zv_pending_load zv_pending_mark_read(const std::string& database_path, std::vector<zv_pending_change>* changes,
                                     int32_t* error = nullptr);
// Replaces the mark with this list, or deletes it when the list is empty.
// Returns a system error code (ERROR_SUCCESS).
int32_t zv_pending_mark_write(const std::string& database_path, const std::vector<zv_pending_change>& changes);
