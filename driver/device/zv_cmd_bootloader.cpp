// Switching the MCU between its application and its bootloader (0x32).
#include <mutex>

#include "zv_cmd_exchange.h"
#include "zv_cmd_func.h"
#include "zv_mutex_object.h"
#include "zv_session_ops.h"
#include "zv_usb_obj.h"
#include "zvp_clock.h"

namespace {

constexpr uint32_t kRestartMs = 300;

}  // namespace

// The MCU restarts after this command, so no encrypted session survives it:
// the session is torn down (keys wiped, generation moved on) and left IDLE
// for the next key exchange.
NTSTATUS ZV_CMD_FUNC::zv_SetBootloader(void* /*context*/, ZV_USB_OBJ* usb, uint8_t mode) {
    if (!usb) return STATUS_INVALID_PARAMETER;
    zv_command_lock_guard lock;
    zv_cmd_trace trace("zv_SetBootloader");
    const uint8_t payload[] = {mode};
    zv_cmd_write_read_status("ZV_CMD_FUNC::zv_SetBootloader", usb, ZV_CMD_SET_BOOTLOADER, payload, sizeof payload);
    if (usb->m_Session && usb->m_SessionLock) {
        std::lock_guard<zv_session_lock_t> g(*usb->m_SessionLock);
        zv_SessionTeardown(usb->m_Session);
        zv_SessionSetState(usb->m_Session, ZV_SESSION_IDLE);
    }
    zvp_sleep_ms(kRestartMs);
    return STATUS_SUCCESS;
}
