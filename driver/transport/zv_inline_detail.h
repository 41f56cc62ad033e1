// Inline error detail: the trailer an MCU response payload may end with once
// inline detail is enabled, and the command result record built around it.
//
// Trailer (version 1, 9 bytes, always at the end of the payload):
//   E1 | version | cmd | stage | status | reason (BE, 2) | flags | length (9)
// The last payload byte is the trailer's own length, so the parser finds the
// trailer from the end. Pure functions over bytes; no I/O.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zv_cmd_result.h"

constexpr uint8_t ZV_INLINE_TRAILER_MARKER = 0xE1;
constexpr uint8_t ZV_INLINE_TRAILER_VERSION = 0x01;
constexpr uint8_t ZV_INLINE_TRAILER_V1_LENGTH = 9;

// The detail trailer of a payload of len bytes; all zero (present = 0) when
// the payload carries none. A trailer with the marker but an unknown version
// or length is present but not known, and only version, length and legacy
// length are filled in.
zv_cmd_error_detail_t zv_ParseCmdErrorDetail(const uint8_t* payload, size_t len);

// The result record of a response: its status byte, payload length and, when
// parse_detail is set, the parsed trailer (all zero otherwise).
zv_cmd_result_t zv_BuildCmdResult(uint8_t status, const uint8_t* payload, size_t len, bool parse_detail);
