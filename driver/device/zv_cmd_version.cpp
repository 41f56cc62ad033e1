// Version and sensor parameter commands: log-only, they refresh the
// process-wide version block.
#include <cstdio>
#include <cstring>

#include "zv_cmd_exchange.h"
#include "zv_cmd_func.h"
#include "zv_mutex_object.h"
#include "zv_usb_obj.h"

namespace {

// Reads a version text of at most 128 bytes; empty when the read failed.
void read_text(const char* func, ZV_USB_OBJ* usb, uint8_t cmd, char (&text)[ZV_VERSION_TEXT_SIZE]) {
    uint8_t buffer[ZV_VERSION_TEXT_SIZE] = {};
    uint16_t n = 0;
    zv_cmd_write_read(func, usb, cmd, nullptr, 0, buffer, sizeof buffer, &n);
    zv_cmd_copy_text(text, buffer, n);
}

}  // namespace

NTSTATUS ZV_CMD_FUNC::zv_GetFwDrvVersion(void* /*context*/, ZV_USB_OBJ* usb) {
    if (!usb) return STATUS_INVALID_PARAMETER;
    zv_command_lock_guard lock;
    zv_cmd_trace trace("zv_GetFwDrvVersion");
    char text[ZV_VERSION_TEXT_SIZE];
    read_text("ZV_CMD_FUNC::zv_GetFwDrvVersion", usb, ZV_CMD_GET_VERSION, text);
    // The firmware version is what follows the last underscore; a text
    // without one is taken whole.
    const char* underscore = std::strrchr(text, '_');
    const char* firmware = underscore ? underscore + 1 : text;
    zv_cmd_update_version_block([&](zv_version_info_t& v) {
        std::memset(v.driver_version, 0, sizeof v.driver_version);
        std::snprintf(v.driver_version, sizeof v.driver_version, "%s", ZV_DRIVER_VERSION);
        std::memset(v.firmware_version, 0, sizeof v.firmware_version);
        std::snprintf(v.firmware_version, sizeof v.firmware_version, "%s", firmware);
        std::memcpy(v.mcu_version, text, sizeof v.mcu_version);
    });
    return STATUS_SUCCESS;
}

NTSTATUS ZV_CMD_FUNC::zv_GetAlgoVersion(void* /*context*/, ZV_USB_OBJ* usb) {
    if (!usb) return STATUS_INVALID_PARAMETER;
    zv_command_lock_guard lock;
    zv_cmd_trace trace("zv_GetAlgoVersion");
    char text[ZV_VERSION_TEXT_SIZE];
    read_text("ZV_CMD_FUNC::zv_GetAlgoVersion", usb, ZV_CMD_GET_ALGO_VERSION, text);
    zv_cmd_update_version_block([&](zv_version_info_t& v) { std::memcpy(v.algorithm_version, text, sizeof text); });
    return STATUS_SUCCESS;
}

// Three pairs; a failed one keeps the block's old value and the next still runs.
NTSTATUS ZV_CMD_FUNC::zv_GetSensorParam(void* /*context*/, ZV_USB_OBJ* usb) {
    if (!usb) return STATUS_INVALID_PARAMETER;
    zv_command_lock_guard lock;
    zv_cmd_trace trace("zv_GetSensorParam");
    static constexpr const char* kFunc = "ZV_CMD_FUNC::zv_GetSensorParam";
    static constexpr uint8_t kPayloads[3][2] = {{0x03, 0x01}, {0x04, 0x01}, {0x05, 0x01}};
    static constexpr uint16_t kSizes[3] = {1, 1, 2};
    for (size_t i = 0; i < 3; ++i) {
        uint8_t answer[2] = {};
        uint16_t n = 0;
        const NTSTATUS st = zv_cmd_write_read(kFunc, usb, ZV_CMD_SENSOR_QUERY, kPayloads[i], 2, answer, kSizes[i], &n);
        if (!NT_SUCCESS(st) || n < kSizes[i]) continue;
        zv_cmd_update_version_block([&](zv_version_info_t& v) {
            if (i == 0) v.resolution_x = answer[0];
            if (i == 1) v.resolution_y = answer[0];
            if (i == 2) v.sensor_id = static_cast<uint16_t>(answer[0] | answer[1] << 8);
        });
    }
    return STATUS_SUCCESS;
}
