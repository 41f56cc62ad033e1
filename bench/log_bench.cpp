// Cost of the log's print routine: a call the threshold filters, measured
// against an empty out-of-line call in the same run, and one line through
// every sink including the HTML file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdarg>
#include <filesystem>
#include <string>

#include "zv_log.h"
#include "zv_settings.h"
#include "zvp_files.h"
#include "zvp_registry.h"

namespace {

// Baseline: an empty variadic call the compiler may not inline or drop.
__attribute__((noinline)) void empty_call(uint8_t level, const char* format, ...) {
    benchmark::DoNotOptimize(level);
    benchmark::DoNotOptimize(format);
    benchmark::ClobberMemory();
}

void BM_EmptyCall(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) empty_call(1, "[%s] D filtered %d", ZV_TAG, ++i);
}
BENCHMARK(BM_EmptyCall);

// Level 1 against the start-up threshold of 2: dropped before any work.
void BM_PrintFiltered(benchmark::State& state) {
    zv_log_reset_for_testing();
    int i = 0;
    for (auto _ : state) zv_log_print(1, "[%s] D filtered %d", ZV_TAG, ++i);
}
BENCHMARK(BM_PrintFiltered);

// A machine of our own under a temporary root, on the real clock.
class bench_machine {
public:
    bench_machine() {
        char tmpl[] = "/tmp/zv_log_bench_XXXXXX";
        root_ = mkdtemp(tmpl);
        zvp_set_system_root(root_);
        zvp_reg_use_memory_store(true);
    }
    ~bench_machine() {
        zv_log_close();
        zv_event_unregister();
        zv_log_reset_for_testing();
        zvp_reg_use_memory_store(false);
        zvp_set_system_root("");
        std::filesystem::remove_all(root_);
    }

private:
    std::string root_;
};

// One information line through the event provider, the trace and (when
// file is set) the day's HTML file.
void print_lines(benchmark::State& state, bool file) {
    bench_machine machine;
    zv_log_reset_for_testing();
    WriteRegKeyValue(ZV_SETTINGS_KEY, "fplog", file ? 1 : 0);
    WriteRegKeyValue(ZV_SETTINGS_KEY, kZvComponent.level_value, 0);
    zv_log_init();
    zv_event_register();
    int i = 0;
    for (auto _ : state) {
        ++i;
        zv_log_print(2, "[%s] I bench line %d of a typical length, status 0x%08X", ZV_TAG, i, 0xC00000A3u + i);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PrintEventAndTrace(benchmark::State& state) { print_lines(state, false); }
BENCHMARK(BM_PrintEventAndTrace);

void BM_PrintToFile(benchmark::State& state) { print_lines(state, true); }
BENCHMARK(BM_PrintToFile);

}  // namespace
