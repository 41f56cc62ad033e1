// ProtocolReadData: the MCU's answer to the last command. Refuses reads that
// do not fit the session state or meet a closed transaction gate, hands
// plaintext responses to the plaintext path, and for an ACTIVE session reads
// encrypted fragments and reassembles multi-fragment answers.
//
// Hazard: decrypted plaintext is secret. The 1018-byte fragment buffer is
// wiped as soon as a fragment has been consumed or rejected, and the
// reassembly area is cleared on every path out.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "zv_anomaly.h"
#include "zv_device_context.h"
#include "zv_frame.h"
#include "zv_inline_detail.h"
#include "zv_log.h"
#include "zv_mcu_status.h"
#include "zv_record_recv.h"
#include "zv_retry.h"
#include "zv_scope_exit.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"
#include "zv_xact_gate.h"
#include "zvp_clock.h"

namespace {

// Statuses the callers expect as answers, not faults: not logged as errors.
bool is_expected_outcome(uint8_t status) { return status == 0x0A || status == 0x51 || status == 0x52; }

void log_error_detail(uint8_t envelope, const zv_cmd_error_detail_t& d) {
    if (!d.present) return;
    if (!d.known) {
        ZV_LOG_W("CMD_ERROR_DETAIL_UNSUPPORTED version=0x%02X length=%u", d.version, d.length);
        return;
    }
    ZV_LOG_W("CMD_ERROR_DETAIL cmd=0x%02X stage=0x%02X status=0x%02X reason=0x%04X flags=0x%02X legacy_len=%zu", d.cmd,
             d.stage, d.status, d.reason, d.flags, static_cast<size_t>(d.legacy_length));
    if (d.status != envelope)
        ZV_LOG_W("CMD_ERROR_DETAIL_STATUS_MISMATCH envelope=0x%02X detail=0x%02X", envelope, d.status);
}

// Clears the used part of the reassembly buffer and the header fields.
void clear_reassembly(zv_reassembly_t* r) {
    OPENSSL_cleanse(r->buffer, std::min<size_t>(r->length, sizeof r->buffer));
    r->msg = r->total = r->received = r->status = 0;
    r->length = 0;
}

}  // namespace

NTSTATUS ZV_USB_OBJ::ProtocolReadDataInternal(uint8_t* buffer, uint16_t capacity, uint16_t* out_len, uint32_t timeout_s,
                                              bool transaction, zv_cmd_result_t* result, bool detail) {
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
    if (transaction || active) {
        if (transaction && !active) {
            ZV_LOG_E("ProtocolReadData: transaction read rejected outside ACTIVE state=%d.", state < 0 ? 0 : state);
            return STATUS_DEVICE_NOT_READY;
        }
        if (m_WdfDevice) {
            const NTSTATUS gate = zv_CheckTransportTransactionGate(
                zv_DeviceContextOf(this), transaction ? "ProtocolTransactRead" : "ProtocolReadData");
            if (!NT_SUCCESS(gate)) return gate;
        }
    }
    const NTSTATUS st = active ? EncryptedReceive(buffer, capacity, out_len, timeout_s, transaction, result, detail)
                               : PlaintextReceive(state, buffer, capacity, out_len, timeout_s);
    // An MCU error status is a whole answer; any other failure may leave the
    // answer, or the rest of it, in the pipe.
    if (!NT_SUCCESS(st) && st != STATUS_INTERNAL_ERROR && st != STATUS_INVALID_PARAMETER) NoteStaleInPossible();
    return st;
}

NTSTATUS ZV_USB_OBJ::ReceiveFragment(uint32_t timeout_s, uint8_t* plaintext, zv_rx_fragment* f, bool no_recovery) {
    return ReadAndDecryptFragment(timeout_s, plaintext, ZV_RX_PLAINTEXT_MAX, &f->length, &f->more, &f->msg, &f->idx,
                                  &f->total, &f->status, &f->seq, no_recovery);
}

NTSTATUS ZV_USB_OBJ::EncryptedReceive(uint8_t* buffer, uint16_t capacity, uint16_t* out_len, uint32_t timeout_s,
                                      bool transaction, zv_cmd_result_t* result, bool detail) {
    uint8_t plaintext[ZV_RX_PLAINTEXT_MAX];
    zv_scope_exit wipe([&] { OPENSSL_cleanse(plaintext, sizeof plaintext); });
    zv_rx_fragment f;
    NTSTATUS st = ReceiveFragment(timeout_s, plaintext, &f, transaction);
    if (!NT_SUCCESS(st)) return st;
    const uint32_t chunk = f.length - ZV_RX_FRAGMENT_HEADER;
    if (f.total == 1) {
        {
            std::lock_guard<zv_session_lock_t> g(*m_SessionLock);
            m_Session->rx_seq = f.seq;
        }
        return DeliverResponse(f.status, plaintext + ZV_RX_FRAGMENT_HEADER, chunk, buffer, capacity, out_len,
                               transaction, result, detail, true);
    }
    zv_reassembly_t* r = &m_Session->reassembly;
    zv_scope_exit clear([&] {
        std::lock_guard<zv_session_lock_t> g(*m_SessionLock);
        clear_reassembly(r);
    });
    st = ReassembleMessage(plaintext, f, timeout_s, transaction);
    if (!NT_SUCCESS(st)) return st;
    // The area is read without the session lock: the caller holds the command
    // mutex, which every path that clears or refills it (teardown, install,
    // another read) also holds.
    return DeliverResponse(r->status, r->buffer, r->length, buffer, capacity, out_len, transaction, result, detail,
                           false);
}

// Collects the fragments of a message whose first fragment is in plaintext.
// On success the reassembly area holds the whole payload.
NTSTATUS ZV_USB_OBJ::ReassembleMessage(uint8_t* plaintext, const zv_rx_fragment& first, uint32_t timeout_s,
                                       bool transaction) {
    zv_reassembly_t* r = &m_Session->reassembly;
    auto anomaly = [&](const char* text) {
        const uint32_t bucket = RegisterReceiveAnomaly(text, zvp_tick_ms(), nullptr);
        if (bucket >= ZV_ANOMALY_RECOVERY_BUCKET && !transaction) RequestReceiveRecovery(ZV_RECOVERY_PROTOCOL_ANOMALY);
    };
    {
        std::lock_guard<zv_session_lock_t> g(*m_SessionLock);
        clear_reassembly(r);
    }
    uint32_t chunk = first.length - ZV_RX_FRAGMENT_HEADER;
    if (first.idx != 0) {
        ZV_LOG_E("reassembly: first fragment has non-zero idx (msg=%u idx=%u total=%u).", first.msg, first.idx,
                 first.total);
        OPENSSL_cleanse(plaintext, first.length);
        anomaly("reassembly first fragment index mismatch");
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    if (chunk > ZV_REASSEMBLY_MAX) {  // cannot happen with 1018-byte fragments; kept as the area's guard
        ZV_LOG_E("reassembly: first chunk exceeds reassembly max (%u > %u).", chunk,
                 static_cast<unsigned>(ZV_REASSEMBLY_MAX));
        return STATUS_BUFFER_OVERFLOW;
    }
    {
        std::lock_guard<zv_session_lock_t> g(*m_SessionLock);
        r->msg = first.msg;
        r->status = first.status;
        r->total = first.total;
        r->received = 1;
        std::memcpy(r->buffer, plaintext + ZV_RX_FRAGMENT_HEADER, chunk);
        r->length = chunk;
    }
    OPENSSL_cleanse(plaintext, first.length);
    zv_rx_fragment last = first;
    for (;;) {
        {
            std::lock_guard<zv_session_lock_t> g(*m_SessionLock);
            m_Session->rx_seq = last.seq;
        }
        if (last.more == 0 || r->received >= r->total) return STATUS_SUCCESS;
        NTSTATUS st = ReceiveFragment(timeout_s, plaintext, &last, transaction);
        if (!NT_SUCCESS(st)) return st;
        chunk = last.length - ZV_RX_FRAGMENT_HEADER;
        if (last.msg != r->msg || last.idx != r->received || last.total != r->total || last.status != r->status) {
            ZV_LOG_E(
                "reassembly: FragHdr/status mismatch (got msg=%u idx=%u total=%u st=%u, expected msg=%u idx=%u "
                "total=%u st=%u).",
                last.msg, last.idx, last.total, last.status, r->msg, r->received, r->total, r->status);
            OPENSSL_cleanse(plaintext, last.length);
            anomaly("reassembly FragHdr mismatch");
            return STATUS_DEVICE_PROTOCOL_ERROR;
        }
        if (r->length + chunk > ZV_REASSEMBLY_MAX) {
            ZV_LOG_E("reassembly: exceeded max (%u + %u > %u).", r->length, chunk,
                     static_cast<unsigned>(ZV_REASSEMBLY_MAX));
            OPENSSL_cleanse(plaintext, last.length);
            return STATUS_BUFFER_OVERFLOW;
        }
        {
            std::lock_guard<zv_session_lock_t> g(*m_SessionLock);
            std::memcpy(r->buffer + r->length, plaintext + ZV_RX_FRAGMENT_HEADER, chunk);
            r->length += chunk;
            ++r->received;
        }
        OPENSSL_cleanse(plaintext, last.length);
    }
}

// Hands a complete answer (status and payload) to the caller: result record,
// out length, copy, and for an error status the last command status and the
// detail lines.
NTSTATUS ZV_USB_OBJ::DeliverResponse(uint8_t status, const uint8_t* payload, uint32_t length, uint8_t* buffer,
                                     uint16_t capacity, uint16_t* out_len, bool transaction, zv_cmd_result_t* result,
                                     bool detail, bool single) {
    // A transaction learns the full length even when its buffer is smaller:
    // that is how its contract sees an oversized answer.
    if (transaction && out_len) *out_len = static_cast<uint16_t>(length);
    bool inline_in_use = false;
    if (DEVICE_CONTEXT* ctx = zv_DeviceContextOf(this)) {
        std::lock_guard<zv_session_lock_t> g(*m_SessionLock);
        inline_in_use = m_Session->state == ZV_SESSION_ACTIVE && m_Session->generation == ctx->m_InlineActiveGen.load();
    }
    const bool parse = (detail && status == ZV_MCU_STATUS_SUCCESS) || inline_in_use;
    const zv_cmd_result_t rec = zv_BuildCmdResult(status, payload, length, parse);
    if (result) *result = rec;
    if (status == ZV_MCU_STATUS_SUCCESS) {
        if (out_len) *out_len = static_cast<uint16_t>(length);
        if (buffer && capacity && length) {
            const uint32_t copied = std::min<uint32_t>(length, capacity);
            std::memcpy(buffer, payload, copied);
            if (!transaction && out_len) *out_len = static_cast<uint16_t>(copied);
        }
        return STATUS_SUCCESS;
    }
    zv_SetLastCommandStatus(status);
    log_error_detail(status, rec.detail);
    if (!is_expected_outcome(status)) {
        if (single)
            ZV_LOG_E("'%s(0x%x)'.", zv_GetMcuStatusText(status), status);
        else
            ZV_LOG_E("'%s'.", zv_GetMcuStatusText(status));
    }
    return STATUS_INTERNAL_ERROR;
}
