// Storage adapter entries that do little or nothing beyond their checks, the
// interface table and the library's export.
#include "zv_storage_adapter.h"
#include "zv_storage_entry.h"

namespace {

// The unprivileged control entry accepts only a 64-byte send buffer and a 4-byte receive buffer.
// The privileged entry skips this size check.
constexpr size_t kControlSendSize = 64, kControlReceiveSize = 4;

// Needs a context but not an open database, unlike zv_storage_ready with need_open.
HRESULT context_check(PWINBIO_PIPELINE Pipeline) {
    if (!Pipeline) {
        ZV_LOG_E("Null pointer.");
        return E_POINTER;
    }
    if (!Pipeline->StorageContext) {
        ZV_LOG_E("Invalid device state.");
        return WINBIO_E_INVALID_DEVICE_STATE;
    }
    return S_OK;
}

// Shared body of the entries that do nothing beyond the context check; it logs under the caller's
// name.
HRESULT needs_context(const char* name, PWINBIO_PIPELINE Pipeline) {
    zv_storage_trace t(name);
    return t(context_check(Pipeline));
}

// Checks run in this order: null pointers, then context and open database, then buffer sizes. The
// buffers are only tested for null. For example, SendBufferSize 64 with ReceiveBufferSize 8 gives
// E_INVALIDARG through StorageAdapterControlUnit but S_OK through
// StorageAdapterControlUnitPrivileged.
HRESULT control_unit(const char* name, PWINBIO_PIPELINE Pipeline, const void* send, const void* receive,
                     const void* received, const void* status, bool any_size, size_t send_size, size_t receive_size) {
    zv_storage_trace t(name);
    if (!Pipeline || !send || !receive || !received || !status) return t(E_POINTER);
    WINIBIO_STORAGE_CONTEXT* ctx = nullptr;
    HRESULT hr = zv_storage_ready(Pipeline, true, &ctx);
    if (hr != S_OK) return t(hr);
    if (!any_size && (send_size != kControlSendSize || receive_size != kControlReceiveSize)) return t(E_INVALIDARG);
    return t(S_OK);
}

}  // namespace

HRESULT StorageAdapterControlUnit(PWINBIO_PIPELINE Pipeline, uint32_t /*ControlCode*/, uint8_t* SendBuffer,
                                  size_t SendBufferSize, uint8_t* ReceiveBuffer, size_t ReceiveBufferSize,
                                  size_t* ReceiveDataSize, uint32_t* OperationStatus) {
    return control_unit(__func__, Pipeline, SendBuffer, ReceiveBuffer, ReceiveDataSize, OperationStatus, false,
                        SendBufferSize, ReceiveBufferSize);
}

HRESULT StorageAdapterControlUnitPrivileged(PWINBIO_PIPELINE Pipeline, uint32_t /*ControlCode*/, uint8_t* SendBuffer,
                                            size_t SendBufferSize, uint8_t* ReceiveBuffer, size_t ReceiveBufferSize,
                                            size_t* ReceiveDataSize, uint32_t* OperationStatus) {
    return control_unit(__func__, Pipeline, SendBuffer, ReceiveBuffer, ReceiveDataSize, OperationStatus, true,
                        SendBufferSize, ReceiveBufferSize);
}

HRESULT StorageAdapterNotifyPowerChange(PWINBIO_PIPELINE Pipeline, uint32_t PowerEventType) {
    zv_storage_trace t(__func__);
    HRESULT hr = context_check(Pipeline);
    if (hr != S_OK) return t(hr);
    // Only the three listed power events are accepted, and each is just logged. Any other event
    // type gives E_INVALIDARG once the context check has passed.
    switch (PowerEventType) {
        case PBT_APMSUSPEND:
            ZV_LOG_I("PBT_APMSUSPEND");
            return t(S_OK);
        case PBT_APMPOWERSTATUSCHANGE:
            ZV_LOG_I("PBT_APMPOWERSTATUSCHANGE");
            return t(S_OK);
        case PBT_APMRESUMEAUTOMATIC:
            ZV_LOG_I("PBT_APMRESUMEAUTOMATIC");
            return t(S_OK);
        default:
            ZV_LOG_E("Invalid args.");
            return t(E_INVALIDARG);
    }
}

// These four check only for a context; they succeed whether or not a database is open.
HRESULT StorageAdapterPipelineInit(PWINBIO_PIPELINE Pipeline) { return needs_context(__func__, Pipeline); }
HRESULT StorageAdapterPipelineCleanup(PWINBIO_PIPELINE Pipeline) { return needs_context(__func__, Pipeline); }
HRESULT StorageAdapterActivate(PWINBIO_PIPELINE Pipeline) { return needs_context(__func__, Pipeline); }
HRESULT StorageAdapterDeactivate(PWINBIO_PIPELINE Pipeline) { return needs_context(__func__, Pipeline); }

HRESULT StorageAdapterQueryExtendedInfo(PWINBIO_PIPELINE Pipeline, WINBIO_EXTENDED_STORAGE_INFO* StorageInfo,
                                        size_t StorageInfoSize) {
    zv_storage_trace t(__func__);
    if (!Pipeline || !StorageInfo) {
        ZV_LOG_E("Null pointer.");
        return t(E_POINTER);
    }
    // The size is checked before the context, so a short buffer on a pipeline without a context
    // yields E_INVALIDARG rather than WINBIO_E_INVALID_DEVICE_STATE.
    if (StorageInfoSize < sizeof(WINBIO_EXTENDED_STORAGE_INFO)) {
        ZV_LOG_E("Invalid args.");
        return t(E_INVALIDARG);
    }
    HRESULT hr = context_check(Pipeline);
    if (hr != S_OK) return t(hr);
    // Only these three fields are written; the rest of *StorageInfo keeps whatever the caller put
    // there.
    StorageInfo->GenericStorageCapabilities = WINBIO_STORAGE_CAPABILITY_DATABASE;
    StorageInfo->Factor = WINBIO_TYPE_FINGERPRINT;
    StorageInfo->Specific.Fingerprint.Capabilities = WINBIO_FP_CAPABILITY_STORAGE;
    return t(S_OK);
}

HRESULT StorageAdapterNotifyDatabaseChange(PWINBIO_PIPELINE Pipeline, uint8_t RecordsAdded) {
    zv_storage_trace t(__func__);
    HRESULT hr = context_check(Pipeline);
    if (hr != S_OK) return t(hr);
    // RecordsAdded is only logged. No state changes, and no open database is required.
    ZV_LOG_I("RecordsAdded value: %d", RecordsAdded);
    return t(S_OK);
}

namespace {
// Checks the pointers in the order given and stops at the first null. It needs no context, so when
// every pointer is present it returns S_OK even on a pipeline that was never attached.
HRESULT all_present(const char* name, std::initializer_list<const void*> pointers) {
    zv_storage_trace t(name);
    for (const void* p : pointers)
        if (!p) {
            ZV_LOG_E("Null pointer.");
            return t(E_POINTER);
        }
    return t(S_OK);
}
}  // namespace

// Only checks for null; the identity and reserved values are never read.
HRESULT StorageAdapterReserved1(PWINBIO_PIPELINE Pipeline, WINBIO_IDENTITY* Identity, uint64_t* Reserved1,
                                uint64_t* Reserved2) {
    return all_present(__func__, {Pipeline, Identity, Reserved1, Reserved2});
}

HRESULT StorageAdapterReserved2(PWINBIO_PIPELINE Pipeline, WINBIO_IDENTITY* Identity) {
    return all_present(__func__, {Pipeline, Identity});
}

// Begin and commit only check their pointers; no record is read or changed.
HRESULT StorageAdapterUpdateRecordBegin(PWINBIO_PIPELINE Pipeline, WINBIO_IDENTITY* Identity,
                                        WINBIO_BIOMETRIC_SUBTYPE /*SubFactor*/, WINBIO_STORAGE_RECORD* RecordContents) {
    return all_present(__func__, {Pipeline, Identity, RecordContents});
}

HRESULT StorageAdapterUpdateRecordCommit(PWINBIO_PIPELINE Pipeline, WINBIO_STORAGE_RECORD* RecordContents) {
    return all_present(__func__, {Pipeline, RecordContents});
}

namespace {

// Positional initializer, so the entries must stay in the member order of
// WINBIO_STORAGE_INTERFACE. The version pair {5, 0} is what WbioQueryStorageInterface logs as 5.0.
WINBIO_STORAGE_INTERFACE g_storage_interface = {
    {5, 0},
    WINBIO_ADAPTER_TYPE_STORAGE,
    sizeof(WINBIO_STORAGE_INTERFACE),
    {0x10266c7f, 0xbafd, 0xa341, {0xae, 0x1c, 0x8f, 0xd5, 0x84, 0x59, 0x8d, 0x13}},
    StorageAdapterAttach,
    StorageAdapterDetach,
    StorageAdapterClearContext,
    StorageAdapterCreateDatabase,
    StorageAdapterEraseDatabase,
    StorageAdapterOpenDatabase,
    StorageAdapterCloseDatabase,
    StorageAdapterGetDataFormat,
    StorageAdapterGetDatabaseSize,
    StorageAdapterAddRecord,
    StorageAdapterDeleteRecord,
    StorageAdapterQueryBySubject,
    StorageAdapterQueryByContent,
    StorageAdapterGetRecordCount,
    StorageAdapterFirstRecord,
    StorageAdapterNextRecord,
    StorageAdapterGetCurrentRecord,
    StorageAdapterControlUnit,
    StorageAdapterControlUnitPrivileged,
    StorageAdapterNotifyPowerChange,
    StorageAdapterPipelineInit,
    StorageAdapterPipelineCleanup,
    StorageAdapterActivate,
    StorageAdapterDeactivate,
    StorageAdapterQueryExtendedInfo,
    StorageAdapterNotifyDatabaseChange,
    StorageAdapterReserved1,
    StorageAdapterReserved2,
    StorageAdapterUpdateRecordBegin,
    StorageAdapterUpdateRecordCommit,
};

}  // namespace

// Hands out the address of the single static table, so every caller shares it for the library's
// lifetime and nothing is copied.
extern "C" HRESULT WbioQueryStorageInterface(WINBIO_STORAGE_INTERFACE** StorageInterface) {
    if (!StorageInterface) {
        ZV_LOG_E("NULL pointer");
        return E_POINTER;
    }
    *StorageInterface = &g_storage_interface;
    ZV_LOG_I("Implementing StorageAdapter interface version %d.%d", g_storage_interface.Version.MajorVersion,
             g_storage_interface.Version.MinorVersion);
    return S_OK;
}
