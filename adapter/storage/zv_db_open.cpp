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
    c.status = {WINBIO_E_DATABASE_CANT_CREATE, WINBIO_E_DATABASE_CANT_CREATE, WINBIO_E_DATABASE_CORRUPTED,
                WINBIO_E_DATABASE_CANT_CREATE};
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

namespace {

using ull = unsigned long long;

// Lists the live records as copies into the new file (neighbours coalesced)
// and the header the new file gets.
HRESULT GetRemainRecordsInfo(zvp_file* f, const ZV_DB_FILE_HEADER& h, zv_db_commit* c) {
    ZV_LOG_I("Total records: %llu  delete records: %llu", static_cast<ull>(h.TotalRecordCount),
             static_cast<ull>(h.DeletedRecordCount));
    if (h.TotalRecordCount == 0) return WINBIO_E_DATABASE_NO_SUCH_RECORD;
    c->header = h;
    c->header.FirstFreeByte = kZvDbFirstRecord;
    c->header.TotalRecordCount = c->header.DeletedRecordCount = 0;
    HRESULT hr = zv_db_walk_records(f, h, kZvDbRecordHeaderSize, [&](uint64_t offset, zv_db_buffer& head) {
        const uint64_t size = zv_db_get64(head.data() + kZvRecSize);
        const bool deleted = zv_db_get32(head.data()) & kZvRecDeleted;
        ZV_LOG_D("Record Delete Flg: %d RecordSize = %llu", deleted ? 1 : 0, static_cast<ull>(size));
        if (deleted) return S_OK;
        ZV_LOG_D("Currentrecordsize: %llu, TotalRecorddataOffset: %llu, RemainRecorddataOffset: %llu",
                 static_cast<ull>(size), static_cast<ull>(offset), static_cast<ull>(c->header.FirstFreeByte));
        if (!c->copies.empty() && c->copies.back().from + c->copies.back().len == offset)
            c->copies.back().len += size;
        else
            c->copies.push_back({offset, size});
        c->header.FirstFreeByte += size;
        c->header.TotalRecordCount += 1;
        return S_OK;
    });
    if (hr == S_OK) ZV_LOG_I("Remain records: %llu", static_cast<ull>(c->header.TotalRecordCount));
    return hr;
}

}  // namespace

HRESULT _PurgeDeletedRecords(const std::u16string& path) {
    zvp_file* f = nullptr;
    ZV_DB_FILE_HEADER h{};
    HRESULT hr = _OpenDatabase(path, &f, &h);
    if (hr != S_OK) return hr;
    hr = _LockDatabase(f);
    if (hr != S_OK) {
        zvp_file_close(f);
        return hr;
    }
    zv_db_commit c{};
    c.path = &path;
    c.source = f;
    c.status = {0, WINBIO_E_DATABASE_CORRUPTED, WINBIO_E_DATABASE_CORRUPTED, S_FALSE};
    hr = GetRemainRecordsInfo(f, h, &c);
    zvp_file* fresh = nullptr;
    if (hr == S_OK) hr = zv_db_commit_image(c, &fresh);
    _UnlockDatabase(f);
    zvp_file_close(f);
    zvp_file_close(fresh);
    // A failed rename leaves the old file, deleted records included, and is not an error.
    return hr == S_FALSE ? S_OK : hr;
}
