// Storage adapter entries for the unit's lifecycle and its database file:
// attach, detach, clear, create, erase, open, close, format and size.
#include <cstring>
#include <new>
#include <string>

#include "zv_db_commit.h"
#include "zv_db_lock.h"
#include "zv_db_open.h"
#include "zv_settings.h"
#include "zv_storage_entry.h"

namespace {

// This fixed version is what GetDataFormat reports; the file header's own version is copied to
// ctx->Version but not returned there.
constexpr WINBIO_VERSION kFormatVersion = {1, 0};

// A path the context can keep whole: non-empty and at most 260 characters.
// Cutting a longer one would name another file, so it is refused instead.
HRESULT checked_path(const char16_t* path, std::u16string* out) {
    std::u16string p(path);
    if (p.empty()) return WINBIO_E_CONFIGURATION_FAILURE;
    if (p.size() > kZvDbPathMax) return E_INVALIDARG;
    *out = std::move(p);
    return S_OK;
}

// Takes ownership of the open file and its verified image. From here on, the pipeline's
// StorageHandle and ctx->Image describe this database.
void take_database(PWINBIO_PIPELINE p, WINIBIO_STORAGE_CONTEXT* ctx, zvp_file* f, zv_db_image_ptr image,
                   const WINBIO_UUID& id, const std::u16string& path) {
    const ZV_DB_FILE_HEADER& h = image->header;
    p->StorageHandle = f;
    ctx->IndexElementCount = h.IndexElementCount;
    ctx->DataFormat = h.DataFormat;
    ctx->Version = {h.MajorVersion, h.MinorVersion};
    // The id comes from the caller, not from the file header.
    ctx->DatabaseId = id;
    // Zero-filling first keeps the path terminated. checked_path caps it at kZvDbPathMax
    // characters, one fewer than the array holds.
    std::memset(ctx->DatabasePath, 0, sizeof ctx->DatabasePath);
    std::memcpy(ctx->DatabasePath, path.data(), path.size() * sizeof(char16_t));
    ctx->Image = std::move(image);
}

}  // namespace

HRESULT StorageAdapterAttach(PWINBIO_PIPELINE Pipeline) {
    zv_storage_trace t(__func__);
    if (!Pipeline) return t(E_POINTER);
    // A second attach on a pipeline that already has a context or an open database is refused, not
    // replaced.
    if (Pipeline->StorageContext || zv_storage_is_open(Pipeline)) return t(WINBIO_E_INVALID_DEVICE_STATE);
    auto* ctx = new (std::nothrow) WINIBIO_STORAGE_CONTEXT{};
    if (!ctx) return t(E_OUTOFMEMORY);
    _ResultSetInitialize(&ctx->ResultSet);
    // The MCU operations are captured once here and used by every later entry through ctx->Mcu.
    ctx->Mcu = zv_storage_mcu_ops_installed();
    Pipeline->StorageContext = ctx;
    return t(S_OK);
}

HRESULT StorageAdapterDetach(PWINBIO_PIPELINE Pipeline) {
    zv_storage_trace t(__func__);
    HRESULT hr = S_OK;
    if (!Pipeline) {
        hr = E_POINTER;
    } else if (WINIBIO_STORAGE_CONTEXT* ctx = Pipeline->StorageContext; !ctx) {
        hr = WINBIO_E_INVALID_DEVICE_STATE;
    } else {
        WINBIO_STORAGE_INTERFACE* si = Pipeline->StorageInterface;
        (si ? si->ClearContext : StorageAdapterClearContext)(Pipeline);
        (si ? si->CloseDatabase : StorageAdapterCloseDatabase)(Pipeline);
        // The context is freed only after clear and close have run, because both reach it through
        // the pipeline.
        Pipeline->StorageHandle = INVALID_HANDLE_VALUE;
        _ResultSetCleanup(&ctx->ResultSet);
        zv_storage_free_current(ctx);
        delete ctx;
        Pipeline->StorageContext = nullptr;
    }
    // This runs on every path, including a null pipeline or a missing context.
    zv_event_unregister();
    return t(hr);
}

HRESULT StorageAdapterClearContext(PWINBIO_PIPELINE Pipeline) {
    zv_storage_trace t(__func__);
    WINIBIO_STORAGE_CONTEXT* ctx = nullptr;
    HRESULT hr = zv_storage_ready(Pipeline, false, &ctx);
    if (hr != S_OK) return t(hr);
    _ResultSetClearContents(&ctx->ResultSet);
    zv_storage_free_current(ctx);
    return t(S_OK);
}

HRESULT StorageAdapterCreateDatabase(PWINBIO_PIPELINE Pipeline, WINBIO_UUID* DatabaseId, WINBIO_BIOMETRIC_TYPE Factor,
                                     WINBIO_UUID* Format, const char16_t* FilePath, const char16_t* ConnectString,
                                     size_t IndexElementCount, size_t /*InitialSize*/) {
    zv_storage_trace t(__func__);
    if (!Pipeline || !DatabaseId || !Format || !FilePath || !ConnectString) return t(E_POINTER);
    WINIBIO_STORAGE_CONTEXT* ctx = nullptr;
    HRESULT hr = zv_storage_ready(Pipeline, false, &ctx);
    if (hr != S_OK) return t(hr);
    // Creating while a database is open is refused, so an open handle is never overwritten.
    if (zv_storage_is_open(Pipeline)) return t(WINBIO_E_INVALID_DEVICE_STATE);
    std::u16string path;
    if ((hr = checked_path(FilePath, &path)) != S_OK) return t(hr);
    ZV_DB_FILE_HEADER h{};
    if (_InitializeFileHeader(DatabaseId, Factor, Format, IndexElementCount, &h) != S_OK)
        return t(WINBIO_E_DATABASE_CANT_CREATE);
    zvp_file* f = nullptr;
    zv_db_image_ptr image;
    hr = _CreateDatabase(h, path, &f, &image);
    if (hr == S_OK) take_database(Pipeline, ctx, f, std::move(image), *DatabaseId, path);
    return t(hr);
}

HRESULT StorageAdapterEraseDatabase(PWINBIO_PIPELINE Pipeline, WINBIO_UUID* DatabaseId, const char16_t* FilePath,
                                    const char16_t* ConnectString) {
    zv_storage_trace t(__func__);
    if (!Pipeline || !DatabaseId || !FilePath || !ConnectString) return t(E_POINTER);
    WINIBIO_STORAGE_CONTEXT* ctx = nullptr;
    HRESULT hr = zv_storage_ready(Pipeline, false, &ctx);
    if (hr != S_OK) return t(hr);
    // Erasing the database that is open on this pipeline is refused; it must be closed first.
    if (zv_storage_is_open(Pipeline)) return t(WINBIO_E_INVALID_DEVICE_STATE);
    // The MCU's templates go first, and whatever happens to them the file goes too.
    hr = DeleteAllFWFinger(ctx->Mcu, Pipeline->SensorHandle);
    // A failure here is only logged. The file is deleted anyway, so the file and the MCU can end
    // up out of step.
    if (hr != S_OK) ZV_LOG_E("DeleteAllFWFinger error 0x%x", static_cast<unsigned>(hr));
    // Fixed pause after the MCU command, before the file is opened.
    zvp_sleep_ms(50);
    const std::string host = zv_db_host_path(FilePath);
    ZV_LOG_I("StorageAdapterEraseDatabase filepath: %s", host.c_str());
    int32_t err = 0;
    // With share mode 0, the open fails if another handle already has the file open; that case is
    // reported as CANT_OPEN below.
    zvp_file* f = zvp_file_open(host, ZVP_FILE_READ | ZVP_FILE_WRITE, 0, ZVP_OPEN_EXISTING, 0, &err);
    if (!f) {
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
            ZV_LOG_E("Database file can not find, need to create database file first!");
            return t(WINBIO_E_DATABASE_CANT_FIND);
        }
        ZV_LOG_E("CreateFile fail err: %d", err);
        return t(WINBIO_E_DATABASE_CANT_OPEN);
    }
    ZV_LOG_I("open database file success!");
    // Deletion happens when this handle closes on the next line. If the flag cannot be set, the
    // file stays and CANT_ERASE is returned.
    hr = zvp_file_set_delete_on_close(f, true) ? S_OK : WINBIO_E_DATABASE_CANT_ERASE;
    zvp_file_close(f);
    return t(hr);
}

HRESULT StorageAdapterOpenDatabase(PWINBIO_PIPELINE Pipeline, WINBIO_UUID* DatabaseId, const char16_t* FilePath,
                                   const char16_t* ConnectString) {
    zv_storage_trace t(__func__);
    if (!Pipeline || !DatabaseId || !FilePath || !ConnectString) return t(E_POINTER);
    std::u16string path;
    // The path is checked before the pipeline state, so an empty or overlong path is reported even
    // on a pipeline that is not ready.
    HRESULT hr = checked_path(FilePath, &path);
    if (hr != S_OK) return t(hr);
    WINIBIO_STORAGE_CONTEXT* ctx = nullptr;
    if ((hr = zv_storage_ready(Pipeline, false, &ctx)) != S_OK) return t(hr);
    // Opening again while a database is open succeeds and keeps the existing handle and image,
    // even if FilePath names another file.
    if (zv_storage_is_open(Pipeline)) return t(S_OK);
    zvp_file* f = nullptr;
    ZV_DB_FILE_HEADER h{};
    zv_db_image_ptr image;
    hr = _OpenDatabase(path, &f, &h, &image);
    if (hr == S_OK) take_database(Pipeline, ctx, f, std::move(image), *DatabaseId, path);
    return t(hr);
}

HRESULT StorageAdapterCloseDatabase(PWINBIO_PIPELINE Pipeline) {
    zv_storage_trace t(__func__);
    WINIBIO_STORAGE_CONTEXT* ctx = nullptr;
    HRESULT hr = zv_storage_ready(Pipeline, true, &ctx);
    if (hr != S_OK) return t(hr);
    // Result elements point into images, so they are dropped before the purge may replace
    // ctx->Image.
    _ResultSetClearContents(&ctx->ResultSet);
    zv_storage_free_current(ctx);
    // Only a database with deleted records is rewritten; the file stays
    // usable whatever the purge does, and its status is not reported.
    zvp_file* f = zv_storage_file(Pipeline);
    // The purge may swap both the handle and the image, so the handle closed next is whichever the
    // purge left in f.
    zv_db_purge(ctx->DatabasePath, &f, &ctx->Image);
    zvp_file_close(f);
    // The handle is invalidated and the id and path are cleared, so zv_storage_is_open and later
    // entries see no database.
    Pipeline->StorageHandle = INVALID_HANDLE_VALUE;
    ctx->Image.reset();
    ctx->DatabaseId = WINBIO_UUID{};
    std::memset(ctx->DatabasePath, 0, sizeof ctx->DatabasePath);
    return t(S_OK);
}

HRESULT StorageAdapterGetDataFormat(PWINBIO_PIPELINE Pipeline, WINBIO_UUID* Format, WINBIO_VERSION* Version) {
    zv_storage_trace t(__func__);
    if (!Pipeline || !Format || !Version) return t(E_POINTER);
    WINIBIO_STORAGE_CONTEXT* ctx = nullptr;
    HRESULT hr = zv_storage_ready(Pipeline, true, &ctx);
    if (hr != S_OK) return t(hr);
    *Format = ctx->DataFormat;
    ZV_LOG_I("storage adaptor version:%u.%u", kFormatVersion.MajorVersion, kFormatVersion.MinorVersion);
    *Version = kFormatVersion;
    return t(S_OK);
}

HRESULT StorageAdapterGetDatabaseSize(PWINBIO_PIPELINE Pipeline, size_t* AvailableRecordCount,
                                      size_t* TotalRecordCount) {
    zv_storage_trace t(__func__);
    if (!Pipeline || !AvailableRecordCount || !TotalRecordCount) return t(E_POINTER);
    WINIBIO_STORAGE_CONTEXT* ctx = nullptr;
    HRESULT hr = zv_storage_ready(Pipeline, true, &ctx);
    if (hr != S_OK) return t(hr);
    zvp_file* f = zv_storage_file(Pipeline);
    // Taking the range lock may refresh the handle and the image.
    zv_db_range_lock lock(ctx->DatabasePath, &f, &ctx->Image);
    // The pipeline takes the refreshed handle before the lock's status is checked, so it never
    // keeps a stale one even when this entry fails.
    Pipeline->StorageHandle = f;
    if ((hr = lock.status()) != S_OK) return t(hr);
    const ZV_DB_FILE_HEADER& h = ctx->Image->header;
    *TotalRecordCount = h.TotalRecordCount - h.DeletedRecordCount;
    // Deleted records hold their places until the next purge; past the
    // places there are, none is available (never a negative count).
    *AvailableRecordCount = h.TotalRecordCount < kZvResultSetSlots ? kZvResultSetSlots - h.TotalRecordCount : 0;
    return t(S_OK);
}
