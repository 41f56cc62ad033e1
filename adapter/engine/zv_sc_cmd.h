// The match-on-chip commands the adapters send to the MCU through the
// driver's write-read request: code, name, the value the caller puts before
// the frame, and the sizes of request data and answer.
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint8_t {
    ZV_SC_CMD_CREAT_ENROLLMENT_AUTH = 0xA2,
    ZV_SC_CMD_COMMIT_ENROLLMENT = 0xA3,
    ZV_SC_CMD_IDENTIFY_AUTHENTICATED = 0xA4,
    ZV_SC_CMD_ENROLL_MAX_TEMPLATES = 0xA5,
    ZV_SC_CMD_READ_IMAGE_STATE = 0xA6,  // the driver's capture thread sends it, never an adapter
    ZV_SC_CMD_ENROLL_CANCEL = 0xA7,
    ZV_SC_CMD_ENROLL_REMOVE = 0xA8,
    ZV_SC_CMD_CREAT_ENROLLMENT = 0xA9,
    ZV_SC_CMD_IDENTIFY = 0xAA,
    ZV_SC_CMD_DEL_ALL_FINGERS = 0xAC,
    ZV_SC_CMD_MCU_ENROLL_COUNT = 0xAD,
    ZV_SC_CMD_CHECK_DUPLICATE = 0xAE,
};
// The enhanced configuration asks the same command for the number of
// fingers the MCU stores, with this one-byte argument.
constexpr uint8_t ZV_SC_CMD_ENROLL_MAX_FINGERS = ZV_SC_CMD_ENROLL_MAX_TEMPLATES;
constexpr uint8_t ZV_SC_MAX_FINGERS_ARG = 0x02;

constexpr size_t ZV_SC_ID_LEN = 32;  // template identifier, secure identifier, nonce, MAC
// Request data whose size is the caller's (the framework's nonce).
constexpr uint32_t ZV_SC_LEN_CALLER = 0xFFFFFFFFu;

struct zv_sc_cmd_info {
    uint8_t code;
    const char* name;
    uint16_t value;        // placed before the frame; the driver does not read it
    uint32_t request_len;  // data bytes, or ZV_SC_LEN_CALLER
    uint32_t answer_len;   // answer capacity (identify: 64, verify asks 32)
    uint32_t answer_min;   // bytes a successful answer carries at least (identify: the matched id)
};

// Every command an adapter sends, in code order (0xA6 is not among them).
const zv_sc_cmd_info* zv_sc_cmd_table(size_t* count);
const zv_sc_cmd_info* zv_sc_cmd_find(uint8_t code);
// The name used in the log: the ten named codes 0xA2-0xAA and 0xAD, else
// "Unknown IOCTL Code".
const char* zv_sc_cmd_name(uint8_t code);
