#include "zv_classified.h"

#include <array>

namespace {

// 45 codes. 0xB0 (key exchange) and 0xB1 (key confirmation) are deliberately
// absent: the first travels as plaintext, the second only inside the
// hand-built confirmation packet.
constexpr std::array<uint8_t, 29> kListed = {0x29, 0x30, 0x31, 0x32, 0x34, 0x35, 0x36, 0x37, 0x38, 0x3A,
                                             0x3B, 0x3C, 0x3D, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x50, 0x51,
                                             0x52, 0x53, 0x80, 0x81, 0x82, 0xB2, 0xB3, 0xC5, 0xC7};

}  // namespace

bool zv_IsClassifiedCommand(uint8_t cmd) {
    if (cmd >= 0xA0 && cmd <= 0xAF) return true;
    for (uint8_t c : kListed)
        if (c == cmd) return true;
    return false;
}
