// The MCU frame that user mode hands the pass-through requests, checked
// before anything reaches the MCU: head 0x02, Ln (big-endian, command and
// data) at least 1 and covered by the buffer, then command and Ln - 1 data
// bytes. The check byte after them is neither checked nor forwarded: the
// transport builds its own frame or encrypted packet.
#pragma once
#include <cstddef>
#include <cstdint>

enum class zv_passthrough_check : uint8_t {
    ok,
    malformed,        // shorter than head, Ln, command and check byte, or head not 0x02
    ln_inconsistent,  // Ln 0, or the buffer shorter than the frame Ln announces
};

struct zv_passthrough_frame {
    uint8_t head = 0;  // for the log (0 for an empty frame)
    uint16_t ln = 0;
    uint8_t command = 0;
    const uint8_t* data = nullptr;  // Ln - 1 bytes
    uint16_t data_len = 0;
};

// Checks the frame that starts at `offset` of an input of `length` bytes
// (the write-read input carries the caller's 2-byte value before it).
zv_passthrough_check zv_PassthroughParse(const uint8_t* input, size_t length, size_t offset, zv_passthrough_frame* out);
