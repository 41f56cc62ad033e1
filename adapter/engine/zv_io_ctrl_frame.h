// The bytes of the driver's write-read request as the adapter builds and
// reads them, with no I/O: the request is the caller's 16-bit value
// (little-endian), then an MCU plaintext frame (head 0x02, Ln big-endian =
// data length + 1, command, data, check byte = XOR of Ln, command and data);
// the answer is a 4-byte little-endian result word followed by the MCU's
// answer data.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t ZV_IO_CTRL_MAX_DATA = 20480;     // request data the client sends, at most
constexpr size_t ZV_IO_CTRL_FRAME_OVERHEAD = 7;   // value, head, Ln, command, check byte
constexpr size_t ZV_IO_CTRL_RESULT_WORD_LEN = 4;  // before the answer data
constexpr size_t ZV_IO_CTRL_BUFFER_LEN = ZV_IO_CTRL_MAX_DATA + ZV_IO_CTRL_FRAME_OVERHEAD;
constexpr uint8_t ZV_IO_CTRL_HEAD = 0x02;

// Builds the request for `len` data bytes into out (at least len + 7 bytes).
// Data over ZV_IO_CTRL_MAX_DATA, or a buffer too small, is refused with
// ZV_RESULT_INVALID_BUFFER_SIZE and nothing written: a cut request would
// carry an Ln that does not describe what the caller meant to send.
int32_t zv_io_ctrl_build_request(uint16_t value, uint8_t command, const uint8_t* data, size_t len, uint8_t* out,
                                 size_t capacity, size_t* out_len);
// XOR of n bytes (the check byte over Ln, command and data).
uint8_t zv_io_ctrl_check_byte(const uint8_t* bytes, size_t n);
// The result word at the start of an answer (little-endian).
uint32_t zv_io_ctrl_result_word(const uint8_t* output);
// Unpacks an answer of output_len bytes: a non-zero result word is returned
// as it is (an MCU status) and the answer is left alone; otherwise the
// answer is zeroed and filled with up to answer_len bytes after the result
// word, and 0 is returned. Shorter than the result word: invalid buffer size.
int32_t zv_io_ctrl_unpack_answer(const uint8_t* output, size_t output_len, uint8_t* answer, size_t answer_len);
