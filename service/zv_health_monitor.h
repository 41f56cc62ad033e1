// The device health monitor: finds the reader among the present biometric
// devices and restarts it (disable, wait for stop, enable) when the
// plug-and-play manager reports it failed to start.
#pragma once
#include <cstdint>
#include <string>

#include "zvp_device_tree.h"

// Problem codes that call for a restart, as a mask over codes 0..43: 10, 31,
// 37 and 43.
inline constexpr uint64_t ZV_RESTART_PROBLEM_MASK = 0x82080000400ull;
constexpr bool zv_problem_needs_restart(uint32_t problem) {
    return problem <= 43 && ((ZV_RESTART_PROBLEM_MASK >> problem) & 1u) != 0;
}
// The reader's instance identifier holds its vendor (case-sensitive).
bool zv_is_reader_instance(const std::string& instance_id);

// Creates the restart lock (process start-up, before any notification can
// arrive) and destroys it (process end, after the notifications stopped).
void zv_health_monitor_init();
void zv_health_monitor_term();

// Scans the biometric class; true when at least one reader matched.
bool EnumAndControlDevice();
// Applies the property change (ZVP_DICS_ENABLE or ZVP_DICS_DISABLE).
bool ChangeState(zvp_devinfo_set* set, uint32_t index, zvp_dics_state state);
// Disables the reader, waits (at most about 1.5 s) for it to stop, enables
// it again; one restart at a time in the process.
bool zv_SafeRestartDevice(const std::string& instance_id);
