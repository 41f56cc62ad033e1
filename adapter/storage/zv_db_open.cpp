// Create, open and purge: the operations that work on the database by path.
#include "zv_db_open.h"

#include "zv_db_commit.h"
#include "zv_log.h"

namespace {

constexpr uint32_t kShareAll = ZVP_SHARE_READ | ZVP_SHARE_WRITE | ZVP_SHARE_DELETE;

}  // namespace

HRESULT _CreateDatabase(const ZV_DB_FILE_HEADER& header, const std::u16string& path, zvp_file** handle) {
    if (!handle) return E_POINTER;
    *handle = nullptr;
    const std::string host = zv_db_host_path(path);
    ZV_LOG_I("_CreateDatabase filepath: %s", host.c_str());
    if (zvp_file_exists(host)) {
        ZV_LOG_E("The special file is exist!");
        return WINBIO_E_DATABASE_ALREADY_EXISTS;
    }
    zv_db_commit c{};
    c.path = &path;
    c.header = header;
    c.create_new = true;
    c.status = {WINBIO_E_DATABASE_CANT_CREATE, WINBIO_E_DATABASE_CANT_CREATE, WINBIO_E_DATABASE_CORRUPTED};
    HRESULT hr = zv_db_commit_image(c, handle);
    if (hr == S_OK) {
        ZV_LOG_I("Create database file success!");
        ZV_LOG_I("open database file success!");
    }
    return hr;
}

HRESULT _OpenDatabase(const std::u16string& path, zvp_file** handle, ZV_DB_FILE_HEADER* header) {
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
    if (hr == S_OK) {
        if (!zvp_file_size(f, &size) || size >= kZvDbMaxFileSize) hr = WINBIO_E_DATABASE_ALREADY_EXISTS;
        if (hr == S_OK && _ReadFileHeader(f, header) == S_OK)
            ZV_LOG_I("Totalrecords: %llu, freeByte: %llu, delete records: %llu",
                     static_cast<unsigned long long>(header->TotalRecordCount),
                     static_cast<unsigned long long>(header->FirstFreeByte),
                     static_cast<unsigned long long>(header->DeletedRecordCount));
        if (hr == S_OK) hr = zv_db_verify(f, header);
        _UnlockDatabase(f);
    }
    if (hr != S_OK) {
        zvp_file_close(f);
        return hr;
    }
    *handle = f;
    return S_OK;
}
