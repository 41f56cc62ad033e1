/*
 * Lays out and reads the write-read bytes, with no I/O. build_request writes the value, head, Ln,
 * command, data and check byte, refusing before any write when the data or buffer do not fit.
 * unpack_answer splits off the result word and copies what follows into a zeroed answer.
 */
#include "zv_io_ctrl_frame.h"

#include <algorithm>
#include <cstring>

#include "zv_adapter_result.h"

uint8_t zv_io_ctrl_check_byte(const uint8_t* bytes, size_t n) {
    uint8_t x = 0;
    // Over zero bytes the result is 0.
    for (size_t i = 0; i < n; ++i) x = static_cast<uint8_t>(x ^ bytes[i]);
    return x;
}

int32_t zv_io_ctrl_build_request(uint16_t value, uint8_t command, const uint8_t* data, size_t len, uint8_t* out,
                                 size_t capacity, size_t* out_len) {
    if (out_len) *out_len = 0;
    if (!out || (len && !data)) return ZV_RESULT_INVALID_PARAMETERS;
    // Both limits are checked before any write, so a refused request leaves out untouched and
    // out_len at 0.
    if (len > ZV_IO_CTRL_MAX_DATA || capacity < len + ZV_IO_CTRL_FRAME_OVERHEAD) return ZV_RESULT_INVALID_BUFFER_SIZE;
    // len 32 gives Ln 33, written as 0x00 0x21, and a 39-byte request.
    const size_t ln = len + 1;
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = ZV_IO_CTRL_HEAD;
    out[3] = static_cast<uint8_t>(ln >> 8);
    out[4] = static_cast<uint8_t>(ln);
    out[5] = command;
    if (len) std::memcpy(out + 6, data, len);
    // The check covers Ln (2 bytes), the command and the data: len + 3 bytes from offset 3.
    out[6 + len] = zv_io_ctrl_check_byte(out + 3, len + 3);
    if (out_len) *out_len = len + ZV_IO_CTRL_FRAME_OVERHEAD;
    return 0;
}

uint32_t zv_io_ctrl_result_word(const uint8_t* output) {
    return static_cast<uint32_t>(output[0]) | static_cast<uint32_t>(output[1]) << 8 |
           static_cast<uint32_t>(output[2]) << 16 | static_cast<uint32_t>(output[3]) << 24;
}

int32_t zv_io_ctrl_unpack_answer(const uint8_t* output, size_t output_len, uint8_t* answer, size_t answer_len) {
    if (!output || output_len < ZV_IO_CTRL_RESULT_WORD_LEN) return ZV_RESULT_INVALID_BUFFER_SIZE;
    const uint32_t word = zv_io_ctrl_result_word(output);
    if (word != 0) return static_cast<int32_t>(word);
    // With no answer buffer, a zero word is success and nothing is copied.
    if (!answer || !answer_len) return 0;
    std::memset(answer, 0, answer_len);
    // output_len 10 and answer_len 8 copy 6 bytes, and the last 2 stay zero.
    std::memcpy(answer, output + ZV_IO_CTRL_RESULT_WORD_LEN,
                std::min(answer_len, output_len - ZV_IO_CTRL_RESULT_WORD_LEN));
    return 0;
}
