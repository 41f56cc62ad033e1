// The settings key shared by every deliverable, and the event provider.
#pragma once
#include <cstdint>

inline constexpr const char* ZV_SETTINGS_KEY = "SYSTEM\\CurrentControlSet\\Control\\ZerinFP";

// Reads a 4-byte value under HKEY_LOCAL_MACHINE\subkey into out (raw bytes,
// whatever the type; a shorter value fills only its own bytes). 0 on success,
// 1 on failure with out untouched. Logs, so never call it under the log lock.
int ReadRegKeyValue(const char* subkey, const char* value_name, void* out);
// Writes a DWORD, creating the key (maintenance service). 0 on success, 1 on failure.
int WriteRegKeyValue(const char* subkey, const char* value_name, uint32_t value);

void zv_event_register();
void zv_event_unregister();
// The provider handle, zero while unregistered.
uint64_t zv_event_handle();

// Software-trace registration under the system's trace control GUID; after
// zv_event_register at start-up, unregistered last at shutdown.
void zv_trace_register();
void zv_trace_unregister();
