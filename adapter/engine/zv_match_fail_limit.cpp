/*
 * Works out the consecutive identify-failure limit once and caches it in g_limit. The default
 * depends on the system build and its update revision (the UBR value). The MatchFailLimit setting
 * is then read over it, and the result is clamped to 1..255.
 */
#include "zv_match_fail_limit.h"

#include "zv_log.h"
#include "zv_settings.h"
#include "zvp_osversion.h"

namespace {
// A limit of 0 can never be cached, because the clamp raises it to 1, so 0 safely means not
// computed yet.
uint8_t g_limit = 0;  // 0: not computed yet
constexpr const char* kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
}  // namespace

// Builds 26100 and 26200 need revision 8457 or later for 10 (8456 gives 3), build 28000 needs
// 2113, any later build always gets 10, and anything else gets 3.
uint32_t zv_match_fail_default(bool version_known, uint32_t build, uint32_t update_revision) {
    if (!version_known) return 3;
    if (build == 26100 || build == 26200) return update_revision >= 8457 ? 10 : 3;
    if (build == 28000) return update_revision >= 2113 ? 10 : 3;
    if (build > 28000) return 10;
    return 3;
}

uint8_t zv_match_fail_limit() {
    if (g_limit != 0) return g_limit;
    zvp_os_version version{};
    bool known = zvp_rtl_get_version(&version);
    uint32_t revision = 0;
    if (!known) {
        ZV_LOG_W("RtlGetVersion unavailable, keeping the legacy match fail limit.");
    } else {
        ReadRegKeyValue(kCurrentVersionKey, "UBR", &revision);
    }
    uint32_t limit = zv_match_fail_default(known, version.build, revision);
    ReadRegKeyValue(ZV_SETTINGS_KEY, "MatchFailLimit", &limit);
    // A setting of 0 becomes 1 and 300 becomes 255, so the value always fits the uint8_t cache.
    if (limit == 0) limit = 1;
    if (limit > 255) limit = 255;
    g_limit = static_cast<uint8_t>(limit);
    ZV_LOG_I("OS build %u.%u, match fail limit %u.", known ? version.build : 0u, revision,
             static_cast<unsigned>(g_limit));
    return g_limit;
}

// Clears the cache, so the next call reads the version and the settings again.
void zv_match_fail_limit_reset_for_testing() { g_limit = 0; }
