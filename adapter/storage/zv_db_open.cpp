// Create, open and purge: the operations that work on the database by path.
#include "zv_db_open.h"

#include "zv_db_commit.h"
#include "zv_db_lock.h"
#include "zv_log.h"

namespace {

// Shares read, write and delete with other handles, so other units and processes can open the same
// file while this handle has it open.
constexpr uint32_t kShareAll = ZVP_SHARE_READ | ZVP_SHARE_WRITE | ZVP_SHARE_DELETE;
using ull = unsigned long long;

}  // namespace

// Builds the empty image in memory and has zv_db_commit_image write it with the create flag. The
// handle it returns is locked, so it is unlocked before returning, since no operation is running.
HRESULT _CreateDatabase(const ZV_DB_FILE_HEADER& header, const std::u16string& path, zvp_file** handle,
                        zv_db_image_ptr* image) {
    if (!handle) return E_POINTER;
    *handle = nullptr;
    const std::string host = zv_db_host_path(path);
    ZV_LOG_I("_CreateDatabase filepath: %s", host.c_str());
    if (zvp_file_exists(host)) {
        ZV_LOG_E("The special file is exist!");
        return WINBIO_E_DATABASE_ALREADY_EXISTS;
    }
    zv_db_image_ptr empty;
    HRESULT hr = zv_db_image_empty(header, &empty);
    if (hr != S_OK) return WINBIO_E_DATABASE_CANT_CREATE;
    const zv_db_commit_status status = {WINBIO_E_DATABASE_CANT_CREATE, WINBIO_E_DATABASE_CANT_CREATE,
                                        WINBIO_E_DATABASE_CORRUPTED, WINBIO_E_DATABASE_CANT_CREATE};
    hr = zv_db_commit_image(path, *empty, true, status, handle);
    if (hr != S_OK) return hr;
    _UnlockDatabase(*handle);
    ZV_LOG_I("Create database file success!");
    ZV_LOG_I("open database file success!");
    if (image) *image = std::move(empty);
    return S_OK;
}

// The lock, once taken, is held only while the file is sized, read and checked, and is released
// whether the checks pass or not; the returned handle stays open but unlocked. On any failure
// after the open, the file is closed and *handle stays null.
HRESULT _OpenDatabase(const std::u16string& path, zvp_file** handle, ZV_DB_FILE_HEADER* header,
                      zv_db_image_ptr* image) {
    if (!handle || !header) return E_POINTER;
    *handle = nullptr;
    const std::string host = zv_db_host_path(path);
    ZV_LOG_I("_OpenDatabase filepath: %s", host.c_str());
    int32_t err = 0;
    zvp_file* f = zvp_file_open(host, ZVP_FILE_READ | ZVP_FILE_WRITE, kShareAll, ZVP_OPEN_EXISTING, 0, &err);
    if (!f) {
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
            ZV_LOG_E("Database file can not find, need to create database file first!");
            return WINBIO_E_DATABASE_CANT_FIND;
        }
        ZV_LOG_E("CreateFile fail err: %d", err);
        return WINBIO_E_DATABASE_CANT_OPEN;
    }
    ZV_LOG_I("open database file success!");
    HRESULT hr = _LockDatabase(f);
    uint64_t size = 0;
    zv_db_image_ptr img;
    if (hr == S_OK) {
        // A file at or above kZvDbMaxFileSize, or one whose size cannot be read, is refused before
        // any of its bytes are read.
        if (!zvp_file_size(f, &size) || size >= kZvDbMaxFileSize) hr = WINBIO_E_DATABASE_ALREADY_EXISTS;
        // This header read serves only the log line: its result does not change hr, and *header is
        // later taken from the verified image.
        if (hr == S_OK && _ReadFileHeader(f, header) == S_OK)
            ZV_LOG_I("Totalrecords: %llu, freeByte: %llu, delete records: %llu",
                     static_cast<ull>(header->TotalRecordCount), static_cast<ull>(header->FirstFreeByte),
                     static_cast<ull>(header->DeletedRecordCount));
        if (hr == S_OK) hr = zv_db_load_image(f, &img);
        _UnlockDatabase(f);
    }
    if (hr != S_OK) {
        zvp_file_close(f);
        return hr;
    }
    *header = img->header;
    *handle = f;
    if (image) *image = std::move(img);
    return S_OK;
}

namespace {

// Logs the live records the purge keeps, with their places in the new file.
void log_remaining(const zv_db_image& img) {
    // to starts where the first record goes and grows by each kept record's size. So a kept record
    // that followed a deleted one is logged with its old offset and the smaller offset it moves
    // to.
    uint64_t to = kZvDbFirstRecord, kept = 0;
    for (uint32_t n = 0; n < img.records.size(); ++n) {
        const uint64_t size = zv_db_get64(img.at(img.records[n]) + kZvRecSize);
        ZV_LOG_D("Record Delete Flg: %d RecordSize = %llu", img.deleted(n) ? 1 : 0, static_cast<ull>(size));
        if (img.deleted(n)) continue;
        ZV_LOG_D("Currentrecordsize: %llu, TotalRecorddataOffset: %llu, RemainRecorddataOffset: %llu",
                 static_cast<ull>(size), static_cast<ull>(img.records[n]), static_cast<ull>(to));
        to += size;
        ++kept;
    }
    ZV_LOG_I("Remain records: %llu", static_cast<ull>(kept));
}

}  // namespace

// The range lock may replace *handle and *image with those of the file the path names now, so the
// image is read through them only after the lock succeeds. The lock is released when it goes out
// of scope.
HRESULT zv_db_purge(const char16_t* path, zvp_file** handle, zv_db_image_ptr* image) {
    zv_db_range_lock lock(path, handle, image);
    HRESULT hr = lock.status();
    if (hr != S_OK) return hr;
    const zv_db_image& img = **image;
    ZV_LOG_I("Total records: %llu  delete records: %llu", static_cast<ull>(img.header.TotalRecordCount),
             static_cast<ull>(img.header.DeletedRecordCount));
    // An empty database reports no such record, before the deleted count is looked at.
    if (img.header.TotalRecordCount == 0) return WINBIO_E_DATABASE_NO_SUCH_RECORD;
    // Nothing deleted, nothing to take out: the file is left as it is.
    if (img.header.DeletedRecordCount == 0) return S_OK;
    log_remaining(img);
    zv_db_image_ptr next;
    hr = zv_db_image_purged(img, &next);
    if (hr != S_OK) return WINBIO_E_DATABASE_CORRUPTED;
    hr = lock.commit(next, {0, WINBIO_E_DATABASE_CORRUPTED, WINBIO_E_DATABASE_CORRUPTED, S_FALSE});
    // A failed rename leaves the old file, deleted records included, and is not an error.
    return hr == S_FALSE ? S_OK : hr;
}

// zv_db_purge may swap f for the new file's handle, so closing f afterwards closes whichever
// handle is current.
HRESULT _PurgeDeletedRecords(const std::u16string& path) {
    zvp_file* f = nullptr;
    ZV_DB_FILE_HEADER h{};
    zv_db_image_ptr image;
    HRESULT hr = _OpenDatabase(path, &f, &h, &image);
    if (hr != S_OK) return hr;
    hr = zv_db_purge(path.c_str(), &f, &image);
    zvp_file_close(f);
    return hr;
}
