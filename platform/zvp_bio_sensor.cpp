/*
 * Builds a 32-byte capture request and sends it to the reader by device control, waiting on an
 * event when the request is pending. It then checks the 20-byte answer header and trims the sample
 * to the record the header declares.
 */
#include "zvp_bio_sensor.h"

#include <cstring>

#include "zvp_sync.h"

namespace {

constexpr size_t kCaptureOutput = 512;
constexpr uint32_t kSensorAccept = 1;

uint32_t read32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

HRESULT hresult_from_error(int32_t error) {
    // Zero and negative values pass through unchanged; a positive error code keeps its low 16 bits
    // under 0x80070000, so 5 becomes 0x80070005.
    return error <= 0 ? error : static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu));
}

}  // namespace

HRESULT zvp_bio_sensor_capture(zvp_device_handle* sensor, WINBIO_BIR_PURPOSE purpose, zvp_bio_sample* sample,
                               const std::function<void()>& pending) {
    uint8_t params[32] = {};
    uint32_t payload = sizeof(params);
    uint16_t owner = 0x001B, type = 0x0401;
    std::memcpy(params, &payload, 4);
    params[4] = purpose;
    std::memcpy(params + 6, &owner, 2);
    std::memcpy(params + 8, &type, 2);
    params[28] = 0x01;  // raw data

    sample->data.assign(kCaptureOutput, 0);
    uint32_t returned = 0;
    zvp_overlapped ov;
    ov.event = zvp_event_create(true, false, nullptr);
    int32_t err = zvp_device_io_control(sensor, ZVP_IOCTL_BIOMETRIC_CAPTURE_DATA, params, sizeof(params),
                                        sample->data.data(), kCaptureOutput, &returned, &ov);
    if (err == ERROR_IO_PENDING) {
        // Runs once the request is queued, before the blocking wait.
        if (pending) pending();
        err = zvp_device_overlapped_result(sensor, &ov, &returned, true);
    }
    zvp_event_close(ov.event);
    if (err != 0) return hresult_from_error(err);
    if (returned < zvp_bio_sample::kHeader) return WINBIO_E_BAD_CAPTURE;
    const uint8_t* out = sample->data.data();
    HRESULT result = static_cast<HRESULT>(read32(out + 4));
    // Reject detail is stored before the result is checked, so a failed capture still reports it.
    sample->reject_detail = read32(out + 12);
    if (FAILED(result)) return result;
    if (read32(out + 8) != kSensorAccept) return WINBIO_E_BAD_CAPTURE;
    uint32_t record = read32(out + 16);
    // The record must hold at least a WINBIO_BIR and fit in what came back; with 300 bytes
    // returned, a record of up to 280 passes and data shrinks to 20 plus the record.
    if (record < sizeof(WINBIO_BIR) || record > returned - zvp_bio_sample::kHeader) return WINBIO_E_BAD_CAPTURE;
    sample->data.resize(zvp_bio_sample::kHeader + record);
    return S_OK;
}
