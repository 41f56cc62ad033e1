// ProtocolWriteData: the single entry through which commands reach the MCU.
// It decides per command code whether the command travels encrypted or as a
// plaintext frame, and refuses whatever does not fit the session state
// (fail-closed): classified commands never go out as plaintext, plaintext
// commands never go out in ACTIVE.
#include "zv_classified.h"
#include "zv_device_context.h"
#include "zv_log.h"
#include "zv_record_send.h"
#include "zv_retry.h"
#include "zv_usb_obj.h"
#include "zv_xact_gate.h"

NTSTATUS ZV_USB_OBJ::ProtocolWriteDataInternal(uint8_t cmd, const uint8_t* payload, uint16_t len,
                                               zv_xact_context_t* xact) {
    const int32_t raw_state = SessionState();
    const int32_t state = raw_state < 0 ? 0 : raw_state;  // no session reads as IDLE
    const bool active = state == ZV_SESSION_ACTIVE;
    if (zv_IsClassifiedCommand(cmd)) {
        DEVICE_CONTEXT* ctx = zv_DeviceContextOf(this);
        if (m_WdfDevice) {
            const NTSTATUS gate = zv_CheckTransportTransactionGate(ctx, "ProtocolWriteData");
            if (!NT_SUCCESS(gate)) return gate;
        }
        if (active) {
            DiscardStaleIn();
            return zv_RecordSend(this, cmd, payload, len, xact);
        }
        ZV_LOG_E("ProtocolWriteData: classified cmd 0x%02X rejected (session=%p state=%d, fail-closed).", cmd,
                 static_cast<void*>(m_Session), state);
        if (ctx && !ctx->m_BootloaderMode.load()) zv_StartKexRetry(ctx);
        return STATUS_DEVICE_NOT_READY;
    }
    if (active) {
        ZV_LOG_E("ProtocolWriteData: plaintext cmd 0x%02X rejected in ACTIVE (fail-closed).", cmd);
        return STATUS_DEVICE_NOT_READY;
    }
    DiscardStaleIn();
    return PlaintextSend(cmd, payload, len, xact);
}
