// The sensor adapter's capture: start (status check, the format chosen once,
// the buffer size learnt from the driver once), finish, export, cancel and
// the hand-over of the sample to the engine adapter.
//
// The capture-data size in the driver's answer is trusted only as far as the
// bytes the driver returned reach (zv_sensor_capture_span): finish, export
// and push refuse a size that points past them rather than read what the
// driver never wrote.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "zv_log.h"
#include "zv_sensor.h"

namespace {

constexpr uint32_t kSizeAnswer = 4;
// The largest capture buffer a size answer may ask for. The driver needs 162
// bytes; a size far beyond that is a faulty answer, not a reason to allocate
// (and send) gigabytes.
constexpr uint32_t kCaptureBufferMax = 64 * 1024;

bool size_in_range(uint32_t need) {
    if (need <= kCaptureBufferMax) return true;
    ZV_LOG_E("Capture size %u asked by the driver is out of range.", need);
    return false;
}

HRESULT hresult_of(int32_t error) { return zvp_hresult_from_error(error); }

// A capture buffer of `size` bytes, at least the capture header's.
bool allocate_capture(WINIBIO_SENSOR_CONTEXT* ctx, uint32_t size) {
    zv_sensor_free(&ctx->capture, &ctx->capture_size);
    if (size < WINBIO_CAPTURE_DATA_MIN) size = WINBIO_CAPTURE_DATA_MIN;
    ctx->capture = static_cast<uint8_t*>(std::calloc(1, size));
    if (!ctx->capture) return false;
    ctx->capture_size = size;
    ctx->capture_returned = 0;
    return true;
}

bool format_supported(const uint8_t* attributes, uint32_t size, WINBIO_REGISTERED_FORMAT f) {
    const uint32_t entries = zv_sensor_read32(attributes + WINBIO_SENSOR_ATTRIBUTES_FORMAT_COUNT);
    for (uint32_t i = 0; i < entries; ++i) {
        const size_t at = WINBIO_SENSOR_ATTRIBUTES_FORMATS + 4 * static_cast<size_t>(i);
        if (at + 4 > size) break;
        uint16_t owner, type;
        std::memcpy(&owner, attributes + at, 2);
        std::memcpy(&type, attributes + at + 2, 2);
        if (owner == f.Owner && type == f.Type) return true;
    }
    return false;
}

// The capture format: the engine's preferred one when the sensor lists it,
// else the fallback format.
HRESULT get_attributes(PWINBIO_PIPELINE p, WINIBIO_SENSOR_CONTEXT* ctx) {
    WINBIO_ENGINE_INTERFACE* engine = p->EngineInterface;
    if (engine && engine->QueryPreferredFormat) engine->QueryPreferredFormat(p, &ctx->format, &ctx->vendor_format);
    if (!ctx->attributes) {
        ctx->attributes = static_cast<uint8_t*>(std::calloc(1, WINBIO_SENSOR_ATTRIBUTES_SIZE));
        if (!ctx->attributes) return E_OUTOFMEMORY;
        ctx->attributes_size = WINBIO_SENSOR_ATTRIBUTES_SIZE;
    }
    uint32_t returned = 0;
    const int32_t err = zvp_device_io_control(zv_sensor_handle(p), ZV_IOCTL_GET_ATTRIBUTES, nullptr, 0, ctx->attributes,
                                              ctx->attributes_size, &returned);
    if (err != 0) {
        ZV_LOG_E("DeviceIoControl(.., IOCTL_BIOMETRIC_GET_ATTRIBUTES, ..) = '%x' failed",
                 static_cast<unsigned>(hresult_of(err)));
        return hresult_of(err);
    }
    if (!format_supported(ctx->attributes, returned, ctx->format)) ctx->format = {ZV_FORMAT_OWNER, ZV_FORMAT_TYPE};
    return S_OK;
}

HRESULT check_ready(PWINBIO_PIPELINE p) {
    WINBIO_SENSOR_STATUS status = 0;
    HRESULT hr = SensorAdapterQueryStatus(p, &status);
    if (FAILED(hr)) {
        ZV_LOG_W("SensorAdapterQueryStatus(..) = '%x' failed", static_cast<unsigned>(hr));
        return hr;
    }
    if (status == WINBIO_SENSOR_NOT_CALIBRATED) {
        hr = SensorAdapterQueryStatus(p, &status);
        if (FAILED(hr)) {
            ZV_LOG_E("Calibrate or queryStatus failed(%x)", static_cast<unsigned>(hr));
            return hr;
        }
    }
    if (status == WINBIO_SENSOR_BUSY) {
        ZV_LOG_E("The device is busy");
        return WINBIO_E_DEVICE_BUSY;
    }
    if (status != WINBIO_SENSOR_READY) {
        ZV_LOG_E("Invalid device state");
        return WINBIO_E_INVALID_DEVICE_STATE;
    }
    return S_OK;
}

// The first capture asks the driver how much room an answer needs.
HRESULT learn_capture_size(PWINBIO_PIPELINE p, WINIBIO_SENSOR_CONTEXT* ctx, const WINBIO_CAPTURE_PARAMETERS& params) {
    uint8_t need[kSizeAnswer] = {};
    uint32_t returned = 0;
    ZV_LOG_I("Send IoControlCode: IOCTL_BIOMETRIC_CAPTURE_DATA");
    zvp_device_handle* h = zv_sensor_handle(p);
    int32_t err = zvp_device_io_control(h, ZV_IOCTL_CAPTURE_DATA, &params, sizeof params, need, sizeof need, &returned,
                                        &ctx->overlapped);
    if (err == ERROR_IO_PENDING) err = zvp_device_overlapped_result(h, &ctx->overlapped, &returned, true);
    if (err != 0 || returned != kSizeAnswer) {
        if (err == 0) err = ERROR_INVALID_DATA;
        ZV_LOG_E("GetOverlappedResult(..) = '%x' failed", static_cast<unsigned>(hresult_of(err)));
        return hresult_of(err);
    }
    if (!size_in_range(zv_sensor_read32(need))) return WINBIO_E_INVALID_DEVICE_STATE;
    if (!allocate_capture(ctx, zv_sensor_read32(need))) {
        ZV_LOG_E("Out of memory");
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT finish_error(int32_t err) {
    switch (err) {
        case ERROR_OPERATION_ABORTED:
        case 1223:  // cancelled
            ZV_LOG_W("IO operation has cancelled");
            return WINBIO_E_CANCELED;
        case ERROR_NOT_FOUND:
            ZV_LOG_W("Cannot find a request to cancel");
            return S_OK;
        case ERROR_GEN_FAILURE:
            ZV_LOG_E("Sensor fail 0x%x", static_cast<unsigned>(err));
            return WINBIO_E_DEVICE_FAILURE;
        default:
            ZV_LOG_E("Other error 0x%x", static_cast<unsigned>(err));
            return hresult_of(err);
    }
}

}  // namespace

HRESULT SensorAdapterStartCapture(PWINBIO_PIPELINE p, WINBIO_BIR_PURPOSE purpose, PWINBIO_OVERLAPPED* overlapped) {
    zv_sensor_trace trace("SensorAdapterStartCapture");
    WINIBIO_SENSOR_CONTEXT* ctx = nullptr;
    const HRESULT checked = zv_sensor_context_of(p, overlapped != nullptr, ZV_SENSOR_SITE, &ctx);
    if (FAILED(checked)) return trace.set(checked);
    if (purpose == WINBIO_NO_PURPOSE_AVAILABLE) {
        ZV_LOG_E("Invalid args.");
        return trace.set(E_INVALIDARG);
    }
    *overlapped = nullptr;
    // Whatever happens below, the previous capture is over: a start that
    // fails must not leave its sample for export or push as if it were new.
    if (ctx->capture) OPENSSL_cleanse(ctx->capture, ctx->capture_size);
    ctx->capture_returned = 0;
    HRESULT hr = check_ready(p);
    if (FAILED(hr)) return trace.set(hr);
    if (ctx->format.Owner == 0 && ctx->format.Type == 0) {
        hr = get_attributes(p, ctx);
        if (FAILED(hr)) {
            ZV_LOG_E("_SensorAdapterGetAttributes(..) = '%x' failed", static_cast<unsigned>(hr));
            return trace.set(hr);
        }
    }
    WINBIO_CAPTURE_PARAMETERS params{};
    params.PayloadSize = sizeof params;
    params.Purpose = purpose;
    params.Format = ctx->format;
    params.VendorFormat = ctx->vendor_format;
    params.Flags = WINBIO_DATA_FLAG_RAW;
    if (ctx->capture) {
        SensorAdapterClearContext(p);
    } else {
        hr = learn_capture_size(p, ctx, params);
        if (FAILED(hr)) return trace.set(hr);
    }
    ctx->capture_returned = 0;
    ZV_LOG_I("Send IoControlCode: IOCTL_BIOMETRIC_CAPTURE_DATA");
    uint32_t returned = 0;
    const int32_t err = zvp_device_io_control(zv_sensor_handle(p), ZV_IOCTL_CAPTURE_DATA, &params, sizeof params,
                                              ctx->capture, ctx->capture_size, &returned, &ctx->overlapped);
    if (err == ERROR_IO_PENDING) {
        ZV_LOG_I("DeviceIoControl is ERROR_IO_PENDING");
        *overlapped = &ctx->overlapped;
        return trace.set(S_OK);
    }
    // Completed at once. A refusal the driver wrote into the header is the
    // result. Anything else is a capture like one that pended, only quicker (a
    // finger already down when the capture thread first polls, a size answer):
    // its result is in the overlapped block and the block's event is set, so
    // the framework's wait returns at once and finish capture reads it.
    // Reporting it as a failure would lose a real touch and leave the
    // framework with an invalid device state.
    if (err == 0) {
        ctx->capture_returned = returned;
        if (returned >= WINBIO_CAPTURE_DATA_SENSOR_STATUS) {
            const auto word = static_cast<HRESULT>(zv_sensor_read32(ctx->capture + WINBIO_CAPTURE_DATA_STATUS));
            if (FAILED(word)) {
                ZV_LOG_E("DeviceIoControl(.., IOCTL_BIOMETRIC_CAPTURE_DATA, ..) = '%x' failed",
                         static_cast<unsigned>(word));
                return trace.set(word);
            }
        }
        ZV_LOG_I("DeviceIoControl completed at once");
        *overlapped = &ctx->overlapped;
        return trace.set(S_OK);
    }
    ZV_LOG_E("DeviceIoControl(.., IOCTL_BIOMETRIC_CAPTURE_DATA, ..) = '%x' failed",
             static_cast<unsigned>(hresult_of(err)));
    return trace.set(hresult_of(err));
}

HRESULT SensorAdapterFinishCapture(PWINBIO_PIPELINE p, WINBIO_REJECT_DETAIL* reject_detail) {
    zv_sensor_trace trace("SensorAdapterFinishCapture");
    WINIBIO_SENSOR_CONTEXT* ctx = nullptr;
    const HRESULT checked = zv_sensor_context_of(p, reject_detail != nullptr, ZV_SENSOR_SITE, &ctx);
    if (FAILED(checked)) return trace.set(checked);
    *reject_detail = 0;
    uint32_t returned = 0;
    const int32_t err = zvp_device_overlapped_result(zv_sensor_handle(p), &ctx->overlapped, &returned, true);
    if (err != 0) return trace.set(finish_error(err));
    ctx->capture_returned = returned;
    if (returned == kSizeAnswer && ctx->capture) {
        const uint32_t need = zv_sensor_read32(ctx->capture);
        if (!size_in_range(need)) return trace.set(WINBIO_E_INVALID_DEVICE_STATE);
        if (!allocate_capture(ctx, need)) {
            ZV_LOG_E("Out of memory.");
            return trace.set(E_OUTOFMEMORY);
        }
        ZV_LOG_W("Bad caputre.");
        return trace.set(WINBIO_E_BAD_CAPTURE);
    }
    if (!ctx->capture || ctx->capture_size < WINBIO_CAPTURE_DATA_MIN) {
        ZV_LOG_E("Invalid device state.");
        return trace.set(WINBIO_E_INVALID_DEVICE_STATE);
    }
    uint8_t* c = ctx->capture;
    switch (zv_sensor_read32(c + WINBIO_CAPTURE_DATA_SENSOR_STATUS)) {
        case WINBIO_SENSOR_ACCEPT: {
            const uint8_t* data = nullptr;
            uint32_t size = 0;
            if (!zv_sensor_capture_span(ctx, &data, &size))
                zv_sensor_write32(c + WINBIO_CAPTURE_DATA_STATUS, static_cast<uint32_t>(WINBIO_E_BAD_CAPTURE));
            else
                ZV_LOG_I("The capture was acceptalbe.");
            break;
        }
        case WINBIO_SENSOR_REJECT:
            zv_sensor_write32(c + WINBIO_CAPTURE_DATA_STATUS, static_cast<uint32_t>(WINBIO_E_BAD_CAPTURE));
            break;
        case WINBIO_SENSOR_BUSY:
            zv_sensor_write32(c + WINBIO_CAPTURE_DATA_STATUS, static_cast<uint32_t>(WINBIO_E_DEVICE_BUSY));
            break;
        default:
            zv_sensor_write32(c + WINBIO_CAPTURE_DATA_STATUS, static_cast<uint32_t>(WINBIO_E_INVALID_DEVICE_STATE));
            break;
    }
    *reject_detail = zv_sensor_read32(c + WINBIO_CAPTURE_DATA_REJECT);
    return trace.set(static_cast<HRESULT>(zv_sensor_read32(c + WINBIO_CAPTURE_DATA_STATUS)));
}

HRESULT SensorAdapterExportSensorData(PWINBIO_PIPELINE p, WINBIO_BIR** sample, size_t* sample_size) {
    zv_sensor_trace trace("SensorAdapterExportSensorData");
    WINIBIO_SENSOR_CONTEXT* ctx = nullptr;
    const HRESULT checked = zv_sensor_context_of(p, sample != nullptr && sample_size != nullptr, ZV_SENSOR_SITE, &ctx);
    if (FAILED(checked)) return trace.set(checked);
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!zv_sensor_capture_span(ctx, &data, &size) || size == 0) {
        ZV_LOG_E("No capture data.");
        return trace.set(WINBIO_E_NO_CAPTURE_DATA);
    }
    auto* copy = static_cast<uint8_t*>(std::malloc(size));
    if (!copy) {
        ZV_LOG_E("Out of memory.");
        return trace.set(E_OUTOFMEMORY);
    }
    std::memcpy(copy, data, size);
    *sample = reinterpret_cast<WINBIO_BIR*>(copy);
    *sample_size = size;
    return trace.set(S_OK);
}

// Runs on any thread: it reads the sensor handle and nothing of the context.
HRESULT SensorAdapterCancel(PWINBIO_PIPELINE p) {
    zv_sensor_trace trace("SensorAdapterCancel");
    const HRESULT checked = zv_sensor_check_arguments(p != nullptr, ZV_SENSOR_SITE);
    if (FAILED(checked)) return trace.set(checked);
    zvp_device_handle* h = zv_sensor_handle(p);
    if (h == ZVP_INVALID_DEVICE_HANDLE || p->SensorHandle == INVALID_HANDLE_VALUE)
        return trace.set(WINBIO_E_INVALID_DEVICE_STATE);
    const int32_t err = zvp_device_cancel_io(h, nullptr);
    switch (err) {
        case 0:
            ZV_LOG_I("request cancel success");
            return trace.set(S_OK);
        case ERROR_OPERATION_ABORTED:
        case 1223:
            ZV_LOG_W("cancel error 0x%x", static_cast<unsigned>(err));
            return trace.set(WINBIO_E_CANCELED);
        case ERROR_NOT_FOUND:
            ZV_LOG_I("Cannot find a request to cancel");
            return trace.set(S_OK);
        case ERROR_GEN_FAILURE:
            ZV_LOG_E("Sensor fail 0x%x", static_cast<unsigned>(err));
            return trace.set(WINBIO_E_DEVICE_FAILURE);
        default:
            ZV_LOG_E("Other error 0x%x", static_cast<unsigned>(err));
            return trace.set(hresult_of(err));
    }
}

HRESULT SensorAdapterPushDataToEngine(PWINBIO_PIPELINE p, WINBIO_BIR_PURPOSE purpose, WINBIO_BIR_DATA_FLAGS,
                                      WINBIO_REJECT_DETAIL* reject_detail) {
    zv_sensor_trace trace("SensorAdapterPushDataToEngine");
    WINIBIO_SENSOR_CONTEXT* ctx = nullptr;
    const HRESULT checked = zv_sensor_context_of(p, reject_detail != nullptr, ZV_SENSOR_SITE, &ctx);
    if (FAILED(checked)) return trace.set(checked);
    if (!ctx->capture || ctx->capture_size < WINBIO_CAPTURE_DATA_MIN) {
        ZV_LOG_E("No capture data.");
        return trace.set(WINBIO_E_NO_CAPTURE_DATA);
    }
    const uint8_t* c = ctx->capture;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    const bool valid = zv_sensor_capture_span(ctx, &data, &size);
    if (valid && size != 0 && zv_sensor_read32(c + WINBIO_CAPTURE_DATA_SENSOR_STATUS) == WINBIO_SENSOR_ACCEPT) {
        WINBIO_ENGINE_INTERFACE* engine = p->EngineInterface;
        if (!engine) return trace.set(E_POINTER);
        if (!engine->AcceptSampleData) return trace.set(E_NOTIMPL);
        // The engine reads the record in place; it is never written through.
        auto* record = reinterpret_cast<WINBIO_BIR*>(const_cast<uint8_t*>(data));
        return trace.set(engine->AcceptSampleData(p, record, size, purpose, reject_detail));
    }
    if (static_cast<HRESULT>(zv_sensor_read32(c + WINBIO_CAPTURE_DATA_STATUS)) == WINBIO_E_BAD_CAPTURE) {
        *reject_detail = zv_sensor_read32(c + WINBIO_CAPTURE_DATA_REJECT);
        return trace.set(WINBIO_E_BAD_CAPTURE);
    }
    ZV_LOG_E("No capture data.");
    return trace.set(WINBIO_E_NO_CAPTURE_DATA);
}
