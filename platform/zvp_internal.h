// Internals shared between the platform's own files; not for other rooms.
#pragma once
#include <cstdint>

// A system error code for an errno value.
int32_t zvp_error_from_errno(int e);

// Back to the state of a fresh process (tests only). Open handles stay valid.
void zvp_files_reset();
void zvp_registry_reset();
void zvp_eventlog_reset();
void zvp_sync_reset();
