// How many consecutive failed identifications the adapter tolerates before
// it reports the attempts exhausted: a default chosen by the system build,
// replaced by the MatchFailLimit setting, clamped to 1..255, computed once.
#pragma once
#include <cstdint>

// The default for a build and update revision.
uint32_t zv_match_fail_default(bool version_known, uint32_t build, uint32_t update_revision);
// The limit, computed on first use and then kept.
uint8_t zv_match_fail_limit();
// Tests: compute again on next use.
void zv_match_fail_limit_reset_for_testing();
