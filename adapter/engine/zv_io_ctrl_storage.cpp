/*
 * Exposes the MCU's template removals as storage operations with no context: each sends one
 * write-read command with value 1 and expects no answer.
 */
#include "zv_io_ctrl_storage.h"

#include "zv_io_ctrl.h"
#include "zv_sc_cmd.h"

namespace {

// The context argument is ignored; the identifier goes out as exactly ZV_SC_ID_LEN (32) bytes.
int32_t remove_template(void*, HANDLE sensor, const uint8_t template_id[32]) {
    return zv_io_ctrl_WriteReadData(sensor, 1, ZV_SC_CMD_ENROLL_REMOVE, template_id, ZV_SC_ID_LEN, nullptr, 0);
}

int32_t remove_all(void*, HANDLE sensor) {
    return zv_io_ctrl_WriteReadData(sensor, 1, ZV_SC_CMD_DEL_ALL_FINGERS, nullptr, 0, nullptr, 0);
}

}  // namespace

zv_storage_mcu_ops zv_io_ctrl_storage_ops() { return {remove_template, remove_all, nullptr}; }
