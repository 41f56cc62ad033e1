// Registration with the event provider and the software trace, under the
// identities shared by every deliverable.
#include <atomic>

#include "zv_log.h"
#include "zv_settings.h"
#include "zvp_eventlog.h"
#include "zvp_status.h"

namespace {

// {771DC80D-CC87-462F-AB19-5DE0BFB14C38}
constexpr zvp_guid kProvider = {0x771DC80D, 0xCC87, 0x462F, {0xAB, 0x19, 0x5D, 0xE0, 0xBF, 0xB1, 0x4C, 0x38}};
// {03E139E2-CB65-414D-AF59-71A27678BBAA}
constexpr zvp_guid kTraceControl = {0x03E139E2, 0xCB65, 0x414D, {0xAF, 0x59, 0x71, 0xA2, 0x76, 0x78, 0xBB, 0xAA}};

// Written at start-up and shutdown, read by the log's event sink.
std::atomic<uint64_t> g_handle{0};

}  // namespace

void zv_event_register() {
    uint64_t handle = 0;
    const int32_t status = zvp_event_register(kProvider, &handle);
    if (status != ERROR_SUCCESS) {
        // The deliverable carries on; writes through a zero handle are no-ops.
        ZV_LOG_E("EventRegister error 0x%x", static_cast<unsigned>(status));
        handle = 0;
    }
    g_handle.store(handle, std::memory_order_release);
    (void)zvp_event_provider_enabled(handle, 0, 0);
}

void zv_event_unregister() {
    const uint64_t handle = g_handle.exchange(0, std::memory_order_acq_rel);
    if (handle != 0) zvp_event_unregister(handle);
}

uint64_t zv_event_handle() { return g_handle.load(std::memory_order_acquire); }

void zv_trace_register() { zvp_trace_register(kTraceControl); }

void zv_trace_unregister() { zvp_trace_unregister(); }
