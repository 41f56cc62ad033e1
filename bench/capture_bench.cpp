// One capture, from the touch to the completed request, against the virtual
// reader over a real session: the capture thread's poll sees the finger,
// asks for the image state, fills the capture data and completes the
// request. The capture is made pending and its thread left waiting in its
// poll interval outside the timed part; the touch and the virtual 50 ms up to
// the next poll are timed. Time is process CPU time (the work runs on the
// capture thread), so the virtual clock's waits cost nothing.
//
// Baseline, in the same run: the same two MCU exchanges (finger query, image
// state) called directly on the benchmark's thread.
#include <benchmark/benchmark.h>

#include <vector>

#include "vr_mcu.h"
#include "vr_reader.h"
#include "vr_touch.h"
#include "zv_capture.h"
#include "zv_cmd_func.h"
#include "zv_device_context.h"
#include "zv_device_testing.h"
#include "zv_handshake.h"
#include "zv_ioctl.h"
#include "zv_log.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"
#include "zv_xact_gate.h"
#include "zvp_sync.h"
#include "zvp_testing.h"
#include "zvp_wdf.h"

namespace {

void refuse(zvp_wdf_queue*, zvp_wdf_io_request* r, size_t, size_t, uint32_t) {
    zvp_wdf_request_complete(r, STATUS_NOT_SUPPORTED, 0);
}

// A device with an active session against its reader.
struct bench_device {
    zvp_test_environment env{zvp_test_environment::options::auto_advancing()};
    vr_reader reader;
    vr_mcu mcu{reader};
    vr_touch touch{reader};
    zvp_wdf_device* device = nullptr;
    zvp_wdf_queue* queue = nullptr;
    DEVICE_CONTEXT ctx;
    zv_product_features_t features{0x0E01, 0, 1, 0, 0, 0, 0, 1, 0};  // clears the finger status at each start
    bool ok = false;

    bench_device() {
        zv_log_reset_for_testing();
        zv_transport_shared_reset_for_testing();
        reader.config().key_seed = 7;
        device = zvp_wdf_device_create_for_usb(&reader);
        ok = NT_SUCCESS(zv_wire_device_for_testing(ctx, device));
        zv_TransportNoteD0Entry(&ctx);
        env.clock().set_auto_advance(true);
        ok = ok && NT_SUCCESS(zv_TransportKeyExchange(&ctx, nullptr, nullptr)) &&
             NT_SUCCESS(zv_TransportKeyConfirm(&ctx)) &&
             NT_SUCCESS(zvp_wdf_queue_create_default(device, &refuse, &queue));
        env.clock().set_auto_advance(false);
        ctx.m_hCaptureWakeEvent = zvp_event_create(true, false, nullptr);
        ctx.m_SystemAwake.store(1);
        ctx.m_Features = &features;
    }
    ~bench_device() {
        env.clock().set_auto_advance(true);
        zv_CaptureRelease(&ctx);
        zvp_event_close(ctx.m_hCaptureWakeEvent);
        ctx.m_UsbObj->DeInit();
        zvp_wdf_device_set_context(device, nullptr);
        zvp_wdf_device_delete(device);
    }
};

std::vector<uint8_t> identify_parameters() {
    std::vector<uint8_t> in(ZV_CAPTURE_PARAMETERS_SIZE, 0);
    in[4] = ZV_PURPOSE_IDENTIFY;
    in[6] = 0x1B;
    in[8] = 0x01;
    in[9] = 0x04;
    in[28] = 0x01;
    return in;
}

void BM_Capture_TouchToCompletion(benchmark::State& state) {
    bench_device d;
    const std::vector<uint8_t> in = identify_parameters();
    int64_t failures = d.ok ? 0 : 1;
    for (auto _ : state) {
        state.PauseTiming();
        d.touch.lift();
        zvp_wdf_io_request* r = zvp_wdf_request_create_for_testing(d.queue, IOCTL_BIOMETRIC_CAPTURE_DATA, in.data(),
                                                                   in.size(), ZV_CAPTURE_DATA_REQUIRED);
        OnCaptureData(r, &d.ctx);
        d.env.clock().advance_ms(10);  // first poll done, the thread sleeps until the next
        state.ResumeTiming();

        d.touch.place("right-index");
        d.env.clock().advance_ms(ZV_CAPTURE_POLL_INTERVAL_MS);

        state.PauseTiming();
        const zvp_wdf_request_result res = zvp_wdf_request_result_for_testing(r);
        if (!res.completed || res.status != STATUS_SUCCESS || res.information != 158) ++failures;
        zvp_wdf_request_delete_for_testing(r);
        state.ResumeTiming();
    }
    state.counters["failures"] = benchmark::Counter(static_cast<double>(failures));
}

void BM_CaptureBaseline_DirectExchanges(benchmark::State& state) {
    bench_device d;
    d.touch.place("right-index");
    int64_t failures = d.ok ? 0 : 1;
    for (auto _ : state) {
        int32_t finger = -1;
        uint8_t image[ZV_IMAGE_STATE_LEN] = {};
        if (!NT_SUCCESS(ZV_CMD_FUNC::zv_QueryFingerStatus(nullptr, d.ctx.m_UsbObj.get(), &finger)) || finger != 1)
            ++failures;
        ZV_CMD_FUNC::zv_GetImageStateFromDev(nullptr, d.ctx.m_UsbObj.get(), image, sizeof image);
        benchmark::DoNotOptimize(image);
    }
    state.counters["failures"] = benchmark::Counter(static_cast<double>(failures));
}

BENCHMARK(BM_CaptureBaseline_DirectExchanges)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Capture_TouchToCompletion)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

}  // namespace
