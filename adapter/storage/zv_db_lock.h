// The byte-range lock an operation holds while it runs, on the file that the
// database path names at that moment, and the hand-over to the replacement
// file when the operation changed the database.
//
// Every change renames a new file into place, so a handle opened earlier (by
// another unit of this process or by another process) may hold a file that
// is no longer the database: a lock on it guards nothing, and its records
// are stale. So after taking the lock the handle checks that the path still
// names its file; if not, it follows: opens the file there now, checks its
// seal and structure, takes it and its image in place of the old ones, locks
// it and checks again. An operation that cannot follow (the file is missing
// or corrupted, or its lock is held) fails and changes nothing; the handle
// keeps its old file and tries again on its next operation. A commit locks
// the new file before it is renamed into place (zv_db_commit.h), so between
// the check and the end of the operation no other handle can take the lock
// of the file the path names: changes of all handles, in every process, go
// one at a time, each built from the file the one before it left.
// A process that dies while holding the lock releases it with its handles.
#pragma once
#include <string>

#include "zv_db_commit.h"
#include "zv_db_image.h"

class zv_db_range_lock {
public:
    // handle and image are the database as the caller holds it; both may be
    // replaced by the file the path names now. A null image is followed.
    zv_db_range_lock(const char16_t* path, zvp_file** handle, zv_db_image_ptr* image);
    ~zv_db_range_lock();
    zv_db_range_lock(const zv_db_range_lock&) = delete;
    zv_db_range_lock& operator=(const zv_db_range_lock&) = delete;

    // S_OK once the current file is locked and *image is its verified image.
    HRESULT status() const { return hr_; }

    // Writes next as the new database file and puts it in place; on success
    // the old handle is unlocked and closed, and *handle and *image are the
    // new file's (still locked until this object goes).
    HRESULT commit(const zv_db_image_ptr& next, const zv_db_commit_status& status);

private:
    HRESULT acquire();
    HRESULT follow();

    std::u16string path_;
    std::string host_;
    zvp_file** handle_;
    zv_db_image_ptr* image_;
    bool locked_ = false;
    HRESULT hr_;
};
