// The engine interface table and the entries that answer without doing
// anything: not implemented, refused, or nothing to do.
#include "zv_engine.h"
#include "zv_engine_context.h"
#include "zv_log.h"

namespace {

// Logs the null argument and yields E_POINTER for the caller to pass through trace.
HRESULT null_pointer() {
    ZV_LOG_E("Null pointer.");
    return E_POINTER;
}

// The macro declares trace and returns on both branches, so it can only be a function's whole
// body. Its last statement lacks a semicolon, which the call site supplies.
#define ZV_NOT_IMPLEMENTED(cond)            \
    zv_entry_trace trace(__func__);         \
    if (cond) return trace(null_pointer()); \
    return trace(E_NOTIMPL)

HRESULT EngineAdapterQueryHashAlgorithms(PWINBIO_PIPELINE pipeline, size_t* count, size_t* size, uint8_t** buffer) {
    ZV_NOT_IMPLEMENTED(!pipeline || !count || !size || !buffer);
}

// A zero size is refused with E_INVALIDARG before the E_NOTIMPL answer, so checks run in this
// order: pointers, then size.
HRESULT EngineAdapterSetHashAlgorithm(PWINBIO_PIPELINE pipeline, size_t size, uint8_t* buffer) {
    zv_entry_trace trace(__func__);
    if (!pipeline || !buffer) return trace(null_pointer());
    if (size == 0) {
        ZV_LOG_E("Invalid args.");
        return trace(E_INVALIDARG);
    }
    return trace(E_NOTIMPL);
}

// *size is zeroed on the E_NOTIMPL answer, while *sample is left as the caller passed it.
HRESULT EngineAdapterExportEngineData(PWINBIO_PIPELINE pipeline, WINBIO_BIR_DATA_FLAGS, WINBIO_BIR** sample,
                                      size_t* size) {
    zv_entry_trace trace(__func__);
    if (!pipeline || !sample || !size) return trace(null_pointer());
    *size = 0;
    return trace(E_NOTIMPL);
}

HRESULT EngineAdapterGetEnrollmentHash(PWINBIO_PIPELINE pipeline, uint8_t** hash, size_t* size) {
    ZV_NOT_IMPLEMENTED(!pipeline || !hash || !size);
}

// Once the pointers check out, every control code is refused with E_INVALIDARG. The buffers,
// received and status are never read or written.
HRESULT EngineAdapterControlUnit(PWINBIO_PIPELINE pipeline, uint32_t, uint8_t* send, size_t, uint8_t* receive, size_t,
                                 size_t* received, uint32_t* status) {
    zv_entry_trace trace(__func__);
    if (!pipeline || !send || !receive || !received || !status) return trace(null_pointer());
    return trace(E_INVALIDARG);
}

HRESULT EngineAdapterControlUnitPrivileged(PWINBIO_PIPELINE pipeline, uint32_t, uint8_t* send, size_t, uint8_t* receive,
                                           size_t, size_t* received, uint32_t* status) {
    ZV_NOT_IMPLEMENTED(!pipeline || !send || !receive || !received || !status);
}

HRESULT EngineAdapterReserved_1(PWINBIO_PIPELINE pipeline, WINBIO_IDENTITY* identity) {
    ZV_NOT_IMPLEMENTED(!pipeline || !identity);
}

// Cleanup and cache refresh have nothing to do, and succeed for any non-null pipeline.
HRESULT EngineAdapterPipelineCleanup(PWINBIO_PIPELINE pipeline) {
    zv_entry_trace trace(__func__);
    if (!pipeline) return trace(null_pointer());
    return trace(S_OK);
}

HRESULT EngineAdapterRefreshCache(PWINBIO_PIPELINE pipeline) {
    zv_entry_trace trace(__func__);
    if (!pipeline) return trace(null_pointer());
    return trace(S_OK);
}

HRESULT EngineAdapterSelectCalibrationFormat(PWINBIO_PIPELINE pipeline, WINBIO_UUID* formats, size_t,
                                             WINBIO_UUID* selected, uint32_t* max_size) {
    ZV_NOT_IMPLEMENTED(!pipeline || !formats || !selected || !max_size);
}

HRESULT EngineAdapterSelectCalibrationData(PWINBIO_PIPELINE pipeline, uint8_t* buffer, size_t) {
    ZV_NOT_IMPLEMENTED(!pipeline || !buffer);
}

HRESULT EngineAdapterSetAccountPolicy(PWINBIO_PIPELINE pipeline, WINBIO_ACCOUNT_POLICY* policy, size_t) {
    ZV_NOT_IMPLEMENTED(!pipeline || !policy);
}

HRESULT EngineAdapterAcceptPrivateSensorTypeInfo(PWINBIO_PIPELINE pipeline, const uint8_t* info, size_t) {
    ZV_NOT_IMPLEMENTED(!pipeline || !info);
}

#undef ZV_NOT_IMPLEMENTED

// The initialisation is positional, so entries must stay in the field order of
// WINBIO_ENGINE_INTERFACE. The version {6, 0} matches the one logged in WbioQueryEngineInterface.
// The entries defined above in this anonymous namespace have internal linkage and are reached only
// through this table.
WINBIO_ENGINE_INTERFACE g_engine_interface = {
    {6, 0},
    WINBIO_ADAPTER_TYPE_ENGINE,
    sizeof(WINBIO_ENGINE_INTERFACE),
    {0xBE076D74, 0x0D8E, 0x4C39, {0xAB, 0x47, 0x8C, 0x97, 0x74, 0x3B, 0xE9, 0x0C}},
    EngineAdapterAttach,
    EngineAdapterDetach,
    EngineAdapterClearContext,
    EngineAdapterQueryPreferredFormat,
    EngineAdapterQueryIndexVectorSize,
    EngineAdapterQueryHashAlgorithms,
    EngineAdapterSetHashAlgorithm,
    EngineAdapterQuerySampleHint,
    EngineAdapterAcceptSampleData,
    EngineAdapterExportEngineData,
    EngineAdapterVerifyFeatureSet,
    EngineAdapterIdentifyFeatureSet,
    EngineAdapterCreateEnrollment,
    EngineAdapterUpdateEnrollment,
    EngineAdapterGetEnrollmentStatus,
    EngineAdapterGetEnrollmentHash,
    EngineAdapterCheckForDuplicate,
    EngineAdapterCommitEnrollment,
    EngineAdapterDiscardEnrollment,
    EngineAdapterControlUnit,
    EngineAdapterControlUnitPrivileged,
    EngineAdapterNotifyPowerChange,
    EngineAdapterReserved_1,
    EngineAdapterPipelineInit,
    EngineAdapterPipelineCleanup,
    EngineAdapterActivate,
    EngineAdapterDeactivate,
    EngineAdapterQueryExtendedInfo,
    EngineAdapterIdentifyAll,
    EngineAdapterSetEnrollmentSelector,
    EngineAdapterSetEnrollmentParameters,
    EngineAdapterQueryExtendedEnrollmentStatus,
    EngineAdapterRefreshCache,
    EngineAdapterSelectCalibrationFormat,
    EngineAdapterSelectCalibrationData,
    EngineAdapterSetAccountPolicy,
    EngineAdapterCreateKey,
    EngineAdapterIdentifyFeatureSetSecure,
    EngineAdapterAcceptPrivateSensorTypeInfo,
    EngineAdapterCreateEnrollmentAuthenticated,
    EngineAdapterIdentifyFeatureSetAuthenticated,
};

}  // namespace

// Hands out the address of the one static table, which stays valid for the module's lifetime and
// is the same for every caller.
extern "C" HRESULT WbioQueryEngineInterface(WINBIO_ENGINE_INTERFACE** table) {
    if (!table) {
        ZV_LOG_E("NULL pointer");
        return E_POINTER;
    }
    ZV_LOG_I("Implementing EngineAdapter interface version %d.%d", 6, 0);
    *table = &g_engine_interface;
    return S_OK;
}
