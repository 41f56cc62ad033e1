// The pass-through requests: the write-read command channel the engine
// adapter uses for every match-on-chip command, and the raw write and read
// of maintenance tools. One state rule covers them: in an ACTIVE session
// only framed commands pass, encrypted by the transport, and never the
// session's own commands; raw transfers only while the MCU runs its
// bootloader and no session exists (IDLE or TEARDOWN); during a handshake
// nothing passes. Malformed frames are refused
// before anything reaches the MCU. The dispatch holds the command lock
// around each handler, so a command and its answer are never split.
//
// Every command's answer is taken before the next command goes out, so an
// answer can never be handed to a later command: the write-read checks its
// output buffer before it sends; a framed write-only reads the answer through
// the transport and discards it (which also keeps the receive SeqNum in step:
// draining an encrypted answer unread would make the next one a gap); a raw
// write-only marks the IN pipe stale, a raw read that takes the answer clears
// the mark, and otherwise the next raw or framed write drains the pipe first.
#include <algorithm>
#include <cstring>

#include "zv_device_context.h"
#include "zv_frame.h"
#include "zv_ioctl_handlers.h"
#include "zv_log.h"
#include "zv_passthrough_frame.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"

namespace {

constexpr size_t kWriteReadValueLen = 2;  // the caller's value before the frame
constexpr size_t kResultWordLen = 4;
constexpr uint32_t kReadTimeoutS = 2;
constexpr uint32_t kRawReadTimeoutS = 1;
constexpr size_t kMaxRawLen = 0xFFFF;  // one bulk transfer's length field

// The session state the handlers decide on; a device without a USB object
// has no session and counts as TEARDOWN.
uint32_t session_state(DEVICE_CONTEXT* ctx) {
    if (!ctx->m_UsbObj) return ZV_SESSION_TEARDOWN;
    std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
    return ctx->m_Session.state;
}

bool handshaking(uint32_t state) {
    return state != ZV_SESSION_ACTIVE && state != ZV_SESSION_IDLE && state != ZV_SESSION_TEARDOWN;
}

// The session's own commands (key exchange, confirmation, rekey, inline
// error detail): sent by a caller they would renew or reshape the MCU's
// session behind the driver's back, and the driver would go on sealing under
// keys the MCU has retired.
bool session_command(uint8_t cmd) { return cmd >= 0xB0 && cmd <= 0xBF; }

bool raw_allowed(DEVICE_CONTEXT* ctx) { return ctx->m_BootloaderMode.load() != 0 && ctx->m_UsbObj; }

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

enum class sent_as : uint8_t { none, framed, raw };

// Sends the command: framed through the transport in an ACTIVE session, raw
// (from `frame_offset`, check byte included) in the bootloader. Completes the
// request and returns sent_as::none on any refusal or failure.
sent_as send_command(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx, const uint8_t* in, size_t in_len,
                     size_t frame_offset, const char* name) {
    const uint32_t state = session_state(ctx);
    if (handshaking(state)) {
        ZV_LOG_E_IN(name, "%s: rejected, handshake in progress (state=%d).", name, static_cast<int>(state));
        zvp_wdf_request_complete(request, STATUS_DEVICE_NOT_READY, 0);
        return sent_as::none;
    }
    if (state == ZV_SESSION_ACTIVE) {
        zv_passthrough_frame f;
        const zv_passthrough_check c = zv_PassthroughParse(in, in_len, frame_offset, &f);
        if (c == zv_passthrough_check::malformed) {
            ZV_LOG_E_IN(name, "%s: malformed framing (tx_len=%zu head=0x%02X).", name, in_len, f.head);
            zvp_wdf_request_complete(request, STATUS_INVALID_BUFFER_SIZE, 0);
            return sent_as::none;
        }
        if (c == zv_passthrough_check::ln_inconsistent) {
            ZV_LOG_E_IN(name, "%s: ln inconsistent (ln=%u tx_len=%zu).", name, f.ln, in_len);
            zvp_wdf_request_complete(request, STATUS_INVALID_BUFFER_SIZE, 0);
            return sent_as::none;
        }
        if (session_command(f.command)) {
            ZV_LOG_E_IN(name, "%s: command 0x%02X is the driver's own; refused.", name, f.command);
            zvp_wdf_request_complete(request, STATUS_ACCESS_DENIED, 0);
            return sent_as::none;
        }
        const NTSTATUS st = ctx->m_UsbObj->ProtocolWriteData(f.command, f.data, f.data_len);
        if (!NT_SUCCESS(st)) {
            ZV_LOG_E_IN(name, "%s: encrypt-through ProtocolWriteData failed(0x%08X).", name, static_cast<uint32_t>(st));
            zvp_wdf_request_complete(request, st, 0);
            return sent_as::none;
        }
        return sent_as::framed;
    }
    if (!raw_allowed(ctx)) {
        ZV_LOG_E_IN(name, "%s: rejected, APP-mode non-ACTIVE session (state=%d, fail-closed).", name,
                    static_cast<int>(state));
        zvp_wdf_request_complete(request, STATUS_DEVICE_NOT_READY, 0);
        return sent_as::none;
    }
    // A raw write goes out as one transfer whose length is 16-bit: a longer
    // one is refused rather than cut.
    const size_t raw_len = in_len - frame_offset;  // the frame and its check byte, unchanged
    if (raw_len > kMaxRawLen) {
        ZV_LOG_E_IN(name, "%s: raw write too long (tx_len=%zu, max %zu).", name, raw_len, kMaxRawLen);
        zvp_wdf_request_complete(request, STATUS_INVALID_BUFFER_SIZE, 0);
        return sent_as::none;
    }
    // A raw write-only's answer left unread goes before this command's.
    ctx->m_UsbObj->DiscardStaleIn();
    const NTSTATUS st = ctx->m_UsbObj->BulkWrite(in + frame_offset, static_cast<uint16_t>(raw_len));
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E_IN(name, "BulkWrite failed.");
        zvp_wdf_request_complete(request, st, 0);
        return sent_as::none;
    }
    return sent_as::raw;
}

// A framed write-only's answer: read through the transport (checked,
// decrypted, SeqNum advanced) and discarded. A read that fails marks the IN
// pipe stale itself, so the next command drains what may still arrive.
void discard_framed_answer(DEVICE_CONTEXT* ctx) {
    uint16_t received = 0;
    const NTSTATUS st = ctx->m_UsbObj->ProtocolReadData(nullptr, 0, &received, kReadTimeoutS);
    if (NT_SUCCESS(st))
        ZV_LOG_D("OnUsbBulkWrite: answer (%u bytes) read and discarded.", static_cast<unsigned>(received));
    else
        ZV_LOG_W("OnUsbBulkWrite: answer not read (0x%08X); the next command drains the pipe.",
                 static_cast<uint32_t>(st));
}

}  // namespace

void OnUsbBulkWriteRead(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx) {
    constexpr const char* kName = "OnUsbBulkWriteRead";
    void* in = nullptr;
    size_t in_len = 0;
    NTSTATUS st = zvp_wdf_request_input_buffer(request, 7, &in, &in_len);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("OnUsbBulkWriteRead WdfRequestRetrieveInputBuffer failed(%x).", static_cast<uint32_t>(st));
        zvp_wdf_request_complete(request, st, 0);
        return;
    }
    // The output is checked before anything is sent: a command sent without
    // a place for its answer would leave that answer for the next command.
    void* out_buf = nullptr;
    size_t out_len = 0;
    st = zvp_wdf_request_output_buffer(request, kResultWordLen, &out_buf, &out_len);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("OnUsbBulkWriteRead WdfRequestRetrieveOutputBuffer failed(s:%x, len:%d).", static_cast<uint32_t>(st),
                 static_cast<int>(out_len));
        zvp_wdf_request_complete(request, st, 0);
        return;
    }
    const sent_as how = send_command(request, ctx, static_cast<const uint8_t*>(in), in_len, kWriteReadValueLen, kName);
    if (how == sent_as::none) return;

    auto* out = static_cast<uint8_t*>(out_buf);
    std::memset(out, 0, out_len);
    zv_SetLastCommandStatus(0x04);
    // The read's capacity is 16-bit: a larger output is offered 65535 bytes
    // (never a wrapped-around smaller capacity). A plaintext answer never
    // exceeds the receive buffer, and a plaintext read asked for more would
    // be refused before reading, leaving the answer in the pipe.
    size_t room = std::min(out_len - kResultWordLen, size_t{0xFFFF});
    if (how == sent_as::raw) room = std::min(room, ZV_PLAINTEXT_MAX_CAPACITY);
    const auto capacity = static_cast<uint16_t>(room);
    uint16_t received = 0;
    st = ctx->m_UsbObj->ProtocolReadData(out + kResultWordLen, capacity, &received, kReadTimeoutS);
    uint32_t word = 0;
    if (!NT_SUCCESS(st)) {
        const uint8_t last = zv_GetLastCommandStatus();
        word = last != 0 && last != 0x04 ? last : 1;
        received = 0;
    }
    put_le32(out, word);
    // A failed MCU exchange still completes with success: the result word says it.
    zvp_wdf_request_complete(request, STATUS_SUCCESS, kResultWordLen + std::min<size_t>(received, capacity));
}

void OnUsbBulkWrite(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx) {
    void* in = nullptr;
    size_t in_len = 0;
    const NTSTATUS st = zvp_wdf_request_input_buffer(request, 1, &in, &in_len);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("OnUsbBulkWrite WdfRequestRetrieveInputBuffer failed(%x).", static_cast<uint32_t>(st));
        zvp_wdf_request_complete(request, st, 0);
        return;
    }
    const sent_as how = send_command(request, ctx, static_cast<const uint8_t*>(in), in_len, 0, "OnUsbBulkWrite");
    if (how == sent_as::none) return;
    if (how == sent_as::framed)
        discard_framed_answer(ctx);
    else
        ctx->m_UsbObj->NoteStaleInPossible();  // until a raw read takes the answer
    zvp_wdf_request_complete(request, STATUS_SUCCESS, in_len);
}

void OnUsbBulkRead(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx) {
    void* out = nullptr;
    size_t out_len = 0;
    NTSTATUS st = zvp_wdf_request_output_buffer(request, kResultWordLen, &out, &out_len);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("OnUsbBulkRead WdfRequestRetrieveOutputBuffer failed(s:%x, len:%d).", static_cast<uint32_t>(st),
                 static_cast<int>(out_len));
        zvp_wdf_request_complete(request, st, 0);
        return;
    }
    if (out_len > kMaxRawLen) {
        ZV_LOG_E("OnUsbBulkRead: rx_len clamped (was %zu, max 65535).", out_len);
        zvp_wdf_request_complete(request, STATUS_INVALID_BUFFER_SIZE, 0);
        return;
    }
    const uint32_t state = session_state(ctx);
    if (state != ZV_SESSION_IDLE && state != ZV_SESSION_TEARDOWN) {
        ZV_LOG_E(
            "OnUsbBulkRead: rejected in state %d (raw BulkRead only allowed for bootloader plaintext in "
            "IDLE/TEARDOWN).",
            static_cast<int>(state));
        zvp_wdf_request_complete(request, STATUS_DEVICE_NOT_READY, 0);
        return;
    }
    if (!raw_allowed(ctx)) {
        ZV_LOG_E("OnUsbBulkRead: rejected, APP-mode non-ACTIVE session (state=%d, fail-closed).",
                 static_cast<int>(state));
        zvp_wdf_request_complete(request, STATUS_DEVICE_NOT_READY, 0);
        return;
    }
    std::memset(out, 0, out_len);
    st = ctx->m_UsbObj->BulkRead(static_cast<uint8_t*>(out), static_cast<uint16_t>(out_len), kRawReadTimeoutS, false);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("BulkRead failed.");
        zvp_wdf_request_complete(request, st, 0);
        return;
    }
    ctx->m_UsbObj->NoteStaleInConsumed();
    // The raw read does not say how many bytes arrived: the whole buffer goes back.
    zvp_wdf_request_complete(request, STATUS_SUCCESS, out_len);
}
