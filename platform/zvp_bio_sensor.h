// The platform's own sensor adapter for the standard configuration: one
// capture through the reader's standard capture request, the sample returned
// as the framework hands it to the engine.
#pragma once
#include <functional>
#include <vector>

#include "zvp_devctl.h"
#include "zvp_winbio_engine.h"

constexpr uint32_t ZVP_IOCTL_BIOMETRIC_CAPTURE_DATA = (0x0044u << 16) | (0x005u << 2);

struct zvp_bio_sample {
    std::vector<uint8_t> data;  // the capture answer: 20-byte header, then the record
    WINBIO_REJECT_DETAIL reject_detail = 0;
    WINBIO_BIR* record() { return reinterpret_cast<WINBIO_BIR*>(data.data() + kHeader); }
    size_t record_size() const { return data.size() - kHeader; }
    static constexpr size_t kHeader = 20;
};

// Sends one capture for the purpose and waits for it (on the platform clock).
// The device-control failure as an HRESULT, the driver's capture result when
// the sensor reports one, or S_OK with the sample.
// `pending` runs once the request was sent and is waiting for a finger.
HRESULT zvp_bio_sensor_capture(zvp_device_handle* sensor, WINBIO_BIR_PURPOSE purpose, zvp_bio_sample* sample,
                               const std::function<void()>& pending = {});
