// The log's print routine, its start-up and shutdown. One instance per
// process (per deliverable copy of this library).
#include "zv_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "zv_log_internal.h"
#include "zv_settings.h"
#include "zvp_clock.h"
#include "zvp_sync.h"

namespace {

// The filter every call passes first: a level below the gate returns at once.
// It is the threshold, or 0x100 once logging is off, so one relaxed load
// decides for the hot path. Written under g_lock.
std::atomic<uint16_t> g_gate{2};
constexpr uint16_t kGateOff = 0x100;

// Serialises every call that passed the gate, so lines never interleave.
std::mutex g_lock;
uint8_t g_threshold = 2;     // under g_lock
bool g_logging_off = false;  // under g_lock
bool g_file_sink = false;    // under g_lock
std::atomic<bool> g_closed{false};

// The shared buffers; only touched under g_lock.
char g_message[kZvLogBufferSize];
char g_line[kZvLogBufferSize];

std::function<void(uint8_t, const std::string&)> g_capture;  // under g_lock

void publish_gate_locked() { g_gate.store(g_logging_off ? kGateOff : g_threshold, std::memory_order_relaxed); }

// Clamps a printf result to what the buffer holds.
size_t written_length(int r) {
    if (r < 0) return 0;
    return static_cast<size_t>(r) < kZvLogBufferSize ? static_cast<size_t>(r) : kZvLogBufferSize - 1;
}

// Formats the message, then the stamped line; both are cut at 1023 characters.
size_t format_line_locked(uint64_t local, const char* format, va_list ap) {
    if (vsnprintf(g_message, sizeof g_message, format, ap) < 0) g_message[0] = '\0';

    const zvp_calendar c = zvp_calendar_from_100ns(local);
    const int micro = static_cast<int>((local / 10) % 1000);
    const int r = snprintf(g_line, sizeof g_line, "[%05lu] %02u/%02u %02d:%02d:%02d.%03d%03d %s\n",
                           static_cast<unsigned long>(zvp_current_thread_id()), unsigned{c.month}, unsigned{c.day},
                           int{c.hour}, int{c.minute}, int{c.second}, int{c.millisecond}, micro, g_message);
    if (r < 0) g_line[0] = '\0';
    return written_length(r);
}

// Kept out of line so the filtered path of zv_log_print saves no registers.
__attribute__((noinline)) void vprint(uint8_t level, const char* format, va_list ap) {
    std::lock_guard<std::mutex> lk(g_lock);
    // Re-checked under the lock: logging may have been turned off meanwhile.
    if (level < g_threshold || g_logging_off) return;

    const uint64_t local = zvp_local_time_precise();
    const size_t len = format_line_locked(local, format, ap);
    if (g_capture) g_capture(level, std::string(g_line, len));

    const zv_log_level_info* info = zv_log_level_lookup(level);
    if (!info) return;
    zv_log_sink_events(*info, g_line, len);
    zv_log_sink_trace(*info, g_line, len);
    if (g_file_sink && !g_closed.load(std::memory_order_acquire))
        zv_log_file_append(info->colour, g_line, zvp_calendar_from_100ns(local));
}

}  // namespace

void zv_log_print(uint8_t level, const char* format, ...) {
    if (level < g_gate.load(std::memory_order_relaxed)) return;
    va_list ap;
    va_start(ap, format);
    vprint(level, format, ap);
    va_end(ap);
}

void zv_log_init() {
    // The settings reader logs, so the settings are read before the lock is taken.
    uint32_t fplog = 0;
    const bool file_on = ReadRegKeyValue(ZV_SETTINGS_KEY, "fplog", &fplog) == 0 && fplog == 1;
    uint32_t level = 0;
    if (file_on && ReadRegKeyValue(ZV_SETTINGS_KEY, kZvComponent.level_value, &level) != 0) level = 0;

    uint8_t threshold;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        // The threshold is an 8-bit value; a larger setting keeps its low byte.
        g_threshold = file_on ? static_cast<uint8_t>(level) : kZvComponent.threshold_without_fplog;
        g_file_sink = file_on;
        threshold = g_threshold;
        publish_gate_locked();
    }
    if (file_on) ZV_LOG_I("Log level : %d", int{threshold});
}

void zv_log_close() {
    if (g_closed.exchange(true, std::memory_order_acq_rel)) return;
    std::lock_guard<std::mutex> lk(g_lock);
    zv_log_file_shutdown();
}

void zv_log_set_logging_off() {
    std::lock_guard<std::mutex> lk(g_lock);
    g_logging_off = true;
    publish_gate_locked();
}

void zv_log_set_capture_for_testing(std::function<void(uint8_t level, const std::string& line)> capture) {
    std::lock_guard<std::mutex> lk(g_lock);
    g_capture = std::move(capture);
}

void zv_log_reset_for_testing() {
    std::lock_guard<std::mutex> lk(g_lock);
    zv_log_file_reset();
    g_threshold = 2;
    g_logging_off = false;
    g_file_sink = false;
    g_closed.store(false);
    publish_gate_locked();
}
