// Recovery across a system sleep and a wedged reader, end to end in the
// driver host against the virtual reader, on an auto-advancing virtual clock.
//
// Each iteration sleeps and resumes the device (the reader loses power and
// with it the session), optionally wedges the reader so that only a pipe
// reset (level 1) or only a port reset (level 2) frees it, and then sends one
// device-control request, which waits in the stopped queue until the retry
// worker has renewed the session. Counters (virtual milliseconds, the
// system's own delays):
//   resume_to_active_ms  resume until the worker's "session ACTIVE"
//   request_wait_ms      the queued request's longest wait, issue to completion
// The benchmark time is the host's work per cycle (waits cost no wall time).
// Baseline: the same request on a device that did not sleep.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "vr_mcu.h"
#include "vr_reader.h"
#include "zv_bringup.h"
#include "zv_ioctl.h"
#include "zv_log.h"
#include "zvp_driver_host.h"
#include "zvp_testing.h"

namespace {

class recovery_stack {
public:
    recovery_stack() {
        zv_log_set_capture_for_testing([this](uint8_t, const std::string& text) {
            if (text.find("session ACTIVE.") != std::string::npos) active_at = zvp_tick_ms();
        });
        if (!NT_SUCCESS(host_.load_entry(&DriverEntry)) || !NT_SUCCESS(host_.add_device(&reader, &device_)) ||
            !NT_SUCCESS(host_.start_device(device_)))
            std::abort();
    }
    ~recovery_stack() {
        host_.unload();
        zv_log_set_capture_for_testing(nullptr);
    }
    NTSTATUS request() {
        uint8_t out[64] = {};
        size_t info = 0;
        return host_.device_control(device_, IOCTL_BIOMETRIC_GET_USB_STATUS, nullptr, 0, out, sizeof out, &info);
    }
    // One sleep and resume with the given wedge (0 none, 1 pipe, 2 port);
    // returns false when the request after it failed.
    bool cycle(int wedge, uint64_t* resume_to_active, uint64_t* wait) {
        host_.system_sleep(device_);
        reader.faults().wedge_until_pipe_reset = wedge == 1;
        reader.faults().wedge_until_port_reset = wedge == 2;
        const uint64_t resumed = zvp_tick_ms();
        host_.system_resume(device_);
        const NTSTATUS st = request();
        *wait = zvp_tick_ms() - resumed;
        *resume_to_active = active_at.load() - resumed;
        return NT_SUCCESS(st);
    }

    zvp_test_environment env{zvp_test_environment::options::auto_advancing()};
    vr_reader reader;
    vr_mcu mcu{reader};
    std::atomic<uint64_t> active_at{0};

private:
    zvp_driver_host host_;
    zvp_wdf_device* device_ = nullptr;
};

void run_cycles(benchmark::State& state, int wedge) {
    recovery_stack s;
    uint64_t longest_wait = 0, resume_to_active = 0;
    for (auto _ : state) {
        uint64_t r = 0, w = 0;
        if (!s.cycle(wedge, &r, &w)) state.SkipWithError("request failed after the resume");
        resume_to_active = std::max(resume_to_active, r);
        longest_wait = std::max(longest_wait, w);
    }
    state.counters["resume_to_active_ms"] = static_cast<double>(resume_to_active);
    state.counters["request_wait_ms"] = static_cast<double>(longest_wait);
}

void BM_Baseline_RequestWithoutSleep(benchmark::State& state) {
    recovery_stack s;
    for (auto _ : state)
        if (!NT_SUCCESS(s.request())) state.SkipWithError("request failed");
}
BENCHMARK(BM_Baseline_RequestWithoutSleep);

void BM_SleepResumeThenRequest(benchmark::State& state) { run_cycles(state, 0); }
BENCHMARK(BM_SleepResumeThenRequest);

// Arg: the ladder level whose step frees the reader.
void BM_WedgedResumeThenRequest(benchmark::State& state) { run_cycles(state, static_cast<int>(state.range(0))); }
BENCHMARK(BM_WedgedResumeThenRequest)->Arg(1)->Arg(2);

}  // namespace
