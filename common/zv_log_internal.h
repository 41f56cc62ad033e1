// Pieces of the log shared between the print routine and its sinks. Every
// function here runs under the log's process-wide lock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zvp_clock.h"

// Message and line buffers hold 1023 characters plus the terminator.
inline constexpr size_t kZvLogBufferSize = 1024;

// How one level reaches the sinks.
struct zv_log_level_info {
    const char* colour;  // HTML colour of the file line
    uint8_t event_level;
    bool second_event;  // the milestone level also writes event 106
    uint8_t trace_level;
    uint8_t trace_flag;  // flag bit number of the software trace
};

// nullptr for levels above 5, which reach no sink.
const zv_log_level_info* zv_log_level_lookup(uint8_t level);

// Event provider and software trace; line is NUL-terminated, len its length.
void zv_log_sink_events(const zv_log_level_info& info, const char* line, size_t len);
void zv_log_sink_trace(const zv_log_level_info& info, const char* line, size_t len);

// File sink: appends one line to the day's current part file. now is the
// line's local time; it picks the day directory.
void zv_log_file_append(const char* colour, const char* line, const zvp_calendar& now);
// Ends file logging: footer, close, mutex released and closed.
void zv_log_file_shutdown();
// Forgets the file sink's state without writing anything (tests).
void zv_log_file_reset();
