// ProtocolReadData: the MCU's answer to the last command. Refuses reads that
// do not fit the session state and hands plaintext responses to the
// plaintext path.
#include <cstring>

#include "zv_log.h"
#include "zv_usb_obj.h"

NTSTATUS ZV_USB_OBJ::ProtocolReadDataInternal(uint8_t* buffer, uint16_t capacity, uint16_t* out_len, uint32_t timeout_s,
                                              bool transaction, zv_cmd_result_t* result, bool /*detail*/) {
    if (result) std::memset(result, 0, sizeof *result);
    const int32_t state = SessionState();
    if (state == ZV_SESSION_TEARDOWN) {
        ZV_LOG_W("ProtocolReadData: dropping response; session in TEARDOWN.");
        return STATUS_DEVICE_NOT_READY;
    }
    if (state == ZV_SESSION_KC_PENDING) {
        ZV_LOG_E("ProtocolReadData: called in KC_PENDING; handshake must use BulkRead.");
        return STATUS_INVALID_DEVICE_STATE;
    }
    const bool active = state == ZV_SESSION_ACTIVE;
    if (transaction && !active) {
        ZV_LOG_E("ProtocolReadData: transaction read rejected outside ACTIVE state=%d.", state < 0 ? 0 : state);
        return STATUS_DEVICE_NOT_READY;
    }
    if (active) {
        // Seam: the transaction gate and the encrypted receive path.
        ZV_LOG_E("ProtocolReadData: encrypted receive path not available.");
        return STATUS_NOT_IMPLEMENTED;
    }
    return PlaintextReceive(state, buffer, capacity, out_len, timeout_s);
}
