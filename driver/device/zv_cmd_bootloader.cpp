// Switching the MCU between its application and its bootloader (0x32).
#include <mutex>

#include "zv_cmd_exchange.h"
#include "zv_cmd_func.h"
#include "zv_frame.h"
#include "zv_fw_update.h"
#include "zv_mutex_object.h"
#include "zv_session_ops.h"
#include "zv_usb_obj.h"
#include "zvp_clock.h"

namespace {

constexpr uint32_t kRestartMs = 300;
constexpr const char* kFunc = "ZV_CMD_FUNC::zv_SetBootloader";

// The MCU restarts after 0x32: whatever session there was is over.
void end_session(ZV_USB_OBJ* usb) {
    if (!usb->m_Session || !usb->m_SessionLock) return;
    std::lock_guard<zv_session_lock_t> g(*usb->m_SessionLock);
    zv_SessionTeardown(usb->m_Session);
    zv_SessionSetState(usb->m_Session, ZV_SESSION_IDLE);
}

}  // namespace

// The MCU restarts after this command, so no encrypted session survives it:
// the session is torn down (keys wiped, generation moved on) and left IDLE
// for the next key exchange.
NTSTATUS ZV_CMD_FUNC::zv_SetBootloader(void* /*context*/, ZV_USB_OBJ* usb, uint8_t mode) {
    if (!usb) return STATUS_INVALID_PARAMETER;
    zv_command_lock_guard lock;
    zv_cmd_trace trace("zv_SetBootloader");
    const uint8_t payload[] = {mode};
    zv_cmd_write_read_status(kFunc, usb, ZV_CMD_SET_BOOTLOADER, payload, sizeof payload);
    end_session(usb);
    zvp_sleep_ms(kRestartMs);
    return STATUS_SUCCESS;
}

// The bootloader has no session, and 0x32 is a classified code that the
// protocol write refuses outside one: the frame goes out raw, like the
// version probe, and its answer is read as a plaintext response (status
// only). Only the firmware download calls this, after it has talked to the
// bootloader, so the frame never reaches an application.
NTSTATUS zv_LeaveBootloader(ZV_USB_OBJ* usb) {
    if (!usb) return STATUS_INVALID_PARAMETER;
    zv_command_lock_guard lock;
    zv_cmd_trace trace("zv_SetBootloader");
    // An answer that a failed read left in the pipe goes before this one's.
    usb->DiscardStaleIn();
    const uint8_t payload[] = {0x00};
    uint8_t frame[ZV_FRAME_OVERHEAD + sizeof payload] = {};
    size_t len = 0;
    NTSTATUS st = zv_frame_build_plaintext(ZV_CMD_SET_BOOTLOADER, payload, sizeof payload, frame, sizeof frame, &len);
    if (NT_SUCCESS(st)) st = usb->BulkWrite(frame, static_cast<uint16_t>(len));
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E_IN(kFunc, "ProtocolWriteData Fail.");
    } else {
        uint16_t n = 0;
        st = usb->ProtocolReadData(nullptr, 0, &n, ZV_CMD_READ_TIMEOUT_S);
        if (!NT_SUCCESS(st)) ZV_LOG_E_IN(kFunc, "ProtocolReadData Fail.");
    }
    end_session(usb);
    zvp_sleep_ms(kRestartMs);
    return st;
}
