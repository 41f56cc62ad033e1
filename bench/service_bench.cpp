// The maintenance service's health monitor against the shipped driver
// (dlopen), its readers on a USB bus of the device tree, time on an
// auto-advancing virtual clock.
//
// BM_SafeRestart: one safe restart (disable, wait for stop, enable) of a
// reader that reports problem 43; the counter virtual_ms is the restart's
// duration in system time (the polling and the driver's own bring-up).
// Baseline BM_ScanHealthy: the scan of a healthy reader, which restarts
// nothing.
// BM_DisplayHour: one hour of virtual time with the display going off and
// on every five minutes while the reader always fails to start; the counter
// restarts_per_hour counts the safe restarts the service ran.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>

#include "vr_mcu.h"
#include "vr_reader.h"
#include "zv_health_monitor.h"
#include "zv_log.h"
#include "zv_power_handlers.h"
#include "zvp_driver_host.h"
#include "zvp_process.h"
#include "zvp_testing.h"
#include "zvp_usb_bus.h"

namespace {

struct bench_stack {
    zvp_test_environment env{zvp_test_environment::options::auto_advancing()};
    vr_reader reader;
    vr_mcu mcu{reader};
    zvp_driver_host host;
    std::unique_ptr<zvp_usb_bus> bus;
    std::string id;

    explicit bench_stack(bool always_fails = false) {
        zv_log_reset_for_testing();
        zvp_process_set_scope(static_cast<uint32_t>(getpid()));  // display off ends nothing outside
        if (always_fails) reader.config().interfaces = std::vector<std::vector<zvp_usb_pipe_info>>{};
        host.load_library(ZV_DRIVER_LIBRARY_PATH);
        bus = std::make_unique<zvp_usb_bus>(host);
        id = bus->plug(&reader);
        zv_health_monitor_init();
    }
    ~bench_stack() {
        zv_health_monitor_term();
        bus.reset();
        host.unload();
    }
};

void display(uint32_t value) {
    zvp_power_setting s{GUID_CONSOLE_DISPLAY_STATE, 4, {}};
    std::memcpy(s.data, &value, sizeof value);
    PowerNotificationCallback(nullptr, PBT_POWERSETTINGCHANGE, &s);
}

void BM_ScanHealthy(benchmark::State& state) {
    bench_stack s;
    for (auto _ : state) benchmark::DoNotOptimize(EnumAndControlDevice());
}
BENCHMARK(BM_ScanHealthy);

void BM_SafeRestart(benchmark::State& state) {
    bench_stack s;
    uint64_t virtual_ms = 0;
    for (auto _ : state) {
        s.bus->force_problem(s.id, ZVP_CM_PROB_FAILED_POST_START);
        const uint64_t t0 = zvp_tick_ms();
        benchmark::DoNotOptimize(EnumAndControlDevice());
        virtual_ms += zvp_tick_ms() - t0;
    }
    state.counters["virtual_ms"] =
        benchmark::Counter(static_cast<double>(virtual_ms), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SafeRestart);

void BM_DisplayHour(benchmark::State& state) {
    size_t restarts = 0;
    for (auto _ : state) {
        bench_stack s(true);
        for (int minute = 0; minute < 60; minute += 5) {
            display(0);
            s.env.clock().advance_ms(60 * 1000);
            display(1);
            s.env.clock().advance_ms(4 * 60 * 1000);
        }
        for (const auto& c : s.bus->history()) restarts += c.what == "disable";
    }
    state.counters["restarts_per_hour"] =
        benchmark::Counter(static_cast<double>(restarts), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DisplayHour)->Unit(benchmark::kMillisecond);

}  // namespace
