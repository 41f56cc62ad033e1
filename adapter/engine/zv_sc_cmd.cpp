/*
 * Holds a constant table of the 11 commands adapters send, in code order, with each command's
 * value, request length and answer sizes. Lookups scan the table one entry at a time. The log name
 * function covers only a subset of codes and names the rest as unknown.
 */
#include "zv_sc_cmd.h"

#include <array>

namespace {

// Columns are code, name, value, request_len, answer_len, answer_min; identify can carry 64 bytes,
// but a success needs only the 32-byte id.
constexpr std::array<zv_sc_cmd_info, 11> kCommands = {{
    {ZV_SC_CMD_CREAT_ENROLLMENT_AUTH, "ZV_SC_CMD_CREAT_ENROLLMENT_AUTH", 1, 0, ZV_SC_ID_LEN, ZV_SC_ID_LEN},
    {ZV_SC_CMD_COMMIT_ENROLLMENT, "ZV_SC_CMD_COMMIT_ENROLLMENT", 2, ZV_SC_ID_LEN, 0, 0},
    {ZV_SC_CMD_IDENTIFY_AUTHENTICATED, "ZV_SC_CMD_IDENTIFY_AUTHENTICATED", 2, ZV_SC_LEN_CALLER, 2 * ZV_SC_ID_LEN,
     2 * ZV_SC_ID_LEN},
    {ZV_SC_CMD_ENROLL_MAX_TEMPLATES, "ZV_SC_CMD_ENROLL_MAX_TEMPLATES", 1, 0, 1, 1},
    {ZV_SC_CMD_ENROLL_CANCEL, "ZV_SC_CMD_ENROLL_CANCEL", 1, 0, 0, 0},
    {ZV_SC_CMD_ENROLL_REMOVE, "ZV_SC_CMD_ENROLL_REMOVE", 1, ZV_SC_ID_LEN, 0, 0},
    {ZV_SC_CMD_CREAT_ENROLLMENT, "ZV_SC_CMD_CREAT_ENROLLMENT", 1, 0, ZV_SC_ID_LEN, ZV_SC_ID_LEN},
    {ZV_SC_CMD_IDENTIFY, "ZV_SC_CMD_IDENTIFY", 2, 0, 2 * ZV_SC_ID_LEN, ZV_SC_ID_LEN},
    {ZV_SC_CMD_DEL_ALL_FINGERS, "ZV_SC_CMD_DEL_ALL_FINGERS", 1, 0, 0, 0},
    {ZV_SC_CMD_MCU_ENROLL_COUNT, "ZV_SC_CMD_MCU_ENROLL_COUNT", 1, 0, 1, 1},
    {ZV_SC_CMD_CHECK_DUPLICATE, "ZV_SC_CMD_CHECK_DUPLICATE", 1, 0, 2, 2},
}};

}  // namespace

const zv_sc_cmd_info* zv_sc_cmd_table(size_t* count) {
    if (count) *count = kCommands.size();
    return kCommands.data();
}

// Linear scan returning the first match; codes outside the table, 0xA6 among them, give nullptr.
const zv_sc_cmd_info* zv_sc_cmd_find(uint8_t code) {
    for (const auto& c : kCommands)
        if (c.code == code) return &c;
    return nullptr;
}

const char* zv_sc_cmd_name(uint8_t code) {
    // 0xA6 is tested first because it is not in the table, so it keeps the range check below from
    // receiving nullptr.
    if (code == ZV_SC_CMD_READ_IMAGE_STATE) return "ZV_SC_CMD_READ_IMAGE_STATE";
    // Table codes 0xAC and 0xAE fail both tests here and are logged as "Unknown IOCTL Code".
    if ((code >= ZV_SC_CMD_CREAT_ENROLLMENT_AUTH && code <= ZV_SC_CMD_IDENTIFY) || code == ZV_SC_CMD_MCU_ENROLL_COUNT)
        return zv_sc_cmd_find(code)->name;
    return "Unknown IOCTL Code";
}
