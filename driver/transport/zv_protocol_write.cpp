// ProtocolWriteData: the single entry through which commands reach the MCU.
// It decides per command code whether the command travels encrypted or as a
// plaintext frame, and refuses whatever does not fit the session state
// (fail-closed): classified commands never go out as plaintext, plaintext
// commands never go out in ACTIVE.
#include "zv_classified.h"
#include "zv_log.h"
#include "zv_usb_obj.h"

NTSTATUS ZV_USB_OBJ::ProtocolWriteDataInternal(uint8_t cmd, const uint8_t* payload, uint16_t len,
                                               zv_xact_context_t* xact) {
    const int32_t raw_state = SessionState();
    const int32_t state = raw_state < 0 ? 0 : raw_state;  // no session reads as IDLE
    const bool active = state == ZV_SESSION_ACTIVE;
    if (zv_IsClassifiedCommand(cmd)) {
        // Seam: the transaction gate is asked here once the device context exists.
        if (active) {
            ZV_LOG_E("ProtocolWriteData: encrypted send path not available (cmd 0x%02X).", cmd);
            return STATUS_NOT_IMPLEMENTED;
        }
        ZV_LOG_E("ProtocolWriteData: classified cmd 0x%02X rejected (session=%p state=%d, fail-closed).", cmd,
                 static_cast<void*>(m_Session), state);
        // Seam: arm the retry worker here (outside bootloader mode).
        return STATUS_DEVICE_NOT_READY;
    }
    if (active) {
        ZV_LOG_E("ProtocolWriteData: plaintext cmd 0x%02X rejected in ACTIVE (fail-closed).", cmd);
        return STATUS_DEVICE_NOT_READY;
    }
    return PlaintextSend(cmd, payload, len, xact);
}
