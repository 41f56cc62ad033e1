// Event provider and software trace. There is no real sink on this platform:
// calls are accepted, checked and handed to the test observers.
#include "zvp_eventlog.h"

#include <cstring>
#include <map>
#include <mutex>

#include "zvp_internal.h"
#include "zvp_status.h"

namespace {

std::mutex g_m;  // guards everything below; observers run outside it
std::map<uint64_t, zvp_guid> g_providers;
uint64_t g_next_handle = 1;
int32_t g_fault_register = 0;
std::function<void(const zvp_event_record&)> g_event_observer;
std::function<void(const zvp_trace_record&)> g_trace_observer;
uint32_t g_session_flags = 0;
uint8_t g_session_level = 0;

// The text before the terminator, reading at most length bytes.
std::string trace_text(const char* text, uint32_t length) {
    if (!text) return {};
    const void* nul = std::memchr(text, 0, length);
    return std::string(text, nul ? static_cast<const char*>(nul) - text : length);
}

void emit_trace(uint8_t level, uint32_t flag, const char* text, uint32_t length, bool in_flight) {
    std::function<void(const zvp_trace_record&)> observer;
    {
        std::lock_guard g(g_m);
        observer = g_trace_observer;
    }
    if (observer) observer({level, flag, trace_text(text, length), length, in_flight});
}

}  // namespace

int32_t zvp_event_register(const zvp_guid& provider, uint64_t* handle) {
    if (!handle) return ERROR_INVALID_PARAMETER;
    *handle = 0;
    std::lock_guard g(g_m);
    if (g_fault_register) {
        int32_t f = g_fault_register;
        g_fault_register = 0;
        return f;
    }
    *handle = g_next_handle++;
    g_providers[*handle] = provider;
    return ERROR_SUCCESS;
}

int32_t zvp_event_unregister(uint64_t handle) {
    std::lock_guard g(g_m);
    return g_providers.erase(handle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Enabled when someone listens: the provider is registered and a test observes events.
bool zvp_event_provider_enabled(uint64_t handle, uint8_t, uint64_t) {
    std::lock_guard g(g_m);
    return g_providers.count(handle) && g_event_observer;
}

int32_t zvp_event_write(uint64_t handle, const zvp_event_descriptor& d, const void* data, uint32_t size) {
    if (handle == 0) return ERROR_SUCCESS;
    if (size && !data) return ERROR_INVALID_PARAMETER;
    zvp_event_record r{};
    std::function<void(const zvp_event_record&)> observer;
    {
        std::lock_guard g(g_m);
        auto p = g_providers.find(handle);
        if (p == g_providers.end()) return ERROR_INVALID_HANDLE;
        r.provider = p->second;
        observer = g_event_observer;
    }
    if (!observer) return ERROR_SUCCESS;
    r.descriptor = d;
    r.data_size = size;
    // The data item is UTF-16: whole code units up to the first NUL.
    for (uint32_t i = 0; i + 1 < size; i += 2) {
        const uint8_t* b = static_cast<const uint8_t*>(data) + i;
        char16_t u = static_cast<char16_t>(b[0] | (b[1] << 8));
        if (u == 0) break;
        r.text += u;
    }
    observer(r);
    return ERROR_SUCCESS;
}

// Nothing to attach to. Tracing does not depend on registration: the driver
// traces through its framework's recorder without registering a control.
void zvp_trace_register(const zvp_guid&) {}
void zvp_trace_unregister() {}

void zvp_trace_message(uint8_t level, uint32_t flag, const char* text, uint32_t length) {
    {
        std::lock_guard g(g_m);
        if (flag >= 32 || !(g_session_flags & (1u << flag)) || level > g_session_level) return;
    }
    emit_trace(level, flag, text, length, false);
}

void zvp_trace_recorder_write(uint8_t level, uint32_t flag, const char* text, uint32_t length) {
    emit_trace(level, flag, text, length, true);
}

void zvp_event_set_observer(std::function<void(const zvp_event_record&)> observer) {
    std::lock_guard g(g_m);
    g_event_observer = std::move(observer);
}

void zvp_trace_set_observer(std::function<void(const zvp_trace_record&)> observer) {
    std::lock_guard g(g_m);
    g_trace_observer = std::move(observer);
}

void zvp_trace_enable_session(uint32_t flags_mask, uint8_t level) {
    std::lock_guard g(g_m);
    g_session_flags = flags_mask;
    g_session_level = level;
}

void zvp_event_fault_register(int32_t error) {
    std::lock_guard g(g_m);
    g_fault_register = error;
}

void zvp_eventlog_reset() {
    std::lock_guard g(g_m);
    g_providers.clear();
    g_fault_register = 0;
    g_event_observer = nullptr;
    g_trace_observer = nullptr;
    g_session_flags = 0;
    g_session_level = 0;
}
