// Internals shared by the storage adapter's entry points: the enter/leave
// trace, the context and open checks, and the entries the table lists.
#pragma once
#include <cstdint>

#include "zv_log.h"
#include "zv_storage_context.h"
#include "zvp_clock.h"
#include "zvp_files.h"
#include "zvp_winbio.h"

// Logs "'name' enter." now and "'name, (0x..)' leave(n ms)." with the status
// when the entry returns.
class zv_storage_trace {
public:
    // Takes the start tick at construction so the leave line can report elapsed milliseconds.
    // name_ is kept as a bare pointer, so the string must outlive the trace; the entries pass
    // __func__ or a name derived from it.
    explicit zv_storage_trace(const char* name) : name_(name), start_(zvp_tick_ms()) { ZV_LOG_V("'%s' enter.", name_); }
    // Runs after the entry's return value has been built, so it logs whatever status the last
    // t(...) stored. For example, a trace started at tick 1000 that leaves at tick 1012 after
    // t(E_POINTER) prints leave(12 ms) with 0x80004003.
    ~zv_storage_trace() {
        ZV_LOG_V("'%s, (0x%x)' leave(%d ms).", name_, static_cast<unsigned>(hr_),
                 static_cast<int>(zvp_tick_ms() - start_));
    }
    // Not copyable, so each enter line is matched by exactly one leave line.
    zv_storage_trace(const zv_storage_trace&) = delete;
    zv_storage_trace& operator=(const zv_storage_trace&) = delete;
    // Stores the status and passes it through, so `return t(hr);` both returns the status and has
    // the destructor log it.
    HRESULT operator()(HRESULT hr) { return hr_ = hr; }

private:
    const char* name_;
    uint64_t start_;
    // Stays S_OK when an exit path returns without going through operator(), so that leave line
    // shows 0x0.
    HRESULT hr_ = S_OK;
};

// Both a null handle and INVALID_HANDLE_VALUE count as no open database.
inline bool zv_storage_is_open(const WINBIO_PIPELINE* p) {
    return p->StorageHandle && p->StorageHandle != INVALID_HANDLE_VALUE;
}
// Only a cast with no check; callers confirm the database is open first, through zv_storage_ready
// with need_open.
inline zvp_file* zv_storage_file(const WINBIO_PIPELINE* p) { return static_cast<zvp_file*>(p->StorageHandle); }

// E_POINTER for a null pipeline, WINBIO_E_INVALID_DEVICE_STATE without a
// context (or, with need_open, without an open database).
inline HRESULT zv_storage_ready(const WINBIO_PIPELINE* p, bool need_open, WINIBIO_STORAGE_CONTEXT** ctx) {
    // ctx must be a valid out-pointer. On E_POINTER, *ctx is left untouched.
    if (!p) return E_POINTER;
    *ctx = p->StorageContext;
    // *ctx is already set at this point, so a caller that gets WINBIO_E_INVALID_DEVICE_STATE for a
    // closed database still holds the context pointer.
    if (!*ctx || (need_open && !zv_storage_is_open(p))) return WINBIO_E_INVALID_DEVICE_STATE;
    return S_OK;
}

// Every entry takes Pipeline first. __VA_OPT__ drops the comma when no parameters follow, so
// ZV_STORAGE_ENTRY(StorageAdapterAttach) expands to HRESULT StorageAdapterAttach(PWINBIO_PIPELINE
// Pipeline).
#define ZV_STORAGE_ENTRY(name, ...) HRESULT name(PWINBIO_PIPELINE Pipeline __VA_OPT__(, ) __VA_ARGS__)

// Declared in the same order in which the positional interface table in zv_storage_misc.cpp lists
// them.
ZV_STORAGE_ENTRY(StorageAdapterAttach);
ZV_STORAGE_ENTRY(StorageAdapterDetach);
ZV_STORAGE_ENTRY(StorageAdapterClearContext);
ZV_STORAGE_ENTRY(StorageAdapterCreateDatabase, WINBIO_UUID* DatabaseId, WINBIO_BIOMETRIC_TYPE Factor,
                 WINBIO_UUID* Format, const char16_t* FilePath, const char16_t* ConnectString, size_t IndexElementCount,
                 size_t InitialSize);
ZV_STORAGE_ENTRY(StorageAdapterEraseDatabase, WINBIO_UUID* DatabaseId, const char16_t* FilePath,
                 const char16_t* ConnectString);
ZV_STORAGE_ENTRY(StorageAdapterOpenDatabase, WINBIO_UUID* DatabaseId, const char16_t* FilePath,
                 const char16_t* ConnectString);
ZV_STORAGE_ENTRY(StorageAdapterCloseDatabase);
ZV_STORAGE_ENTRY(StorageAdapterGetDataFormat, WINBIO_UUID* Format, WINBIO_VERSION* Version);
ZV_STORAGE_ENTRY(StorageAdapterGetDatabaseSize, size_t* AvailableRecordCount, size_t* TotalRecordCount);
ZV_STORAGE_ENTRY(StorageAdapterAddRecord, WINBIO_STORAGE_RECORD* RecordContents);
ZV_STORAGE_ENTRY(StorageAdapterDeleteRecord, WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor);
ZV_STORAGE_ENTRY(StorageAdapterQueryBySubject, WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor);
ZV_STORAGE_ENTRY(StorageAdapterQueryByContent, WINBIO_BIOMETRIC_SUBTYPE SubFactor, uint32_t* IndexVector,
                 size_t IndexElementCount);
ZV_STORAGE_ENTRY(StorageAdapterGetRecordCount, size_t* RecordCount);
ZV_STORAGE_ENTRY(StorageAdapterFirstRecord);
ZV_STORAGE_ENTRY(StorageAdapterNextRecord);
ZV_STORAGE_ENTRY(StorageAdapterGetCurrentRecord, WINBIO_STORAGE_RECORD* RecordContents);
ZV_STORAGE_ENTRY(StorageAdapterControlUnit, uint32_t ControlCode, uint8_t* SendBuffer, size_t SendBufferSize,
                 uint8_t* ReceiveBuffer, size_t ReceiveBufferSize, size_t* ReceiveDataSize, uint32_t* OperationStatus);
ZV_STORAGE_ENTRY(StorageAdapterControlUnitPrivileged, uint32_t ControlCode, uint8_t* SendBuffer, size_t SendBufferSize,
                 uint8_t* ReceiveBuffer, size_t ReceiveBufferSize, size_t* ReceiveDataSize, uint32_t* OperationStatus);
ZV_STORAGE_ENTRY(StorageAdapterNotifyPowerChange, uint32_t PowerEventType);
ZV_STORAGE_ENTRY(StorageAdapterPipelineInit);
ZV_STORAGE_ENTRY(StorageAdapterPipelineCleanup);
ZV_STORAGE_ENTRY(StorageAdapterActivate);
ZV_STORAGE_ENTRY(StorageAdapterDeactivate);
ZV_STORAGE_ENTRY(StorageAdapterQueryExtendedInfo, WINBIO_EXTENDED_STORAGE_INFO* StorageInfo, size_t StorageInfoSize);
ZV_STORAGE_ENTRY(StorageAdapterNotifyDatabaseChange, uint8_t RecordsAdded);
ZV_STORAGE_ENTRY(StorageAdapterReserved1, WINBIO_IDENTITY* Identity, uint64_t* Reserved1, uint64_t* Reserved2);
ZV_STORAGE_ENTRY(StorageAdapterReserved2, WINBIO_IDENTITY* Identity);
ZV_STORAGE_ENTRY(StorageAdapterUpdateRecordBegin, WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                 WINBIO_STORAGE_RECORD* RecordContents);
ZV_STORAGE_ENTRY(StorageAdapterUpdateRecordCommit, WINBIO_STORAGE_RECORD* RecordContents);
