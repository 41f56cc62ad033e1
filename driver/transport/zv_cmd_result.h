// The command result record a receive can fill: the response's own status and
// payload length, and the inline error detail trailer when it was parsed.
// The parser and its use arrive with the handshake and the record layer.
#pragma once
#include <cstdint>

struct zv_cmd_error_detail_t {
    uint8_t present;
    uint8_t known;
    uint8_t version;
    uint8_t length;
    uint8_t cmd;
    uint8_t stage;
    uint8_t status;
    uint16_t reason;
    uint8_t flags;
    uint64_t legacy_length;  // payload bytes before the trailer
};

struct zv_cmd_result_t {
    uint8_t envelope_status;
    uint64_t payload_length;
    zv_cmd_error_detail_t detail;
};
