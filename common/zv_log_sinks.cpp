// The level table and the two platform sinks every line passing the
// threshold reaches: the event provider and the software trace.
#include <cstring>

#include "zv_component.h"
#include "zv_log_internal.h"
#include "zv_settings.h"
#include "zvp_eventlog.h"

namespace {

const zv_log_level_info kLevels[] = {
    {"#454545", 5, false, 4, 1},                    // 0 verbose
    {"#454545", 5, false, 4, 2},                    // 1 debug
    {"#454545", 4, false, 4, 3},                    // 2 information
    {"#0090CE", 4, true, 4, 3},                     // 3 milestone
    {kZvComponent.warning_colour, 3, false, 3, 4},  // 4 warning
    {"#FF0000", 2, false, 2, 5},                    // 5 error
};

constexpr uint64_t kMainKeyword = 0x8000000000000000ull;
constexpr uint64_t kSecondKeyword = 0x4000000000000000ull;

// Windows-1252, the ANSI code page of the log text, for the bytes that differ
// from Latin-1. Undefined bytes map to the control character of the same value.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t ansi_to_utf16(unsigned char b) {
    return (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : static_cast<char16_t>(b);
}

}  // namespace

const zv_log_level_info* zv_log_level_lookup(uint8_t level) {
    return level < sizeof kLevels / sizeof kLevels[0] ? &kLevels[level] : nullptr;
}

void zv_log_sink_events(const zv_log_level_info& info, const char* line, size_t len) {
    const uint64_t handle = zv_event_handle();
    if (handle == 0) return;  // unregistered: the platform would drop the write anyway

    // One byte of the code page is one UTF-16 unit, so the line (at most 1023
    // characters) always fits with its terminator.
    char16_t text[kZvLogBufferSize];
    for (size_t i = 0; i < len; ++i) text[i] = ansi_to_utf16(static_cast<unsigned char>(line[i]));
    text[len] = u'\0';
    const uint32_t size = static_cast<uint32_t>((len + 1) * sizeof(char16_t));

    const zvp_event_descriptor main_event{105, 0, 16, info.event_level, 0, kZvComponent.event_task, kMainKeyword};
    zvp_event_write(handle, main_event, text, size);
    if (info.second_event) {
        const zvp_event_descriptor second{106, 0, 9, 4, 0, kZvComponent.event_task, kSecondKeyword};
        zvp_event_write(handle, second, text, size);
    }
}

void zv_log_sink_trace(const zv_log_level_info& info, const char* line, size_t len) {
    const uint32_t length = static_cast<uint32_t>(len + 1);
    zvp_trace_message(info.trace_level, info.trace_flag, line, length);
    if (kZvComponent.in_flight_recorder) zvp_trace_recorder_write(info.trace_level, info.trace_flag, line, length);
}
