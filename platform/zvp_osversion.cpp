/*
 * Keeps the version answer in atomics that the getter reads and the setter writes; a null setting
 * makes the getter fail until a version is set.
 */
#include "zvp_osversion.h"

#include <atomic>

namespace {
std::atomic<bool> g_available{true};
std::atomic<uint32_t> g_major{10}, g_minor{0}, g_build{26100};
}  // namespace

bool zvp_rtl_get_version(zvp_os_version* out) {
    if (!g_available.load()) return false;
    *out = {g_major.load(), g_minor.load(), g_build.load()};
    return true;
}

void zvp_os_version_set(const zvp_os_version* version) {
    if (!version) {
        // The stored numbers are left as they were, but go unreported until the next non-null set.
        g_available = false;
        return;
    }
    g_major = version->major;
    g_minor = version->minor;
    g_build = version->build;
    g_available = true;
}
