// The enhanced library's sensor adapter: its context, the entry points the
// interface table lists, and the helpers its files share. Every entry runs on
// the framework's pipeline thread, one at a time, except cancel, which the
// framework may call from another thread while a capture is pending; cancel
// therefore touches only the sensor handle, never the context.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zv_log.h"
#include "zvp_winbio_sensor.h"

constexpr uint32_t zv_sensor_ctl_code(uint32_t function) { return (0x0044u << 16) | (function << 2); }
constexpr uint32_t ZV_IOCTL_GET_ATTRIBUTES = zv_sensor_ctl_code(0x001);
constexpr uint32_t ZV_IOCTL_RESET = zv_sensor_ctl_code(0x002);
constexpr uint32_t ZV_IOCTL_GET_SENSOR_STATUS = zv_sensor_ctl_code(0x004);
constexpr uint32_t ZV_IOCTL_CAPTURE_DATA = zv_sensor_ctl_code(0x005);
constexpr uint32_t ZV_IOCTL_CONNECT_SECURE = zv_sensor_ctl_code(0x00B);

// The whole connection answer: header, MCU answer, both certificates.
constexpr size_t ZV_SECURE_CONNECTION_BUFFER = 3360;
// The request's input: the parameters' header, the host random and key.
constexpr size_t ZV_SECURE_CONNECTION_PARAMS = 108;

// The fallback capture format (ANSI INCITS 381).
constexpr uint16_t ZV_FORMAT_OWNER = 0x001B;
constexpr uint16_t ZV_FORMAT_TYPE = 0x0401;

struct WINIBIO_SENSOR_CONTEXT {
    zvp_overlapped overlapped;  // every capture request; its event is manual-reset
    uint8_t* attributes = nullptr;
    uint32_t attributes_size = 0;
    uint8_t* capture = nullptr;  // WINBIO_CAPTURE_DATA of the current capture
    uint32_t capture_size = 0;
    // Bytes the driver returned into `capture` for the current capture: the
    // capture-data size is trusted only as far as these reach.
    uint32_t capture_returned = 0;
    WINBIO_REGISTERED_FORMAT format{};  // 0/0 until chosen at the first capture
    WINBIO_UUID vendor_format{};
    WINBIO_SECURE_CONNECTION_DATA* connection = nullptr;
};

// Entry trace: "'name' enter." now, "'name, (0xhr)' leave(n ms)." at scope end.
class zv_sensor_trace {
public:
    explicit zv_sensor_trace(const char* name);
    ~zv_sensor_trace();
    zv_sensor_trace(const zv_sensor_trace&) = delete;
    zv_sensor_trace& operator=(const zv_sensor_trace&) = delete;
    HRESULT set(HRESULT hr) { return hr_ = hr; }

private:
    const char* name_;
    uint64_t start_ms_;
    HRESULT hr_ = S_OK;
};

// Where an entry's argument checks log from: its function, file and line, so
// that a shared check's error line reads as the entry's own.
struct zv_sensor_site {
    const char* function;
    const char* file;
    int line;
};
#define ZV_SENSOR_SITE (zv_sensor_site{__func__, __FILE__, __LINE__})

// The texts the argument checks log.
struct zv_sensor_check_texts {
    const char* null_pointer = "Null pointer.";
    const char* no_context = "Invalid device state.";
};

// The check an entry starts with: logs the null-pointer text and returns
// E_POINTER unless `present` (the pipeline and the entry's arguments).
// Inline, so that the analyzer sees the arguments checked in each entry.
inline HRESULT zv_sensor_check_arguments(bool present, const zv_sensor_site& site,
                                         const zv_sensor_check_texts& texts = {}) {
    if (present) return S_OK;
    ZV_LOG_E_AT(site.function, site.file, site.line, "%s", texts.null_pointer);
    return E_POINTER;
}
// The argument check, then the pipeline's sensor context: logs the
// no-context text and returns WINBIO_E_INVALID_DEVICE_STATE when there is
// none, else S_OK with *ctx set. `present` need not include the pipeline.
inline HRESULT zv_sensor_context_of(PWINBIO_PIPELINE p, bool present, const zv_sensor_site& site,
                                    WINIBIO_SENSOR_CONTEXT** ctx, const zv_sensor_check_texts& texts = {}) {
    const HRESULT hr = zv_sensor_check_arguments(present && p != nullptr, site, texts);
    if (FAILED(hr)) return hr;
    if (!p->SensorContext) {
        ZV_LOG_E_AT(site.function, site.file, site.line, "%s", texts.no_context);
        return WINBIO_E_INVALID_DEVICE_STATE;
    }
    *ctx = p->SensorContext;
    return S_OK;
}

zvp_device_handle* zv_sensor_handle(PWINBIO_PIPELINE pipeline);
// The capture data the driver really returned: false when the buffer holds
// no header, or its capture-data size reaches past the bytes returned.
bool zv_sensor_capture_span(const WINIBIO_SENSOR_CONTEXT* ctx, const uint8_t** data, uint32_t* size);
uint32_t zv_sensor_read32(const uint8_t* p);
void zv_sensor_write32(uint8_t* p, uint32_t v);
// Zeroes and frees a buffer of the context.
void zv_sensor_free(uint8_t** buffer, uint32_t* size);

HRESULT SensorAdapterAttach(PWINBIO_PIPELINE Pipeline);
HRESULT SensorAdapterDetach(PWINBIO_PIPELINE Pipeline);
HRESULT SensorAdapterClearContext(PWINBIO_PIPELINE Pipeline);
HRESULT SensorAdapterQueryStatus(PWINBIO_PIPELINE Pipeline, WINBIO_SENSOR_STATUS* Status);
HRESULT SensorAdapterReset(PWINBIO_PIPELINE Pipeline);
HRESULT SensorAdapterStartCapture(PWINBIO_PIPELINE Pipeline, WINBIO_BIR_PURPOSE Purpose,
                                  PWINBIO_OVERLAPPED* Overlapped);
HRESULT SensorAdapterFinishCapture(PWINBIO_PIPELINE Pipeline, WINBIO_REJECT_DETAIL* RejectDetail);
HRESULT SensorAdapterExportSensorData(PWINBIO_PIPELINE Pipeline, WINBIO_BIR** SampleBuffer, size_t* SampleSize);
HRESULT SensorAdapterCancel(PWINBIO_PIPELINE Pipeline);
HRESULT SensorAdapterPushDataToEngine(PWINBIO_PIPELINE Pipeline, WINBIO_BIR_PURPOSE Purpose,
                                      WINBIO_BIR_DATA_FLAGS Flags, WINBIO_REJECT_DETAIL* RejectDetail);
HRESULT SensorAdapterConnectSecure(PWINBIO_PIPELINE Pipeline, const WINBIO_SECURE_CONNECTION_PARAMS* ConnectionParams,
                                   WINBIO_SECURE_CONNECTION_DATA** ConnectionData);

extern "C" __attribute__((visibility("default"))) HRESULT WbioQuerySensorInterface(
    WINBIO_SENSOR_INTERFACE** SensorInterface);
