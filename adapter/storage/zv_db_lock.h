// The byte-range lock an operation holds on the database handle while it
// runs, and the hand-over to the replacement handle when it changed the file.
#pragma once
#include "zv_db_commit.h"
#include "zv_db_file.h"

class zv_db_range_lock {
public:
    explicit zv_db_range_lock(zvp_file* f) : f_(f), hr_(_LockDatabase(f)) {}
    ~zv_db_range_lock() {
        if (hr_ == S_OK && f_) _UnlockDatabase(f_);
    }
    zv_db_range_lock(const zv_db_range_lock&) = delete;
    zv_db_range_lock& operator=(const zv_db_range_lock&) = delete;
    HRESULT status() const { return hr_; }

    // Puts the new file in place of *handle; on success the old handle is
    // unlocked and closed and *handle is the new file's.
    HRESULT commit(const zv_db_commit& c, zvp_file** handle) {
        zvp_file* fresh = nullptr;
        HRESULT hr = zv_db_commit_image(c, &fresh);
        if (hr != S_OK) return hr;
        if (hr_ == S_OK) _UnlockDatabase(f_);
        zvp_file_close(f_);
        f_ = nullptr;
        *handle = fresh;
        return S_OK;
    }

private:
    zvp_file* f_;
    HRESULT hr_;
};
