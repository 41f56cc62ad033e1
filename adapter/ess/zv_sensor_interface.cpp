// The sensor adapter's interface table, its life-cycle entries and the
// entries that only answer for themselves (status, reset, power events,
// extended information, and those this sensor does not offer).
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "zv_log.h"
#include "zv_sensor.h"
#include "zv_settings.h"
#include "zvp_clock.h"
#include "zvp_sync.h"

// Builds the sensor interface table that the framework fetches through WbioQuerySensorInterface,
// and implements the entries that need no capture: attach, detach and clear of the per-pipeline
// context, status and reset through device I/O controls, extended information, power
// notifications, and entries that only return a fixed result. Each entry opens a zv_sensor_trace
// that logs on entry and, on leaving, logs the HRESULT passed to set and the elapsed milliseconds.
// Attach creates the context that the other context entries look up. Detach cancels a pending
// capture and waits for it before the capture and attributes buffers are wiped and freed.
// zv_sensor_capture_span limits capture data to the bytes the driver actually returned.
zv_sensor_trace::zv_sensor_trace(const char* name) : name_(name), start_ms_(zvp_tick_ms()) {
    ZV_LOG_I("'%s' enter.", name_);
}

// Logs whatever was last handed to set, so each entry returns through trace.set for the leave line
// to show its real result.
zv_sensor_trace::~zv_sensor_trace() {
    ZV_LOG_I("'%s, (0x%x)' leave(%d ms).", name_, static_cast<unsigned>(hr_),
             static_cast<int>(zvp_tick_ms() - start_ms_));
}

zvp_device_handle* zv_sensor_handle(PWINBIO_PIPELINE pipeline) {
    return static_cast<zvp_device_handle*>(pipeline->SensorHandle);
}

// memcpy lets p sit at any offset in a byte buffer without alignment trouble; the value is read in
// host byte order.
uint32_t zv_sensor_read32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void zv_sensor_write32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// Wipes the bytes before freeing so capture or attribute contents do not linger in released
// memory; resetting both pointer and size makes a repeat call on the same pair free nothing.
void zv_sensor_free(uint8_t** buffer, uint32_t* size) {
    if (*buffer) {
        OPENSSL_cleanse(*buffer, *size);
        std::free(*buffer);
    }
    *buffer = nullptr;
    *size = 0;
}

// Returns the sample that follows the capture header, or false when there is no buffer, the buffer
// is under the minimum, or the header's size field claims more than was returned.
bool zv_sensor_capture_span(const WINIBIO_SENSOR_CONTEXT* ctx, const uint8_t** data, uint32_t* size) {
    if (!ctx->capture || ctx->capture_size < WINBIO_CAPTURE_DATA_MIN) return false;
    // The bound is the smaller of the bytes the driver returned and the buffer size, so a returned
    // count larger than the buffer is never trusted.
    const uint32_t limit = ctx->capture_returned < ctx->capture_size ? ctx->capture_returned : ctx->capture_size;
    if (limit < WINBIO_CAPTURE_DATA_HEADER) return false;
    const uint32_t n = zv_sensor_read32(ctx->capture + WINBIO_CAPTURE_DATA_SIZE);
    // The subtraction cannot wrap because limit is at least the header here, and comparing this
    // way avoids overflowing header + n for a forged size. Example: 24 bytes returned, a 20-byte
    // header and a claimed 140 gives 140 > 4, so it is refused.
    if (n > limit - WINBIO_CAPTURE_DATA_HEADER) {
        ZV_LOG_E("Capture data size %u reaches past the %u bytes returned.", n, limit);
        return false;
    }
    *data = ctx->capture + WINBIO_CAPTURE_DATA_HEADER;
    *size = n;
    return true;
}

namespace {

HRESULT hresult_of(int32_t error) { return zvp_hresult_from_error(error); }

// Entries this sensor does not offer answer E_NOTIMPL, and nothing_to_do answers S_OK for those
// that need no action; both still produce the enter and leave log lines.
HRESULT not_implemented(const char* name) {
    zv_sensor_trace trace(name);
    return trace.set(E_NOTIMPL);
}

HRESULT nothing_to_do(PWINBIO_PIPELINE, const char* name) {
    zv_sensor_trace trace(name);
    return trace.set(S_OK);
}

HRESULT SensorAdapterSetMode(PWINBIO_PIPELINE p, WINBIO_SENSOR_MODE) {
    return nothing_to_do(p, "SensorAdapterSetMode");
}
HRESULT SensorAdapterSetIndicatorStatus(PWINBIO_PIPELINE, WINBIO_INDICATOR_STATUS) {
    return not_implemented("SensorAdapterSetIndicatorStatus");
}
HRESULT SensorAdapterGetIndicatorStatus(PWINBIO_PIPELINE, WINBIO_INDICATOR_STATUS*) {
    return not_implemented("SensorAdapterGetIndicatorStatus");
}
HRESULT SensorAdapterControlUnit(PWINBIO_PIPELINE, uint32_t, uint8_t*, size_t, uint8_t*, size_t, size_t*, uint32_t*) {
    return not_implemented("SensorAdapterControlUnit");
}
HRESULT SensorAdapterControlUnitPrivileged(PWINBIO_PIPELINE, uint32_t, uint8_t*, size_t, uint8_t*, size_t, size_t*,
                                           uint32_t*) {
    return not_implemented("SensorAdapterControlUnitPrivileged");
}

// The three listed power events are only logged and accepted; any other event value is answered
// with E_INVALIDARG.
HRESULT SensorAdapterNotifyPowerChange(PWINBIO_PIPELINE, uint32_t event) {
    zv_sensor_trace trace("SensorAdapterNotifyPowerChange");
    switch (event) {
        case PBT_APMSUSPEND:
            ZV_LOG_I("PBT_APMSUSPEND");
            return trace.set(S_OK);
        case PBT_APMPOWERSTATUSCHANGE:
            ZV_LOG_I("PBT_APMPOWERSTATUSCHANGE");
            return trace.set(S_OK);
        case PBT_APMRESUMEAUTOMATIC:
            ZV_LOG_I("PBT_APMRESUMEAUTOMATIC");
            return trace.set(S_OK);
        default:
            ZV_LOG_E("Invalid args.");
            return trace.set(E_INVALIDARG);
    }
}

HRESULT SensorAdapterPiplelineInit(PWINBIO_PIPELINE p) { return nothing_to_do(p, "SensorAdapterPiplelineInit"); }
HRESULT SensorAdapterPipelineCleanup(PWINBIO_PIPELINE p) { return nothing_to_do(p, "SensorAdapterPipelineCleanup"); }
HRESULT SensorAdapterActivate(PWINBIO_PIPELINE p) { return nothing_to_do(p, "SensorAdapterActivate"); }
HRESULT SensorAdapterDeactivate(PWINBIO_PIPELINE p) { return nothing_to_do(p, "SensorAdapterDeactivate"); }

HRESULT SensorAdapterQueryExtendedInfo(PWINBIO_PIPELINE p, WINBIO_EXTENDED_SENSOR_INFO* info, size_t size) {
    zv_sensor_trace trace("SensorAdapterQueryExtendedInfo");
    const HRESULT checked = zv_sensor_check_arguments(p != nullptr && info != nullptr, ZV_SENSOR_SITE);
    if (FAILED(checked)) return trace.set(checked);
    // The size is checked before the memset, so the memset never writes past the caller's buffer.
    if (size < WINBIO_EXTENDED_SENSOR_INFO_SIZE) {
        ZV_LOG_E("Invalid args.");
        return trace.set(E_INVALIDARG);
    }
    // The whole block is zeroed first, so every field not set below reads as 0.
    std::memset(info, 0, WINBIO_EXTENDED_SENSOR_INFO_SIZE);
    info->GenericSensorCapabilities = WINBIO_GENERIC_SENSOR_CAPABILITIES;
    info->Factor = WINBIO_TYPE_FINGERPRINT;
    info->Specific[0] = 0;
    return trace.set(S_OK);
}

HRESULT SensorAdapterQueryCalibrationFormats(PWINBIO_PIPELINE, WINBIO_UUID*, size_t, size_t*) {
    return not_implemented("SensorAdapterQueryCalibrationFormats");
}
HRESULT SensorAdapterSetCallibrationFormat(PWINBIO_PIPELINE, WINBIO_UUID*) {
    return not_implemented("SensorAdapterSetCallibrationFormat");
}
HRESULT SensorAdapterAcceptCalibrationData(PWINBIO_PIPELINE, uint8_t*, size_t) {
    return not_implemented("SensorAdapterAcceptCalibrationData");
}
HRESULT SensorAdapterAsyncImportRawBuffer(PWINBIO_PIPELINE, uint8_t*, size_t, uint8_t**, size_t*) {
    return not_implemented("SensorAdapterAsyncImportRawBuffer");
}
HRESULT SensorAdapterAsyncImportSecureBuffer(PWINBIO_PIPELINE, WINBIO_UUID, uint8_t*, size_t, uint8_t**, size_t*) {
    return not_implemented("SensorAdapterAsyncImportSecureBuffer");
}
HRESULT SensorAdapterQueryPrivateSensorType(PWINBIO_PIPELINE, uint8_t*, size_t, size_t*) {
    return not_implemented("SensorAdapterQueryPrivateSensorType");
}
HRESULT SensorAdapterStartCaptureEx(PWINBIO_PIPELINE, WINBIO_BIR_PURPOSE, const void*, size_t, uint8_t,
                                    PWINBIO_OVERLAPPED*) {
    return not_implemented("SensorAdapterStartCaptureEx");
}
HRESULT SensorAdapterStartNotifyWake(PWINBIO_PIPELINE, PWINBIO_OVERLAPPED*) {
    return not_implemented("SensorAdapterStartNotifyWake");
}
HRESULT SensorAdapterFinishNotifyWake(PWINBIO_PIPELINE, uint32_t*) {
    return not_implemented("SensorAdapterFinishNotifyWake");
}

// Entries must stay in the field order of WINBIO_SENSOR_INTERFACE, because the framework calls
// them by position. The table carries version 6.0, its own size and the adapter's identifier.
WINBIO_SENSOR_INTERFACE g_sensor_interface = {
    {6, 0},
    WINBIO_ADAPTER_TYPE_SENSOR,
    sizeof(WINBIO_SENSOR_INTERFACE),
    {0xa545298c, 0xec34, 0x4306, {0x84, 0x12, 0x83, 0x12, 0x5d, 0xca, 0xfa, 0xe1}},
    SensorAdapterAttach,
    SensorAdapterDetach,
    SensorAdapterClearContext,
    SensorAdapterQueryStatus,
    SensorAdapterReset,
    SensorAdapterSetMode,
    SensorAdapterSetIndicatorStatus,
    SensorAdapterGetIndicatorStatus,
    SensorAdapterStartCapture,
    SensorAdapterFinishCapture,
    SensorAdapterExportSensorData,
    SensorAdapterCancel,
    SensorAdapterPushDataToEngine,
    SensorAdapterControlUnit,
    SensorAdapterControlUnitPrivileged,
    SensorAdapterNotifyPowerChange,
    SensorAdapterPiplelineInit,
    SensorAdapterPipelineCleanup,
    SensorAdapterActivate,
    SensorAdapterDeactivate,
    SensorAdapterQueryExtendedInfo,
    SensorAdapterQueryCalibrationFormats,
    SensorAdapterSetCallibrationFormat,
    SensorAdapterAcceptCalibrationData,
    SensorAdapterAsyncImportRawBuffer,
    SensorAdapterAsyncImportSecureBuffer,
    SensorAdapterQueryPrivateSensorType,
    SensorAdapterConnectSecure,
    SensorAdapterStartCaptureEx,
    SensorAdapterStartNotifyWake,
    SensorAdapterFinishNotifyWake,
};

}  // namespace

HRESULT SensorAdapterAttach(PWINBIO_PIPELINE p) {
    zv_sensor_trace trace("SensorAdapterAttach");
    const HRESULT checked = zv_sensor_check_arguments(p != nullptr, ZV_SENSOR_SITE);
    if (FAILED(checked)) return trace.set(checked);
    // A pipeline that already holds a context is refused rather than given a second one, which
    // would orphan the first.
    if (p->SensorContext) {
        ZV_LOG_E("Invalid device state.");
        return trace.set(WINBIO_E_INVALID_DEVICE_STATE);
    }
    auto* ctx = new (std::nothrow) WINIBIO_SENSOR_CONTEXT();
    // A context whose event could not be created is deleted and reported as out of memory, the
    // same as a failed allocation; deleting a null ctx does nothing.
    if (ctx) ctx->overlapped.event = zvp_event_create(true, false, nullptr);
    if (!ctx || !ctx->overlapped.event) {
        ZV_LOG_E("out of memory");
        delete ctx;
        return trace.set(E_OUTOFMEMORY);
    }
    p->SensorContext = ctx;
    return trace.set(S_OK);
}

HRESULT SensorAdapterDetach(PWINBIO_PIPELINE p) {
    zv_sensor_trace trace("SensorAdapterDetach");
    WINIBIO_SENSOR_CONTEXT* ctx = nullptr;
    const HRESULT checked = zv_sensor_context_of(p, true, ZV_SENSOR_SITE, &ctx);
    if (FAILED(checked)) return trace.set(checked);
    // A capture still pending would write into the buffer freed below: cancel
    // it and collect its result before anything is released.
    if (p->SensorInterface && p->SensorInterface->Cancel) p->SensorInterface->Cancel(p);
    // A request was issued on this block, so this waits until the driver has completed it, even
    // late after the cancel. The result is ignored because the capture is being discarded.
    if (ctx->overlapped.internal) {
        uint32_t n = 0;
        (void)zvp_device_overlapped_result(zv_sensor_handle(p), &ctx->overlapped, &n, true);
    }
    // The pipeline is unhooked before anything is freed, so it never points at a context that is
    // being torn down.
    p->SensorContext = nullptr;
    zv_sensor_free(&ctx->capture, &ctx->capture_size);
    zv_sensor_free(&ctx->attributes, &ctx->attributes_size);
    zvp_event_close(ctx->overlapped.event);
    delete ctx;
    zv_event_unregister();
    return trace.set(S_OK);
}

HRESULT SensorAdapterClearContext(PWINBIO_PIPELINE p) {
    zv_sensor_trace trace("SensorAdapterClearContext");
    WINIBIO_SENSOR_CONTEXT* ctx = nullptr;
    const HRESULT checked = zv_sensor_context_of(p, true, ZV_SENSOR_SITE, &ctx);
    if (FAILED(checked)) return trace.set(checked);
    // Contents are wiped but the buffers and their sizes are kept for the next capture. Zeroing
    // capture_returned makes zv_sensor_capture_span refuse, so export and push find no sample.
    if (ctx->capture) OPENSSL_cleanse(ctx->capture, ctx->capture_size);
    if (ctx->attributes) OPENSSL_cleanse(ctx->attributes, ctx->attributes_size);
    ctx->capture_returned = 0;
    return trace.set(S_OK);
}

HRESULT SensorAdapterQueryStatus(PWINBIO_PIPELINE p, WINBIO_SENSOR_STATUS* status) {
    zv_sensor_trace trace("SensorAdapterQueryStatus");
    const HRESULT checked = zv_sensor_check_arguments(p != nullptr && status != nullptr, ZV_SENSOR_SITE);
    if (FAILED(checked)) return trace.set(checked);
    uint8_t diagnostics[WINBIO_DIAGNOSTICS_SIZE] = {};
    uint32_t returned = 0;
    // The status is the 32-bit field at WINBIO_DIAGNOSTICS_SENSOR_STATUS in the diagnostics block;
    // a driver error becomes its HRESULT through zvp_hresult_from_error.
    const int32_t err = zvp_device_io_control(zv_sensor_handle(p), ZV_IOCTL_GET_SENSOR_STATUS, nullptr, 0, diagnostics,
                                              sizeof diagnostics, &returned);
    if (err != 0) {
        ZV_LOG_E("DeviceIoControl(.., IOCTL_BIOMETRIC_GET_SENSOR_STATUS, ..) = '%x' failed",
                 static_cast<unsigned>(hresult_of(err)));
        return trace.set(hresult_of(err));
    }
    *status = zv_sensor_read32(diagnostics + WINBIO_DIAGNOSTICS_SENSOR_STATUS);
    return trace.set(S_OK);
}

HRESULT SensorAdapterReset(PWINBIO_PIPELINE p) {
    zv_sensor_trace trace("SensorAdapterReset");
    const HRESULT checked = zv_sensor_check_arguments(p != nullptr, ZV_SENSOR_SITE);
    if (FAILED(checked)) return trace.set(checked);
    uint8_t blank[WINBIO_BLANK_PAYLOAD_SIZE] = {};
    uint32_t returned = 0;
    const int32_t err =
        zvp_device_io_control(zv_sensor_handle(p), ZV_IOCTL_RESET, nullptr, 0, blank, sizeof blank, &returned);
    if (err != 0) {
        ZV_LOG_E("DeviceIoControl(.., IOCTL_BIOMETRIC_RESET, ..) = '%x' failed",
                 static_cast<unsigned>(hresult_of(err)));
        return trace.set(hresult_of(err));
    }
    // After a successful I/O control, any nonzero value in the payload's second 32-bit word means
    // the device failed the reset, whatever code it holds.
    if (zv_sensor_read32(blank + 4) != 0) return trace.set(WINBIO_E_DEVICE_FAILURE);
    return trace.set(S_OK);
}

// Exported entry point for the framework. It hands out the address of the single static table, and
// a null out pointer gets E_POINTER.
extern "C" HRESULT WbioQuerySensorInterface(WINBIO_SENSOR_INTERFACE** SensorInterface) {
    if (!SensorInterface) return E_POINTER;
    ZV_LOG_I("Implementing SensorAdapter interface version %d.%d", g_sensor_interface.Version.MajorVersion,
             g_sensor_interface.Version.MinorVersion);
    *SensorInterface = &g_sensor_interface;
    return S_OK;
}
