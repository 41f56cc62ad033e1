// The power manager: suspend/resume and power-setting notifications.
//
// Registrations are per process; a broadcast reaches every process that has
// registrations on the same system root (the service and the driver host are
// separate processes). Nothing on Linux tells us when the machine suspends or
// a display sleeps, so broadcasts are made by tests and tools.
//
// Callbacks run on one dispatcher thread per process and root, a platform
// thread that takes part in the clock, in the order the broadcasts were made.
// Unregistering waits for a callback of that registration that is running on
// another thread, so once it returns no callback touches the context again.
// A callback may unregister its own registration (it does not wait then).
//
// No current value is delivered at registration: a registration hears only
// the changes broadcast after it.
#pragma once
#include <cstdint>

#include "zvp_eventlog.h"  // zvp_guid

// Notification types passed to callbacks.
constexpr uint32_t PBT_APMSUSPEND = 4;
constexpr uint32_t PBT_APMRESUMESUSPEND = 7;
constexpr uint32_t PBT_APMPOWERSTATUSCHANGE = 10;
constexpr uint32_t PBT_APMRESUMEAUTOMATIC = 18;
constexpr uint32_t PBT_POWERSETTINGCHANGE = 0x8013;

// Monitor power: 4-byte value, 0 off, 1 on.
constexpr zvp_guid GUID_MONITOR_POWER_ON = {
    0x02731015, 0x4510, 0x4526, {0x99, 0xE6, 0xE5, 0xA1, 0x7E, 0xBD, 0x1A, 0xEA}};
// Console display state: 4-byte value, 0 off, 1 on, 2 dimmed.
constexpr zvp_guid GUID_CONSOLE_DISPLAY_STATE = {
    0x6FE69556, 0x704A, 0x47A0, {0x8F, 0x24, 0xC2, 0x8D, 0x93, 0x6F, 0xDA, 0x47}};

// What a PBT_POWERSETTINGCHANGE callback receives as its setting argument.
struct zvp_power_setting {
    zvp_guid power_setting;
    uint32_t data_length;
    uint8_t data[16];
};

bool zvp_guid_equal(const zvp_guid& a, const zvp_guid& b);

// (context, notification type, setting or nullptr) -> 0.
using zvp_power_callback = uint32_t (*)(void* context, uint32_t type, const void* setting);

struct zvp_power_registration;

// Return system error codes; *out is null on failure.
int32_t zvp_power_register_suspend_resume(zvp_power_callback callback, void* context, zvp_power_registration** out);
int32_t zvp_power_register_setting(const zvp_guid& setting, zvp_power_callback callback, void* context,
                                   zvp_power_registration** out);
// ERROR_INVALID_HANDLE for null or an already unregistered handle.
int32_t zvp_power_unregister(zvp_power_registration* registration);

// What tests and tools broadcast.
enum class zvp_power_event {
    suspend,              // PBT_APMSUSPEND
    resume,               // PBT_APMRESUMEAUTOMATIC, then PBT_APMRESUMESUSPEND
    power_status_change,  // PBT_APMPOWERSTATUSCHANGE
    display_off,          // console display state 0 and monitor power 0
    display_on,           // console display state 1 and monitor power 1
    display_dimmed,       // console display state 2 (the monitor stays on)
};

// Posts to every registered process of the current system root. *sequence
// (optional) receives the number of the last notification posted, for
// zvp_power_wait_delivered. Returns a system error code.
int32_t zvp_power_broadcast(zvp_power_event event, uint64_t* sequence = nullptr);
// Any setting with any data (at most 16 bytes), for tests of odd notifications.
int32_t zvp_power_broadcast_setting(const zvp_guid& setting, const void* data, uint32_t length,
                                    uint64_t* sequence = nullptr);
// Waits (on the clock) until this process has delivered every notification up
// to sequence to its callbacks. True at once when it has no registrations.
bool zvp_power_wait_delivered(uint64_t sequence, uint32_t timeout_ms);

// Fault injection for tests: the next registration in this process fails
// with the given system error (0 clears).
void zvp_power_fault_register(int32_t error);
