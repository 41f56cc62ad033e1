#include "zv_passthrough_frame.h"

namespace {

constexpr uint8_t kHead = 0x02;
constexpr size_t kMinFrame = 5;  // head, Ln, command, check byte

}  // namespace

zv_passthrough_check zv_PassthroughParse(const uint8_t* input, size_t length, size_t offset,
                                         zv_passthrough_frame* out) {
    *out = {};
    if (!input || length <= offset) return zv_passthrough_check::malformed;
    const uint8_t* f = input + offset;
    const size_t n = length - offset;
    out->head = f[0];
    if (n < kMinFrame || f[0] != kHead) return zv_passthrough_check::malformed;
    out->ln = static_cast<uint16_t>(f[1] << 8 | f[2]);
    // Head, Ln, command, Ln - 1 data bytes and the check byte: Ln + 4.
    if (out->ln == 0 || n < size_t{out->ln} + 4) return zv_passthrough_check::ln_inconsistent;
    out->command = f[3];
    out->data = f + 4;
    out->data_len = static_cast<uint16_t>(out->ln - 1);
    return zv_passthrough_check::ok;
}
