// Device bring-up end to end against the virtual reader: DriverEntry, device
// add, prepare hardware (USB target, version probe, realm, key exchange, key
// confirmation, MCU initialisation), D0 entry, then removal and unload.
//
// Time runs on an auto-advancing virtual clock, so the reader's answers are
// immediate and the driver's own sleeps (the MCU-workable rounds) cost no
// wall time: what is measured is work, not waiting.
//
// Host share: the reader is wrapped in a function that times every call into
// it (its frame parsing, its command handlers and its half of the session
// cryptography all run inside bulk_out/bulk_in). Host time = wall time of the
// cycle minus the time spent inside the reader; the counters report both.
// The baseline is the same cycle without a start (load, add, remove,
// unload): the framework and driver set-up that is not bring-up.
#include <benchmark/benchmark.h>

#include <chrono>

#include "vr_reader.h"
#include "zv_bringup.h"
#include "zv_log.h"
#include "zvp_driver_host.h"
#include "zvp_testing.h"

namespace {

using steady = std::chrono::steady_clock;

// Forwards to the reader and adds up the time spent inside it.
class timed_function final : public zvp_usb_function {
    template <typename F>
    auto time(F&& f) -> decltype(f()) {
        const auto t0 = steady::now();
        auto r = f();
        seconds += std::chrono::duration<double>(steady::now() - t0).count();
        return r;
    }

public:
    explicit timed_function(zvp_usb_function& inner) : inner_(inner) {}
    double seconds = 0;

    zvp_usb_description describe() override {
        return time([&] { return inner_.describe(); });
    }
    NTSTATUS bulk_out(uint8_t ep, const uint8_t* d, uint32_t n, uint32_t t, uint32_t* moved) override {
        return time([&] { return inner_.bulk_out(ep, d, n, t, moved); });
    }
    NTSTATUS bulk_in(uint8_t ep, uint8_t* d, uint32_t cap, uint32_t t, uint32_t* moved) override {
        return time([&] { return inner_.bulk_in(ep, d, cap, t, moved); });
    }
    NTSTATUS abort_pipe(uint8_t ep) override {
        return time([&] { return inner_.abort_pipe(ep); });
    }
    NTSTATUS reset_pipe(uint8_t ep) override {
        return time([&] { return inner_.reset_pipe(ep); });
    }
    NTSTATUS reset_port() override {
        return time([&] { return inner_.reset_port(); });
    }
    NTSTATUS io_target(uint8_t ep, bool start) override {
        return time([&] { return inner_.io_target(ep, start); });
    }

private:
    zvp_usb_function& inner_;
};

void run_cycle(benchmark::State& state, bool start) {
    zvp_test_environment env{zvp_test_environment::options::auto_advancing()};
    double reader_s = 0, total_s = 0;
    int64_t failures = 0;
    for (auto _ : state) {
        vr_reader reader;
        timed_function fn(reader);
        zv_log_reset_for_testing();
        const auto t0 = steady::now();
        zvp_driver_host host;
        host.load_entry(&DriverEntry);
        zvp_wdf_device* device = nullptr;
        host.add_device(&fn, &device);
        if (start && !NT_SUCCESS(host.start_device(device))) ++failures;
        host.unload();
        total_s += std::chrono::duration<double>(steady::now() - t0).count();
        reader_s += fn.seconds;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["reader_us"] = benchmark::Counter(reader_s / n * 1e6);
    state.counters["host_us"] = benchmark::Counter((total_s - reader_s) / n * 1e6);
    state.counters["host_share"] = benchmark::Counter(total_s > 0 ? (total_s - reader_s) / total_s : 0);
    state.counters["failures"] = benchmark::Counter(static_cast<double>(failures));
}

void BM_BringUpBaseline_NoStart(benchmark::State& state) { run_cycle(state, false); }
void BM_BringUp_EndToEnd(benchmark::State& state) { run_cycle(state, true); }

BENCHMARK(BM_BringUpBaseline_NoStart)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BringUp_EndToEnd)->Unit(benchmark::kMicrosecond);

}  // namespace
