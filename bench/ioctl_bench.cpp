// Cost of a device-control round trip: a sensor-status request sent on a
// device handle (open by interface GUID, in-process route, queue, dispatch
// with its log line, handler, completion, copy back), against a direct call
// of the handler on a request made by hand, in the same run. The driver is
// brought up once against the virtual reader on a virtual clock; the status
// request itself never waits.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "vr_mcu.h"
#include "vr_reader.h"
#include "zv_bringup.h"
#include "zv_device_context.h"
#include "zv_ioctl.h"
#include "zv_ioctl_handlers.h"
#include "zv_log.h"
#include "zv_queue.h"
#include "zv_retry.h"
#include "zv_transport_shared.h"
#include "zvp_devctl.h"
#include "zvp_driver_host.h"
#include "zvp_testing.h"

namespace {

struct stack {
    zvp_test_environment env{zvp_test_environment::options::auto_advancing()};
    vr_reader reader;
    vr_mcu mcu{reader};
    zvp_driver_host host;
    zvp_wdf_device* device = nullptr;
    zvp_device_handle* handle = nullptr;

    stack() {
        zv_log_reset_for_testing();
        zv_transport_shared_reset_for_testing();
        zv_retry_reset_for_testing();
        if (host.load_entry(&DriverEntry) != STATUS_SUCCESS || host.add_device(&reader, &device) != STATUS_SUCCESS ||
            host.start_device(device) != STATUS_SUCCESS)
            std::abort();
        if (zvp_device_open(ZV_GUID_DEVINTERFACE_BIOMETRIC_READER, 0, &handle) != ERROR_SUCCESS) std::abort();
    }
    ~stack() {
        zvp_device_close(handle);
        host.unload();
    }
    DEVICE_CONTEXT* ctx() { return zv_DeviceContextOfDevice(device); }
    zvp_wdf_queue* queue() { return zvp_wdf_device_default_queue(device); }
};

// Baseline: the handler alone, on a request made by hand (allocation of the
// request and its 20-byte output included, as a real request has them).
void BM_StatusHandlerDirect(benchmark::State& state) {
    stack s;
    for (auto _ : state) {
        zvp_wdf_io_request* r =
            zvp_wdf_request_create_for_testing(s.queue(), IOCTL_BIOMETRIC_GET_SENSOR_STATUS, nullptr, 0, 20);
        OnGetSensorStatus(r, s.ctx());
        benchmark::DoNotOptimize(zvp_wdf_request_result_for_testing(r).status);
        zvp_wdf_request_delete_for_testing(r);
    }
}
BENCHMARK(BM_StatusHandlerDirect);

// The dispatch in front of the handler: table lookup, the request's log line,
// context lookup.
void BM_StatusDispatch(benchmark::State& state) {
    stack s;
    for (auto _ : state) {
        zvp_wdf_io_request* r =
            zvp_wdf_request_create_for_testing(s.queue(), IOCTL_BIOMETRIC_GET_SENSOR_STATUS, nullptr, 0, 20);
        ZerinFpDriverUmdfEvtIoDeviceControl(s.queue(), r, 20, 0, IOCTL_BIOMETRIC_GET_SENSOR_STATUS);
        benchmark::DoNotOptimize(zvp_wdf_request_result_for_testing(r).status);
        zvp_wdf_request_delete_for_testing(r);
    }
}
BENCHMARK(BM_StatusDispatch);

// The whole round trip on a device handle, synchronous.
void BM_StatusRoundTrip(benchmark::State& state) {
    stack s;
    uint8_t diag[20];
    for (auto _ : state) {
        uint32_t bytes = 0;
        if (zvp_device_io_control(s.handle, IOCTL_BIOMETRIC_GET_SENSOR_STATUS, nullptr, 0, diag, 20, &bytes) !=
            ERROR_SUCCESS)
            state.SkipWithError("status request failed");
        benchmark::DoNotOptimize(diag);
    }
}
BENCHMARK(BM_StatusRoundTrip);

// The same as an overlapped call (completes at once: no pending state).
void BM_StatusRoundTripOverlapped(benchmark::State& state) {
    stack s;
    uint8_t diag[20];
    zvp_overlapped ov;
    for (auto _ : state) {
        uint32_t bytes = 0;
        if (zvp_device_io_control(s.handle, IOCTL_BIOMETRIC_GET_SENSOR_STATUS, nullptr, 0, diag, 20, &bytes, &ov) !=
            ERROR_SUCCESS)
            state.SkipWithError("status request failed");
        benchmark::DoNotOptimize(diag);
    }
}
BENCHMARK(BM_StatusRoundTripOverlapped);

}  // namespace
