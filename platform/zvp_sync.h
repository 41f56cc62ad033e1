// Events, mutexes and threads. Every wait honours the platform clock, so a
// time-out in a test passes in virtual time.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

// Results of the waits.
enum zvp_wait_result : uint32_t {
    ZVP_WAIT_OBJECT_0 = 0,
    ZVP_WAIT_ABANDONED = 0x80,
    ZVP_WAIT_TIMEOUT = 0x102,
    ZVP_WAIT_FAILED = 0xFFFFFFFF,
};

uint32_t zvp_current_thread_id();

// Events, manual or auto reset, optionally named. Named events are shared by
// name within the process. Names starting with "Global\" are meant to be
// shared with other processes on the same system root as well; for now they
// are in-process only. Creating an existing named event (or mutex) returns a
// handle to it and sets *error to ERROR_ALREADY_EXISTS.
struct zvp_event;
zvp_event* zvp_event_create(bool manual_reset, bool initial_state, const char* name, int32_t* error = nullptr);
zvp_event* zvp_event_open(const char* name, int32_t* error = nullptr);
void zvp_event_close(zvp_event* e);
void zvp_event_set(zvp_event* e);
void zvp_event_reset(zvp_event* e);
zvp_wait_result zvp_event_wait(zvp_event* e, uint32_t timeout_ms);
// Waits for any of n events; returns ZVP_WAIT_OBJECT_0 + index, or time-out.
zvp_wait_result zvp_event_wait_any(zvp_event* const* events, uint32_t n, uint32_t timeout_ms);

// Recursive mutexes, optionally named. Named mutexes are shared by name within
// the process and exclusive between processes on the same system root.
struct zvp_mutex;
zvp_mutex* zvp_mutex_create(bool initially_owned, const char* name, int32_t* error = nullptr);
void zvp_mutex_close(zvp_mutex* m);
zvp_wait_result zvp_mutex_wait(zvp_mutex* m, uint32_t timeout_ms);
// False when the caller does not own it.
bool zvp_mutex_release(zvp_mutex* m);

// Threads.
struct zvp_thread;
zvp_thread* zvp_thread_start(std::function<void()> body);
zvp_wait_result zvp_thread_join(zvp_thread* t, uint32_t timeout_ms);
void zvp_thread_close(zvp_thread* t);  // joins if still running

// Fault injection for tests: the next creation of a named mutex with this
// name fails with ERROR_ACCESS_DENIED ("" clears).
void zvp_mutex_fault_create(const char* name);
