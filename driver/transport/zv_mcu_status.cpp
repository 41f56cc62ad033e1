/*
 * Turns the MCU's one-byte status codes into log text by scanning a constant table of 23 code and
 * text pairs. Any code missing from the table gets one fixed fallback text. It keeps no state, and
 * its results point at string literals, so callers may keep them.
 */
#include "zv_mcu_status.h"

namespace {

struct status_text {
    uint8_t code;
    const char* text;
};

// The scan stops at the first matching code, so a duplicate code here would hide its later entry.
// Order has no other effect.
constexpr status_text kStatusTexts[] = {
    {0x04, "Command successful"},
    {0x05, "args error"},
    {0x06, "timeout error"},
    {0x07, "invalid master key"},
    {0x08, "invalid cmd and master key"},
    {0x09, "invalid cmd"},
    {0x0A, "command execution fail"},
    {0x10, "Esd check failed"},
    {0x11, "The interrupt is a interference signal"},
    {0x12, "No detected finger"},
    {0x13, "Low-level transfer error"},
    {0x20, "cmd invalid and master key invalid"},
    {0x21, "cmd valid but master key invalid"},
    {0x30, "no free template slot for a new finger"},
    {0x40, "firmware update frame sequence mismatch"},
    {0x41, "firmware update flash write failed"},
    {0x42, "firmware update no active session"},
    {0x43, "new firmware verify fail, rolled back to backup"},
    {0x44, "new firmware and backup both verify fail"},
    {0x50, "realm not provisioned"},
    {0x51, "realm owner proof required"},
    {0x52, "new realm requires existing owner"},
    {0x53, "realm locked out"},
};

}  // namespace

// This is a linear search over the table; at this size it costs no more than a lookup structure
// would.
const char* zv_GetMcuStatusText(uint8_t code) {
    for (const auto& s : kStatusTexts)
        if (s.code == code) return s.text;
    return "return value not define";
}
