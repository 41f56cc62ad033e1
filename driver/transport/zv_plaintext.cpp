// The plaintext path of the protocol operations: sending a command as a
// plaintext frame and reading a plaintext response frame through the shared
// transmit and receive buffers.
#include <cstring>

#include "zv_frame.h"
#include "zv_log.h"
#include "zv_mcu_status.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"

namespace {

constexpr int kWriteAttempts = 3;

bool is_expected_outcome(uint8_t status) { return status == 0x0A || status == 0x51 || status == 0x52; }

}  // namespace

NTSTATUS ZV_USB_OBJ::PlaintextSend(uint8_t cmd, const uint8_t* payload, uint16_t len, zv_xact_context_t* xact) {
    if (len > ZV_PLAINTEXT_MAX_PAYLOAD) {
        ZV_LOG_E("ProtocolWriteData: plaintext payload of %u bytes exceeds %u.", len,
                 static_cast<unsigned>(ZV_PLAINTEXT_MAX_PAYLOAD));
        return STATUS_INVALID_PARAMETER;
    }
    uint8_t* tx = zv_TransmitBuffer();
    size_t frame_len = 0;
    NTSTATUS st = zv_frame_build_plaintext(cmd, payload, len, tx, ZV_TX_BUFFER_SIZE, &frame_len);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("ProtocolWriteData: payload missing for %u bytes.", len);
        return st;
    }
    const uint16_t n = static_cast<uint16_t>(frame_len);
    if (xact) {
        // Inside a transaction one attempt only: the gate decides what a failure means.
        st = BulkWriteInternal(tx, n, xact);
    } else {
        for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
            st = BulkWriteInternal(tx, n, nullptr);
            if (NT_SUCCESS(st)) break;
            if (attempt < kWriteAttempts)
                ZV_LOG_W("BulkWrite failed(0x%08X), try again (%d/%d).", static_cast<uint32_t>(st), attempt,
                         kWriteAttempts - 1);
        }
    }
    zv_ClearTransmitBuffer();
    return st;
}

NTSTATUS ZV_USB_OBJ::PlaintextReceive(int32_t state, uint8_t* buffer, uint16_t capacity, uint16_t* out_len,
                                      uint32_t timeout_s) {
    if (out_len) *out_len = 0;
    if (capacity > ZV_PLAINTEXT_MAX_CAPACITY) {
        ZV_LOG_E("ProtocolReadData: capacity %u exceeds the plaintext receive limit %u.", capacity,
                 static_cast<unsigned>(ZV_PLAINTEXT_MAX_CAPACITY));
        return STATUS_INVALID_PARAMETER;
    }
    // No retry while waiting for the MCU's key: a late answer must not be
    // mistaken for a fresh one.
    const int budget = state == ZV_SESSION_KEX_PENDING ? 0 : 2;
    const uint16_t want = static_cast<uint16_t>(capacity + ZV_FRAME_OVERHEAD);
    uint32_t moved = 0;
    NTSTATUS st;
    for (int retry = 1;; ++retry) {
        st = BulkReadInternal(zv_ReceiveBuffer(), want, timeout_s, false, false, &moved);
        if (NT_SUCCESS(st)) break;
        if (retry > budget) return st;
        ZV_LOG_W("'BulkRead( &rx_buf->head, sizeof(zv_result_buf_t) + dlen, second)' failed(%x), try again (%d/%d).",
                 st, retry, budget);
    }
    zv_ReceiveBufferWritten(moved);
    return ParsePlaintextResponse(moved, state, buffer, capacity, out_len);
}

// Judges the frame the last read left in the receive buffer. Only the bytes
// this read moved are trusted: a short frame is refused rather than completed
// with whatever an earlier response left behind.
NTSTATUS ZV_USB_OBJ::ParsePlaintextResponse(uint32_t moved, int32_t state, uint8_t* buffer, uint16_t capacity,
                                            uint16_t* out_len) {
    const uint8_t* rx = zv_ReceiveBuffer();
    zv_frame_header h{};
    if (!NT_SUCCESS(zv_frame_parse_header(rx, moved, &h))) {
        ZV_LOG_E("Protocol error.");
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    if (h.head == ZV_FRAME_HEAD_ENCRYPTED) {
        ZV_LOG_W("ProtocolReadData: encrypted packet without ACTIVE session (session=%p state=%d).",
                 static_cast<void*>(m_Session), state);
        return STATUS_FAIL_CHECK;
    }
    if (h.head != ZV_FRAME_HEAD_PLAINTEXT) {
        ZV_LOG_E("ProtocolReadData: invalid plaintext frame head 0x%02X.", h.head);
        return STATUS_FAIL_CHECK;
    }
    if (h.len > static_cast<uint32_t>(capacity) + 1) {
        ZV_LOG_E("Insufficient buffer length: %d needed.", h.len);
        return STATUS_INVALID_BUFFER_SIZE;
    }
    if (h.len == 0 || moved < zv_frame_total_size(h.len)) {
        ZV_LOG_E("Protocol error.");
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    const uint16_t data_len = static_cast<uint16_t>(h.len - 1);
    if (out_len) *out_len = data_len;
    if (h.status != ZV_MCU_STATUS_SUCCESS) {
        zv_SetLastCommandStatus(h.status);
        if (!is_expected_outcome(h.status)) ZV_LOG_E("'%s'.", zv_GetMcuStatusText(h.status));
        return STATUS_INTERNAL_ERROR;
    }
    if (buffer && capacity) {
        if (h.len == 1) {
            ZV_LOG_E("Protocol error.");
            return STATUS_DEVICE_PROTOCOL_ERROR;
        }
        std::memcpy(buffer, rx + 4, data_len);
    }
    const uint8_t received = rx[h.len + 3];
    const uint8_t computed = zv_frame_bcc(rx, h.len + 3u);
    if (received != computed) {
        ZV_LOG_E("BCC check error(r:%02x c:%02x).", received, computed);
        return STATUS_FAIL_CHECK;
    }
    zv_ClearReceiveBuffer();
    return STATUS_SUCCESS;
}
