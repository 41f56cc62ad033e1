// Sensor and finger commands: the workable check, sensor initial, finger
// detect mode, finger status query and clear, the image state.
#include <cstring>

#include "zv_cmd_exchange.h"
#include "zv_cmd_func.h"
#include "zv_mutex_object.h"
#include "zv_usb_obj.h"
#include "zvp_clock.h"

namespace {

// Worst case is 10 rounds of 10 ms, which is 100 ms of sleep.
constexpr uint32_t kWorkableRounds = 10;
constexpr uint32_t kWorkablePauseMs = 10;

}  // namespace

// Log-only: an MCU that never answers 55 AA costs ten rounds, then success.
NTSTATUS ZV_CMD_FUNC::zv_CheckMCUWorkable(void* /*context*/, ZV_USB_OBJ* usb) {
    // A null object is refused before the command lock is taken.
    if (!usb) return STATUS_INVALID_PARAMETER;
    zv_command_lock_guard lock;
    zv_cmd_trace trace("zv_CheckMCUWorkable");
    for (uint32_t attempt = 1; attempt <= kWorkableRounds; ++attempt) {
        uint8_t answer[2] = {};
        uint16_t n = 0;
        // The exchange status is not looked at; only the byte count and the two answer bytes
        // decide whether to stop.
        zv_cmd_write_read("ZV_CMD_FUNC::zv_CheckMCUWorkable", usb, ZV_CMD_CHECK_WORKABLE, nullptr, 0, answer,
                          sizeof answer, &n);
        ZV_LOG_I("Check MCU workable, retry:  %d", static_cast<int>(attempt));
        // The pause comes before the check, so every round costs 10 ms, including the one that
        // succeeds: stopping on round 3 takes 30 ms.
        zvp_sleep_ms(kWorkablePauseMs);
        // Both bytes must arrive in this order; 55 55 or a short answer starts another round.
        if (n == 2 && answer[0] == 0x55 && answer[1] == 0xAA) break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZV_CMD_FUNC::zv_SensorInitial(void* /*context*/, ZV_USB_OBJ* usb) {
    if (!usb) return STATUS_INVALID_PARAMETER;
    zv_command_lock_guard lock;
    zv_cmd_trace trace("zv_SensorInitial");
    const uint8_t payload[] = {0x74};
    // Whatever status comes back, it ends up only in the log; the call still reports success.
    zv_cmd_write_read_status("ZV_CMD_FUNC::zv_SensorInitial", usb, ZV_CMD_SENSOR_SET, payload, sizeof payload,
                             "zv_sc_ReadData fail.");
    return STATUS_SUCCESS;
}

NTSTATUS ZV_CMD_FUNC::zv_SetFdtMode(void* /*context*/, ZV_USB_OBJ* usb, int32_t on) {
    if (!usb) return STATUS_INVALID_PARAMETER;
    zv_command_lock_guard lock;
    zv_cmd_trace trace("zv_SetFdtMode");
    // Any non-zero on selects 0x02; zero selects 0x04.
    const uint8_t payload[] = {0x71, static_cast<uint8_t>(on ? 0x02 : 0x04)};
    zv_cmd_write_read_status("ZV_CMD_FUNC::zv_SetFdtMode", usb, ZV_CMD_SENSOR_SET, payload, sizeof payload);
    return STATUS_SUCCESS;
}

NTSTATUS ZV_CMD_FUNC::zv_QueryFingerStatus(void* /*context*/, ZV_USB_OBJ* usb, int32_t* flag) {
    // The flag is set to -1 before the checks, so a caller with a valid flag but no USB object
    // still sees -1.
    if (flag) *flag = -1;
    if (!flag || !usb) return STATUS_INVALID_PARAMETER;
    zv_command_lock_guard lock;
    zv_cmd_trace trace("zv_QueryFingerStatus");
    const uint8_t payload[] = {0x02, 0x01};
    uint8_t answer[1] = {};
    // Expects a one-byte answer and passes no validator or validator context.
    const zv_xact_contract_t contract{1, 1, nullptr, nullptr};
    const NTSTATUS st =
        zv_cmd_transact(usb, ZV_CMD_SENSOR_QUERY, payload, sizeof payload, answer, sizeof answer, contract, nullptr);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E_IN("ZV_CMD_FUNC::zv_QueryFingerStatus", "QueryFingerStatus transaction failed: 0x%08X.",
                    static_cast<unsigned>(st));
        return st;
    }
    *flag = answer[0] ? 1 : 0;
    return STATUS_SUCCESS;
}

NTSTATUS ZV_CMD_FUNC::zv_ClearFingerStatus(void* /*context*/, ZV_USB_OBJ* usb) {
    if (!usb) return STATUS_INVALID_PARAMETER;
    zv_command_lock_guard lock;
    zv_cmd_trace trace("zv_ClearFingerStatus");
    const uint8_t payload[] = {0x78};
    // No answer data is expected, matching the null buffer of length 0 below.
    const zv_xact_contract_t contract{0, 0, nullptr, nullptr};
    const NTSTATUS st = zv_cmd_transact(usb, ZV_CMD_SENSOR_SET, payload, sizeof payload, nullptr, 0, contract, nullptr);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E_IN("ZV_CMD_FUNC::zv_ClearFingerStatus", "ClearFingerStatus transaction failed: 0x%08X.",
                    static_cast<unsigned>(st));
        return st;
    }
    ZV_LOG_D("DataReady flag cleared.");
    return STATUS_SUCCESS;
}

NTSTATUS ZV_CMD_FUNC::zv_GetImageStateFromDev(void* /*context*/, ZV_USB_OBJ* usb, uint8_t* buffer, uint16_t length) {
    // A null buffer is allowed only when length is 0.
    if (!usb || (length && !buffer)) return STATUS_INVALID_PARAMETER;
    zv_command_lock_guard lock;
    zv_cmd_trace trace("zv_GetImageStateFromDev");
    uint16_t n = 0;
    // Success is returned whatever the exchange yields; the received length is not passed back.
    zv_cmd_write_read("ZV_CMD_FUNC::zv_GetImageStateFromDev", usb, ZV_CMD_GET_IMAGE_STATE, nullptr, 0, buffer, length,
                      &n);
    return STATUS_SUCCESS;
}
