// Event provider and software trace: no-op sinks on this platform that tests
// can observe. The driver's in-flight trace recorder is one more sink.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

struct zvp_guid {
    uint32_t data1;
    uint16_t data2, data3;
    uint8_t data4[8];
};

struct zvp_event_descriptor {
    uint16_t id;
    uint8_t version;
    uint8_t channel;
    uint8_t level;
    uint8_t opcode;
    uint16_t task;
    uint64_t keyword;
};

// What a sink saw: the descriptor and the single data item (bytes).
struct zvp_event_record {
    zvp_guid provider;
    zvp_event_descriptor descriptor;
    std::u16string text;  // the data item as UTF-16, without its terminator
    uint32_t data_size;   // bytes of the data item as passed, terminator included
};

struct zvp_trace_record {
    uint8_t level;
    uint32_t flag;
    std::string text;
    uint32_t length;  // as passed, terminator included
    bool in_flight;   // went to the in-flight recorder rather than a session
};

// Returns a system error code; the handle is non-zero on success.
int32_t zvp_event_register(const zvp_guid& provider, uint64_t* handle);
int32_t zvp_event_unregister(uint64_t handle);
bool zvp_event_provider_enabled(uint64_t handle, uint8_t level, uint64_t keyword);
// Writes one event with one data item; a zero handle writes nothing.
int32_t zvp_event_write(uint64_t handle, const zvp_event_descriptor& d, const void* data, uint32_t size);

void zvp_trace_register(const zvp_guid& control);
void zvp_trace_unregister();
// Emitted only when an enabled trace session asked for this flag at this level or higher.
void zvp_trace_message(uint8_t level, uint32_t flag, const char* text, uint32_t length);
// The driver framework's in-flight recorder keeps every trace regardless of sessions.
void zvp_trace_recorder_write(uint8_t level, uint32_t flag, const char* text, uint32_t length);

// Test observation. Observers are process-wide; a test fixture sets and clears them.
void zvp_event_set_observer(std::function<void(const zvp_event_record&)> observer);
void zvp_trace_set_observer(std::function<void(const zvp_trace_record&)> observer);
// Enables a software-trace session for flags (bit n = flag n) up to a level.
void zvp_trace_enable_session(uint32_t flags_mask, uint8_t level);
// Makes the next zvp_event_register fail with this code (0 clears).
void zvp_event_fault_register(int32_t error);
