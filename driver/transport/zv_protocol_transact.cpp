// ProtocolTransact: one state-changing command as a transaction with a known
// response contract, under a power reference, tracking how far it got
// (m_XactPhase). When the outcome cannot be known the transaction is marked
// uncertain and the gate closes until a fresh session is confirmed.
//
// Hazard: the response may carry secrets; the 32768-byte work buffer is
// wiped and freed on every path, and a response that is copied to the caller
// and then judged uncertain is wiped there too.
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "zv_classified.h"
#include "zv_device_context.h"
#include "zv_frame.h"
#include "zv_log.h"
#include "zv_scope_exit.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"
#include "zv_xact_gate.h"

namespace {

// The work buffer is sized to the reassembly maximum so any reassembled answer fits.
// arguments_valid refuses a contract whose max_in is larger.
constexpr uint32_t kResponseBufferSize = ZV_REASSEMBLY_MAX;

// The snapshot is copied under the session lock. state and generation decide whether the
// transaction may start or roll back; tx_seq and message_id are the values restored by a
// pre-submit rollback.
struct session_snapshot {
    uint32_t state = 0;
    uint32_t generation = 0;
    uint32_t tx_seq = 0;
    uint8_t message_id = 0;
};

// The argument rules: device, non-zero timeout and contract are required. A payload or response
// pointer is needed whenever its length is non-zero. expected and expected_len must be both set or
// both unset, and min_in <= max_in and expected_len <= max_in. max_in may be at most 32768, and
// only classified commands pass.
bool arguments_valid(const ZV_USB_OBJ* usb, uint8_t cmd, const uint8_t* payload, uint16_t payload_len,
                     const uint8_t* response, uint16_t capacity, const zv_xact_contract_t* contract,
                     const uint8_t* expected, uint16_t expected_len, uint32_t timeout_s) {
    if (!usb->m_WdfDevice || timeout_s == 0 || !contract) return false;
    if (payload_len && !payload) return false;
    if (capacity && !response) return false;
    if ((expected != nullptr) != (expected_len != 0)) return false;
    if (contract->max_in < expected_len || contract->max_in < contract->min_in) return false;
    if (contract->max_in > kResponseBufferSize) return false;
    return zv_IsClassifiedCommand(cmd);
}

// Applies the outcome rule for the transaction's current state; marks (with
// a recovery request) when the rule says so.
zv_xact_outcome settle(DEVICE_CONTEXT* ctx, uint32_t phase, uint32_t kind, uint32_t epoch0) {
    // The power epoch captured at XACT_BEGIN is compared with the current one. zv_XactOutcome
    // combines that with the phase, the kind of event and any reason already set, and returns the
    // verdict.
    const bool epoch_changed = ctx->m_PowerEpoch.load() != epoch0;
    const zv_xact_outcome o = zv_XactOutcome(phase, kind, epoch_changed, ctx->m_XactUncertainReason.load());
    if (o.verdict == zv_xact_verdict::mark) zv_MarkTransportTransactionUncertain(ctx, o.reason, true);
    return o;
}

// This is true when a D0 transition happened after the transaction began or some path already
// marked it uncertain. Callers then settle and return DEVICE_NOT_READY instead of going on.
bool epoch_moved_or_pending(DEVICE_CONTEXT* ctx, uint32_t epoch0) {
    return ctx->m_PowerEpoch.load() != epoch0 || ctx->m_XactUncertainReason.load() != ZV_XACT_REASON_NONE;
}

// The whole buffer is wiped, however many bytes the read filled, before it is freed. Because rx
// owns it, this happens on every return.
struct zeroed_buffer_deleter {
    void operator()(uint8_t* p) const {
        OPENSSL_cleanse(p, kResponseBufferSize);
        delete[] p;
    }
};

}  // namespace

// The flow is: validate, check the gate, allocate, take power, check D0 and the session, write,
// then either roll back or settle on a write failure, or hand over to TransactResponse.
NTSTATUS ZV_USB_OBJ::ProtocolTransact(uint8_t cmd, const uint8_t* payload, uint16_t payload_len, uint8_t* response,
                                      uint16_t capacity, const zv_xact_contract_t* contract, uint16_t* out_len,
                                      const uint8_t* expected, uint16_t expected_len, uint32_t timeout_s) {
    // out_len is zeroed first, so every failure, even an invalid argument, reports 0 bytes.
    if (out_len) *out_len = 0;
    if (!arguments_valid(this, cmd, payload, payload_len, response, capacity, contract, expected, expected_len,
                         timeout_s))
        return STATUS_INVALID_PARAMETER;
    DEVICE_CONTEXT* const ctx = zv_DeviceContextOf(this);
    if (ctx) {
        const NTSTATUS gate = zv_CheckTransportTransactionGate(ctx, "ProtocolTransact");
        if (!NT_SUCCESS(gate)) return gate;
    }
    // The zeroed buffer is allocated before the power reference is taken, so an allocation failure
    // has nothing to release.
    std::unique_ptr<uint8_t, zeroed_buffer_deleter> rx(new (std::nothrow) uint8_t[kResponseBufferSize]());
    if (!rx) return STATUS_INSUFFICIENT_RESOURCES;

    const NTSTATUS power = ctx ? zvp_wdf_power_reference(m_WdfDevice, true) : STATUS_INVALID_DEVICE_STATE;
    if (!NT_SUCCESS(power)) {
        ZV_LOG_E("XACT_POWER_ACQUIRE_FAIL cmd=0x%02X status=0x%08X", cmd, static_cast<uint32_t>(power));
        return power;
    }
    zvp_wdf_device* const device = m_WdfDevice;
    // This is registered right after the power reference succeeds. From here on every return
    // resets the phase to IDLE and drops the reference.
    zv_scope_exit release_power([&] {
        ctx->m_XactPhase.store(ZV_XACT_PHASE_IDLE);
        zvp_wdf_power_dereference(device);
    });
    ctx->m_XactPhase.store(ZV_XACT_PHASE_POWER_HELD);
    if (ctx->m_D0Ready.load() == 0) {
        ZV_LOG_E("XACT_REJECTED cmd=0x%02X reason=D0_NOT_READY", cmd);
        return STATUS_DEVICE_NOT_READY;
    }
    session_snapshot snap;
    // If the session or its lock is missing, snap keeps state 0, and the rejection below logs
    // state=0.
    if (m_Session && m_SessionLock) {
        std::lock_guard<zv_session_lock_t> g(*m_SessionLock);
        snap = {m_Session->state, m_Session->generation, m_Session->tx_seq, m_Session->message_id};
    }
    if (!m_Session || !m_SessionLock || snap.state != ZV_SESSION_ACTIVE) {
        ZV_LOG_E("XACT_REJECTED cmd=0x%02X reason=SESSION_NOT_ACTIVE state=%d", cmd, static_cast<int>(snap.state));
        return STATUS_DEVICE_NOT_READY;
    }
    // fetch_add returns the previous value, so the first transaction gets id 1. Argument and state
    // refusals above use up no id.
    const long id = static_cast<long>(ctx->m_XactId.fetch_add(1) + 1);
    const uint32_t epoch0 = ctx->m_PowerEpoch.load();
    ZV_LOG_I("XACT_BEGIN id=%ld cmd=0x%02X gen=%u epoch=%ld phase=%s out_len=%u expected_in=%u..%u", id, cmd,
             snap.generation, static_cast<long>(epoch0), zv_XactPhaseName(ctx->m_XactPhase.load()), payload_len,
             contract->min_in, contract->max_in);
    // The status is reset before the write so a status left by an earlier command is not read as
    // this one's.
    zv_SetLastCommandStatus(ZV_MCU_STATUS_SUCCESS);

    zv_xact_context_t xact{&ctx->m_XactPhase};
    // The write advances the shared phase, for example to OUT_SUBMITTED, through xact. The failure
    // branch reads it to learn how far the packet got.
    const NTSTATUS wst = ProtocolWriteDataInternal(cmd, payload, payload_len, &xact);
    if (!NT_SUCCESS(wst)) {
        const uint32_t phase = ctx->m_XactPhase.load();
        // A rollback needs three things: the failure came before submission, the power epoch is
        // unchanged, and the session is still the same ACTIVE generation. For example, snapshot
        // values 5 and 9 are restored exactly.
        if (phase < ZV_XACT_PHASE_OUT_SUBMITTED && ctx->m_PowerEpoch.load() == epoch0) {
            std::lock_guard<zv_session_lock_t> g(*m_SessionLock);
            if (m_Session->generation == snap.generation && m_Session->state == ZV_SESSION_ACTIVE) {
                // Nothing reached the MCU: the numbers this attempt consumed
                // are given back so the MCU sees no gap.
                m_Session->tx_seq = snap.tx_seq;
                m_Session->message_id = snap.message_id;
                ZV_LOG_I("XACT_PRE_SUBMIT_ROLLBACK id=%ld tx_seq=%u msg_id=%u", id, snap.tx_seq, snap.message_id);
            }
        }
        // Settle runs on both kinds of write failure. The tests show that a pre-submit failure
        // leaves the gate open, while a failure after submission marks WRITE_FAILURE_AFTER_SUBMIT.
        settle(ctx, phase, ZV_XACT_KIND_WRITE_FAILURE, epoch0);
        ZV_LOG_E("XACT_WRITE_FAIL id=%ld cmd=0x%02X status=0x%08X phase=%s", id, cmd, static_cast<uint32_t>(wst),
                 zv_XactPhaseName(phase));
        return wst;
    }
    ctx->m_XactPhase.store(ZV_XACT_PHASE_OUT_COMPLETED);
    ZV_LOG_I("XACT_OUT_DONE id=%ld cmd=0x%02X status=0x%08X tx_seq=%u", id, cmd, static_cast<uint32_t>(wst),
             snap.tx_seq);
    // A D0 change or a mark during the write means any answer can no longer be tied to this
    // command, so no read is attempted.
    if (epoch_moved_or_pending(ctx, epoch0)) {
        settle(ctx, ZV_XACT_PHASE_OUT_COMPLETED, ZV_XACT_KIND_READ_FAILURE, epoch0);
        return STATUS_DEVICE_NOT_READY;
    }
    return TransactResponse(ctx, id, cmd, rx.get(), response, capacity, *contract, out_len, expected, expected_len,
                            timeout_s, epoch0);
}

// Reads and judges the answer of a transaction whose write completed.
NTSTATUS ZV_USB_OBJ::TransactResponse(DEVICE_CONTEXT* ctx, long id, uint8_t cmd, uint8_t* rx, uint8_t* response,
                                      uint16_t capacity, const zv_xact_contract_t& contract, uint16_t* out_len,
                                      const uint8_t* expected, uint16_t expected_len, uint32_t timeout_s,
                                      uint32_t epoch0) {
    zv_cmd_result_t rec{};
    uint16_t in_len = 0;
    NTSTATUS st = ProtocolReadDataInternal(rx, kResponseBufferSize, &in_len, timeout_s, true, &rec, false);
    // Only one retry is made, and only while the power epoch is unchanged. A second timeout falls
    // through to the drain and the read-failure path.
    if (st == STATUS_IO_TIMEOUT && ctx->m_PowerEpoch.load() == epoch0) {
        ZV_LOG_W("XACT_READ_RETRY id=%ld cmd=0x%02X attempt=%d", id, cmd, 1);
        st = ProtocolReadDataInternal(rx, kResponseBufferSize, &in_len, timeout_s, true, &rec, false);
    }
    if (st == STATUS_IO_TIMEOUT) {
        // A late answer must not be taken for the next command's response.
        const NTSTATUS drained = DrainBulkInResidual();
        if (!NT_SUCCESS(drained))
            ZV_LOG_W("XACT_DRAIN_INCOMPLETE id=%ld cmd=0x%02X status=0x%08X", id, cmd, static_cast<uint32_t>(drained));
    }
    // The received length is reported before the answer is judged. On a contract mismatch the
    // caller therefore still learns in_len, while its buffer stays untouched.
    if (out_len) *out_len = in_len;
    // An internal error with a non-success envelope means the MCU answered with an error status.
    // The answer arrived, so it is settled as accepted; the tests show status 0x0A leaves the gate
    // open.
    if (st == STATUS_INTERNAL_ERROR && rec.envelope_status != ZV_MCU_STATUS_SUCCESS) {
        ctx->m_XactPhase.store(ZV_XACT_PHASE_RESPONSE_ACCEPTED);
        if (settle(ctx, ZV_XACT_PHASE_RESPONSE_ACCEPTED, ZV_XACT_KIND_COMMAND_ERROR, epoch0).verdict ==
            zv_xact_verdict::mark)
            return STATUS_DEVICE_NOT_READY;
        ZV_LOG_W("XACT_COMMAND_ERROR id=%ld cmd=0x%02X command_status=0x%02X", id, cmd, rec.envelope_status);
        return STATUS_INTERNAL_ERROR;
    }
    if (!NT_SUCCESS(st)) {
        // Every other read failure is settled as OUT_COMPLETED, whatever point the read reached.
        settle(ctx, ZV_XACT_PHASE_OUT_COMPLETED, ZV_XACT_KIND_READ_FAILURE, epoch0);
        ZV_LOG_E("XACT_READ_FAIL id=%ld cmd=0x%02X status=0x%08X epoch=%ld", id, cmd, static_cast<uint32_t>(st),
                 static_cast<long>(ctx->m_PowerEpoch.load()));
        return st;
    }
    // The capacity is checked here as well, which is what bounds the memcpy below.
    const uint32_t code = zv_XactValidateResponse(contract, rx, in_len, capacity, expected, expected_len);
    if (code != ZV_XACT_VALID) {
        settle(ctx, ZV_XACT_PHASE_OUT_COMPLETED, zv_XactKindFromValidation(code), epoch0);
        ZV_LOG_E(
            "XACT_CONTRACT_MISMATCH id=%ld cmd=0x%02X expected_in=%u..%u in_len=%u capacity=%u content_expected=%u "
            "validation=%d",
            id, cmd, contract.min_in, contract.max_in, in_len, capacity, expected_len, static_cast<int>(code));
        // Length and content mismatches become protocol errors, a too-small buffer becomes
        // BUFFER_TOO_SMALL, and any other code becomes INVALID_PARAMETER.
        if (code == ZV_XACT_LENGTH_MISMATCH || code == ZV_XACT_CONTENT_MISMATCH) return STATUS_DEVICE_PROTOCOL_ERROR;
        return code == ZV_XACT_BUFFER_TOO_SMALL ? STATUS_BUFFER_TOO_SMALL : STATUS_INVALID_PARAMETER;
    }
    // This last check before copying keeps data from a changed epoch out of the caller's buffer.
    if (epoch_moved_or_pending(ctx, epoch0)) {
        settle(ctx, ZV_XACT_PHASE_OUT_COMPLETED, ZV_XACT_KIND_RESPONSE_ACCEPTED, epoch0);
        return STATUS_DEVICE_NOT_READY;
    }
    if (in_len) std::memcpy(response, rx, in_len);  // in_len <= capacity: validated above
    // The phase is set before settle, and settle compares the epoch once more, so a D0 exit that
    // races the copy still leads to the wipe below.
    ctx->m_XactPhase.store(ZV_XACT_PHASE_RESPONSE_ACCEPTED);
    if (settle(ctx, ZV_XACT_PHASE_RESPONSE_ACCEPTED, ZV_XACT_KIND_RESPONSE_ACCEPTED, epoch0).verdict !=
        zv_xact_verdict::commit) {
        // A D0 change or a mark arrived meanwhile: the caller gets no data.
        if (in_len) OPENSSL_cleanse(response, in_len);
        return STATUS_DEVICE_NOT_READY;
    }
    uint32_t rx_seq, gen;
    {
        // rx_seq and generation are read under the lock only for the commit log line.
        std::lock_guard<zv_session_lock_t> g(*m_SessionLock);
        rx_seq = m_Session->rx_seq;
        gen = m_Session->generation;
    }
    ZV_LOG_I("XACT_COMMIT id=%ld cmd=0x%02X gen=%u epoch=%ld in_len=%u rx_seq=%u", id, cmd, gen,
             static_cast<long>(ctx->m_PowerEpoch.load()), in_len, rx_seq);
    return STATUS_SUCCESS;
}
