// The operating system's version, as the platform's version call reports it.
// Here it is a setting of the host: a test or tool states which build the
// adapters run on, or that the call is unavailable.
#pragma once
#include <cstdint>

struct zvp_os_version {
    uint32_t major, minor, build;
};

// False when the version call is unavailable.
bool zvp_rtl_get_version(zvp_os_version* out);
// Sets the answer (nullptr: the call is unavailable). Default: 10.0.26100.
void zvp_os_version_set(const zvp_os_version* version);
