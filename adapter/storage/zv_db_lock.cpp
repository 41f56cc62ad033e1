// Locking the file the database path names, following it when another
// handle replaced it.
#include "zv_db_lock.h"

#include "zv_db_file.h"
#include "zv_db_open.h"
#include "zv_log.h"

namespace {

// A path replaced this many times while one operation follows it is being
// rewritten faster than the operation can read it: the operation gives up.
constexpr int kMaxFollow = 8;

}  // namespace

zv_db_range_lock::zv_db_range_lock(const char16_t* path, zvp_file** handle, zv_db_image_ptr* image)
    : path_(path ? path : u""), host_(zv_db_host_path(path_)), handle_(handle), image_(image) {
    hr_ = handle_ && *handle_ && image_ ? acquire() : E_POINTER;
}

zv_db_range_lock::~zv_db_range_lock() {
    if (locked_) _UnlockDatabase(*handle_);
}

HRESULT zv_db_range_lock::acquire() {
    for (int round = 0;; ++round) {
        HRESULT hr = _LockDatabase(*handle_);
        if (hr != S_OK) return hr;
        if (*image_ && zvp_file_named_by(*handle_, host_)) {
            locked_ = true;
            return S_OK;
        }
        _UnlockDatabase(*handle_);
        if (round == kMaxFollow) return WINBIO_E_DATABASE_READ_ERROR;
        if ((hr = follow()) != S_OK) return hr;
    }
}

HRESULT zv_db_range_lock::follow() {
    if (*image_) ZV_LOG_W("The database file was replaced by another handle, following it");
    zvp_file* f = nullptr;
    ZV_DB_FILE_HEADER h{};
    zv_db_image_ptr next;
    HRESULT hr = _OpenDatabase(path_, &f, &h, &next);
    if (hr != S_OK) return hr;
    // Records of two index lengths must never meet in one unit.
    if (*image_ && h.IndexElementCount != (*image_)->header.IndexElementCount) {
        ZV_LOG_E("File structure check failed");
        zvp_file_close(f);
        return WINBIO_E_DATABASE_CORRUPTED;
    }
    zvp_file_close(*handle_);
    *handle_ = f;
    *image_ = std::move(next);
    return S_OK;
}

HRESULT zv_db_range_lock::commit(const zv_db_image_ptr& next, const zv_db_commit_status& status) {
    if (!locked_ || !next) return WINBIO_E_INVALID_DEVICE_STATE;
    zvp_file* fresh = nullptr;
    HRESULT hr = zv_db_commit_image(path_, *next, false, status, &fresh);
    if (hr != S_OK) return hr;
    _UnlockDatabase(*handle_);
    zvp_file_close(*handle_);
    *handle_ = fresh;
    *image_ = next;
    return S_OK;
}
