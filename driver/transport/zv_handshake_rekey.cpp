// Rekey: the host asks the MCU to drop the session (0xB2), tears its own side
// down whatever the answer, and runs key exchange and key confirmation again
// under the same (re-entrant) command mutex.
#include <mutex>

#include "zv_device_context.h"
#include "zv_handshake.h"
#include "zv_log.h"
#include "zv_mutex_object.h"
#include "zv_session_ops.h"
#include "zv_usb_obj.h"

namespace {

constexpr const char* kName = "zv_TransportRekeyRequest";
#define REKEY_LOG_E(fmt, ...) ZV_LOG_E_IN(kName, fmt __VA_OPT__(, ) __VA_ARGS__)

// The acknowledgement read waits this fixed two seconds and does not use the handshake read
// timeout.
constexpr uint32_t kAckTimeoutS = 2;

// Reads the state under the session lock and releases it before any I/O. Any state other than
// ACTIVE is refused before anything is sent.
NTSTATUS run_rekey(DEVICE_CONTEXT* ctx) {
    uint32_t state;
    {
        std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
        state = ctx->m_Session.state;
    }
    if (state != ZV_SESSION_ACTIVE) {
        REKEY_LOG_E("Transport REKEY: invalid state %d (expected ACTIVE).", static_cast<int>(state));
        return STATUS_INVALID_DEVICE_STATE;
    }
    ZV_USB_OBJ* usb = ctx->m_UsbObj.get();
    // An empty rekey request record.
    const NTSTATUS sent = usb->ProtocolWriteDataInternal(ZV_CMD_REKEY_REQUEST, nullptr, 0, nullptr);
    if (!NT_SUCCESS(sent)) {
        REKEY_LOG_E("Transport REKEY: request send failed (0x%08X).", static_cast<uint32_t>(sent));
    } else {
        uint16_t got = 0;
        // A lost or failed acknowledgement is only warned about. The local session is torn down
        // regardless.
        const NTSTATUS ack = usb->ProtocolReadDataInternal(nullptr, 0, &got, kAckTimeoutS, false, nullptr, false);
        if (!NT_SUCCESS(ack))
            ZV_LOG_W("Transport REKEY: ACK read failed (0x%08X); forcing teardown anyway.", static_cast<uint32_t>(ack));
    }
    {
        std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
        // Teardown happens on every path past the state check, whether or not the send and the
        // acknowledgement succeeded.
        zv_SessionTeardown(&ctx->m_Session);
    }
    // A request that could not be sent ends here, after teardown and without a new key exchange.
    if (!NT_SUCCESS(sent)) return sent;
    // This runs under the command mutex already held, and it tears down again at its start. A
    // successful rekey therefore moves the generation by two.
    NTSTATUS st = zv_TransportKeyExchange(ctx, nullptr, nullptr);
    if (!NT_SUCCESS(st)) {
        REKEY_LOG_E("Transport REKEY: post-teardown KEY_EXCHANGE failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    st = zv_TransportKeyConfirm(ctx);
    if (!NT_SUCCESS(st)) {
        REKEY_LOG_E("Transport REKEY: post-teardown KEY_CONFIRM failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    ZV_LOG_I("Transport REKEY: session re-established.");
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS zv_TransportRekeyRequest(DEVICE_CONTEXT* ctx) {
    if (!ctx || !ctx->m_UsbObj) return STATUS_INVALID_PARAMETER;
    ZV_LOG_ENTER(kName);
    // Holds the command mutex across the request, the teardown and the whole new handshake.
    zv_command_lock_guard command_lock;
    const NTSTATUS st = run_rekey(ctx);
    ZV_LOG_LEAVE(kName);
    command_lock.release();
    return st;
}
