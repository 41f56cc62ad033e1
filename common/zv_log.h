// The diagnostic log: one print routine for every module, filtered by level,
// stamped with time and thread, and handed to the event provider, the
// software trace and (when the settings enable it) a daily, size-rotated HTML
// file under the log directory.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "zv_component.h"

// Levels: 0 verbose, 1 debug, 2 information, 3 milestone, 4 warning, 5 error.
void zv_log_init();
void zv_log_print(uint8_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void zv_log_close();
// The maintenance service turns logging off before closing: every later call returns at once.
void zv_log_set_logging_off();

// Base name of a source path (after the last slash or backslash).
constexpr const char* zv_file_base(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

#define ZV_LOG_V(fmt, ...) zv_log_print(0, "[%s] V " fmt, ZV_TAG __VA_OPT__(, ) __VA_ARGS__)
#define ZV_LOG_D(fmt, ...) zv_log_print(1, "[%s] D " fmt, ZV_TAG __VA_OPT__(, ) __VA_ARGS__)
#define ZV_LOG_I(fmt, ...) zv_log_print(2, "[%s] I " fmt, ZV_TAG __VA_OPT__(, ) __VA_ARGS__)
#define ZV_LOG_M(fmt, ...) zv_log_print(3, "[%s] I " fmt, ZV_TAG __VA_OPT__(, ) __VA_ARGS__)
#define ZV_LOG_W(fmt, ...) zv_log_print(4, "[%s] W " fmt, ZV_TAG __VA_OPT__(, ) __VA_ARGS__)
#define ZV_LOG_E(fmt, ...)                                                                       \
    zv_log_print(5, "[%s] E error at %s[%s:%d]: " fmt, ZV_TAG, __func__, zv_file_base(__FILE__), \
                 __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// Error form with an explicit function name, for messages that name a function other than the caller.
#define ZV_LOG_E_IN(func, fmt, ...)                                                          \
    zv_log_print(5, "[%s] E error at %s[%s:%d]: " fmt, ZV_TAG, func, zv_file_base(__FILE__), \
                 __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// Error form for a shared check that logs on its caller's behalf: the caller's function, file and line.
#define ZV_LOG_E_AT(func, file, line, fmt, ...)                                          \
    zv_log_print(5, "[%s] E error at %s[%s:%d]: " fmt, ZV_TAG, func, zv_file_base(file), \
                 line __VA_OPT__(, ) __VA_ARGS__)
#define ZV_LOG_ENTER(name) ZV_LOG_V("'%s' enter.", name)
#define ZV_LOG_LEAVE(name) ZV_LOG_V("'%s' leave.", name)

// Tests: every line that passes the threshold, with its level, after formatting
// (before any sink). One capture at a time; nullptr removes it.
void zv_log_set_capture_for_testing(std::function<void(uint8_t level, const std::string& line)> capture);
// Tests: forget everything a previous zv_log_init or zv_log_close did.
void zv_log_reset_for_testing();
