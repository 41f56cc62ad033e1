// Anti-touch control and the LED (command 0x37).
#include "zv_cmd_exchange.h"
#include "zv_cmd_func.h"
#include "zv_mutex_object.h"
#include "zv_usb_obj.h"
#include "zvp_clock.h"

namespace {

// Pause after the MCU accepts breathing mode, before the command returns.
constexpr uint32_t kBreathingSettleMs = 500;
// Pause after every LED width command, whether or not the exchange succeeded.
constexpr uint32_t kLedWidthSettleMs = 1000;

}  // namespace

// Mode 1 enables (v = 0), mode 2 disables (v = 1); the MCU must echo v.
NTSTATUS ZV_CMD_FUNC::zv_SetAntiTouchControl(void* /*context*/, ZV_USB_OBJ* usb, int32_t mode) {
    // Any mode other than 1 or 2, or a null usb, is refused before the lock is taken or anything
    // is sent.
    if (!usb || (mode != 1 && mode != 2)) return STATUS_INVALID_PARAMETER;
    zv_command_lock_guard lock;
    zv_cmd_trace trace("zv_SetAntiTouchControl");
    const uint8_t v = mode == 1 ? 0 : 1;
    const uint8_t payload[] = {0x01, 0x01, v};
    uint8_t answer[1] = {};
    const zv_xact_contract_t contract{1, 1, nullptr, nullptr};
    const NTSTATUS st =
        zv_cmd_transact(usb, ZV_CMD_CONTROL, payload, sizeof payload, answer, sizeof answer, contract, nullptr, &v, 1);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E_IN("ZV_CMD_FUNC::zv_SetAntiTouchControl", "SetAntiTouchControl transaction failed: 0x%08X.",
                    static_cast<unsigned>(st));
        // Unlike the log-only commands, a failed transaction is returned to the caller.
        return st;
    }
    ZV_LOG_I("ATC %s.", mode == 1 ? "enabled" : "disabled");
    return STATUS_SUCCESS;
}

// The answer lands in the buffer that held the request, so after a failed
// read the status reported is the request's first byte (2).
NTSTATUS ZV_CMD_FUNC::zv_GetAntiTouchStatus(void* /*context*/, ZV_USB_OBJ* usb, int32_t* status) {
    if (!usb || !status) return STATUS_INVALID_PARAMETER;
    zv_command_lock_guard lock;
    zv_cmd_trace trace("zv_GetAntiTouchStatus");
    uint8_t buffer[2] = {0x02, 0x01};
    uint16_t n = 0;
    // Read capacity is 1 so the single answer byte overwrites buffer[0]; the exchange status is
    // ignored.
    zv_cmd_write_read("ZV_CMD_FUNC::zv_GetAntiTouchStatus", usb, ZV_CMD_CONTROL, buffer, sizeof buffer, buffer, 1, &n);
    *status = buffer[0];
    ZV_LOG_D("ATC status is %d", static_cast<int>(*status));
    return STATUS_SUCCESS;
}

// Sends only a change of mode; the state moves only when the MCU accepted it.
NTSTATUS ZV_CMD_FUNC::zv_SetLedBreathing(void* /*context*/, ZV_USB_OBJ* usb, int32_t on) {
    if (!usb) return STATUS_INVALID_PARAMETER;
    zv_command_lock_guard lock;
    zv_cmd_trace trace("zv_SetLedBreathing");
    static constexpr const char* kFunc = "ZV_CMD_FUNC::zv_SetLedBreathing";
    const uint8_t b = on ? 1 : 0;
    std::atomic<uint32_t>& state = zv_cmd_led_breathing_state();
    // Any nonzero on counts as 1, so calling with 1 and then with 5 sends only once.
    if (state.load() == b) return STATUS_SUCCESS;
    const uint8_t payload[] = {0x03, 0x06, b};
    // The write's status is ignored; the read below decides whether the mode changed.
    zv_cmd_write(kFunc, usb, ZV_CMD_CONTROL, payload, sizeof payload);
    uint8_t answer[1] = {};
    uint16_t n = 0;
    // A failed read still reports success but leaves the stored state as it was, so the next call
    // tries the change again.
    if (zv_cmd_read(kFunc, usb, answer, sizeof answer, &n) != STATUS_SUCCESS) return STATUS_SUCCESS;
    ZV_LOG_I("LED %s", b ? "Breathing" : "Constant");
    state.store(b);
    // Only a switch into breathing waits; a return to constant finishes at once.
    if (b) zvp_sleep_ms(kBreathingSettleMs);
    return STATUS_SUCCESS;
}

NTSTATUS ZV_CMD_FUNC::zv_SetLedControl(void* /*context*/, ZV_USB_OBJ* usb, uint32_t width) {
    if (!usb) return STATUS_INVALID_PARAMETER;
    zv_command_lock_guard lock;
    zv_cmd_trace trace("zv_SetLedControl");
    ZV_LOG_I("Set LED width: %d", static_cast<int>(width));
    // The width goes out most significant byte first: 300 becomes 00 00 01 2C after the three
    // fixed bytes.
    const uint8_t payload[] = {0x03,
                               0x06,
                               0x02,
                               static_cast<uint8_t>(width >> 24),
                               static_cast<uint8_t>(width >> 16),
                               static_cast<uint8_t>(width >> 8),
                               static_cast<uint8_t>(width)};
    uint8_t answer[1] = {};
    uint16_t n = 0;
    zv_cmd_write_read("ZV_CMD_FUNC::zv_SetLedControl", usb, ZV_CMD_CONTROL, payload, sizeof payload, answer,
                      sizeof answer, &n, "zv_sc_ReadData fail.");
    zvp_sleep_ms(kLedWidthSettleMs);
    return STATUS_SUCCESS;
}
