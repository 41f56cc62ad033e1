// Key confirmation: one 41-byte encrypted packet each way, SeqNum 0, no
// fragment header. The host proves it holds MAC_KEY_D2M (kc_driver), the MCU
// that it holds MAC_KEY_M2D (kc_mcu); both values bind the two public keys.
//
// Packet: 03 | 00 26 | SeqNum 0 (4) | AES-CTR(ST or 0xB1 || kc, 17) | tag (16) | BCC
#include <openssl/crypto.h>

#include <cstring>
#include <mutex>

#include "zv_crypto.h"
#include "zv_device_context.h"
#include "zv_frame.h"
#include "zv_handshake.h"
#include "zv_handshake_internal.h"
#include "zv_log.h"
#include "zv_mutex_object.h"
#include "zv_session_ops.h"
#include "zv_usb_obj.h"
#include "zv_xact_gate.h"

namespace {

constexpr const char* kName = "zv_TransportKeyConfirm";
#define KC_LOG_E(fmt, ...) ZV_LOG_E_IN(kName, fmt __VA_OPT__(, ) __VA_ARGS__)

constexpr size_t kPacketLen = 41;
constexpr uint16_t kPacketLenField = 0x0026;
constexpr size_t kCipherOff = 7;
constexpr size_t kBodyLen = 17;  // ST or command byte, then the 16-byte confirmation value
constexpr size_t kTagOff = 24;
constexpr size_t kBccOff = 40;
constexpr char kDriverLabel[] = "kc_driver";
constexpr char kMcuLabel[] = "kc_mcu";

// Copies of the session's secrets and everything derived from them; wiped on
// every path.
struct kc_material {
    uint8_t keys[ZV_KEY_COUNT][ZV_SESSION_KEY_SIZE];
    uint8_t host_pk[ZV_PUBLIC_KEY_SIZE];
    uint8_t mcu_pk[ZV_PUBLIC_KEY_SIZE];
    uint8_t message[sizeof kDriverLabel - 1 + 2 * ZV_PUBLIC_KEY_SIZE];  // the longer of the two
    uint8_t kc_driver[ZV_CRYPTO_TAG_LEN];
    uint8_t kc_mcu[ZV_CRYPTO_TAG_LEN];
    uint8_t tag[ZV_CRYPTO_TAG_LEN];
    uint8_t iv_tx[ZV_CRYPTO_IV_LEN];
    uint8_t iv_rx[ZV_CRYPTO_IV_LEN];
    uint8_t plain_tx[kBodyLen];
    uint8_t plain_rx[kBodyLen];
    uint8_t tx[kPacketLen];
    uint8_t rx[kPacketLen];
};

// label || host public key || MCU public key, tagged under key.
NTSTATUS confirmation_value(kc_material& m, const uint8_t* key, const char* label, size_t label_len,
                            uint8_t out[ZV_CRYPTO_TAG_LEN]) {
    std::memcpy(m.message, label, label_len);
    std::memcpy(m.message + label_len, m.host_pk, ZV_PUBLIC_KEY_SIZE);
    std::memcpy(m.message + label_len + ZV_PUBLIC_KEY_SIZE, m.mcu_pk, ZV_PUBLIC_KEY_SIZE);
    const NTSTATUS st = zv_crypto_HmacTag16(key, m.message, label_len + 2 * ZV_PUBLIC_KEY_SIZE, out);
    OPENSSL_cleanse(m.message, sizeof m.message);
    return st;
}

NTSTATUS build_request(kc_material& m) {
    NTSTATUS st = confirmation_value(m, m.keys[ZV_KEY_MAC_D2M], kDriverLabel, sizeof kDriverLabel - 1, m.kc_driver);
    if (!NT_SUCCESS(st)) {
        KC_LOG_E("Transport KC: kc_driver HMAC failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    st = zv_crypto_DeriveIv(m.keys[ZV_KEY_IV_D2M], 0, m.iv_tx);
    if (!NT_SUCCESS(st)) {
        KC_LOG_E("Transport KC: IV derive (d2m) failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    m.plain_tx[0] = ZV_CMD_KEY_CONFIRM;
    std::memcpy(m.plain_tx + 1, m.kc_driver, ZV_CRYPTO_TAG_LEN);
    m.tx[0] = ZV_FRAME_HEAD_ENCRYPTED;
    m.tx[1] = kPacketLenField >> 8;
    m.tx[2] = kPacketLenField & 0xFF;
    std::memset(m.tx + 3, 0, 4);  // SeqNum 0
    st = zv_crypto_AesCtr(m.keys[ZV_KEY_AES_D2M], m.iv_tx, m.plain_tx, kBodyLen, m.tx + kCipherOff);
    if (!NT_SUCCESS(st)) {
        KC_LOG_E("Transport KC: AES-CTR (d2m) failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    st = zv_crypto_HmacTag16(m.keys[ZV_KEY_MAC_D2M], m.tx, kTagOff, m.tx + kTagOff);
    if (!NT_SUCCESS(st)) {
        KC_LOG_E("Transport KC: tx MAC failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    m.tx[kBccOff] = zv_frame_bcc(m.tx, kBccOff);
    return STATUS_SUCCESS;
}

// Checks the MCU's packet in m.rx: framing, then the tag in constant time
// before anything is decrypted, then ST and kc_mcu.
NTSTATUS verify_response(kc_material& m) {
    if (m.rx[0] != ZV_FRAME_HEAD_ENCRYPTED) {
        KC_LOG_E("Transport KC: unexpected Head 0x%02X.", m.rx[0]);
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    const uint16_t len = static_cast<uint16_t>(m.rx[1] << 8 | m.rx[2]);
    if (len != kPacketLenField) {
        KC_LOG_E("Transport KC: unexpected Len 0x%04X.", len);
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    const uint32_t seq = static_cast<uint32_t>(m.rx[3]) << 24 | static_cast<uint32_t>(m.rx[4]) << 16 |
                         static_cast<uint32_t>(m.rx[5]) << 8 | m.rx[6];
    if (seq != 0) {
        KC_LOG_E("Transport KC: SeqNum != 0 (got 0x%08X).", seq);
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    NTSTATUS st = zv_crypto_HmacTag16(m.keys[ZV_KEY_MAC_M2D], m.rx, kTagOff, m.tag);
    if (!NT_SUCCESS(st)) {
        KC_LOG_E("Transport KC: rx MAC compute failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    if (!zv_crypto_TagEqual(m.tag, m.rx + kTagOff)) {
        KC_LOG_E("Transport KC: rx MAC verification failed.");
        return STATUS_INVALID_SIGNATURE;
    }
    st = zv_crypto_DeriveIv(m.keys[ZV_KEY_IV_M2D], 0, m.iv_rx);
    if (!NT_SUCCESS(st)) {
        KC_LOG_E("Transport KC: IV derive (m2d) failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    st = zv_crypto_AesCtr(m.keys[ZV_KEY_AES_M2D], m.iv_rx, m.rx + kCipherOff, kBodyLen, m.plain_rx);
    if (!NT_SUCCESS(st)) {
        KC_LOG_E("Transport KC: AES-CTR (m2d) failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    if (m.plain_rx[0] != ZV_MCU_STATUS_SUCCESS) {
        KC_LOG_E("Transport KC: unexpected response ST 0x%02X (expected 0x%02X).", m.plain_rx[0],
                 ZV_MCU_STATUS_SUCCESS);
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    st = confirmation_value(m, m.keys[ZV_KEY_MAC_M2D], kMcuLabel, sizeof kMcuLabel - 1, m.kc_mcu);
    if (!NT_SUCCESS(st)) {
        KC_LOG_E("Transport KC: kc_mcu HMAC failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    if (!zv_crypto_TagEqual(m.kc_mcu, m.plain_rx + 1)) {
        KC_LOG_E("Transport KC: MCU key confirmation mismatch.");
        return STATUS_INVALID_SIGNATURE;
    }
    return STATUS_SUCCESS;
}

// The confirmation went out and no good answer came back: what the pipe
// holds (a late answer, the rest of a stale one) is not to be trusted, so
// the retry worker drains before its next attempt and so does the next
// command.
NTSTATUS answer_lost(DEVICE_CONTEXT* ctx, NTSTATUS st) {
    ctx->m_FramingDesync.store(1);
    ctx->m_UsbObj->NoteStaleInPossible();
    return st;
}

// Everything after the state check; the caller tears down on failure.
NTSTATUS run_confirmation(DEVICE_CONTEXT* ctx, kc_material& m, uint32_t marks_before) {
    NTSTATUS st = build_request(m);
    if (!NT_SUCCESS(st)) return st;
    {
        std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
        ctx->m_Session.tx_seq = 1;
    }
    ZV_USB_OBJ* usb = ctx->m_UsbObj.get();
    st = usb->BulkWriteInternal(m.tx, kPacketLen, nullptr);
    if (!NT_SUCCESS(st)) {
        KC_LOG_E("Transport KC: BulkWrite failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    const uint32_t timeout_s = zv_HandshakeReadTimeout(ctx, zv_handshake_step::kc);
    st = usb->BulkReadInternal(m.rx, kPacketLen, timeout_s, false, false);
    if (!NT_SUCCESS(st)) {
        KC_LOG_E("Transport KC: BulkRead failed (0x%08X).", static_cast<uint32_t>(st));
        return answer_lost(ctx, st);
    }
    st = verify_response(m);
    if (!NT_SUCCESS(st)) return answer_lost(ctx, st);
    {
        std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
        ctx->m_Session.rx_seq = 0;
        zv_SessionSetState(&ctx->m_Session, ZV_SESSION_ACTIVE);
    }
    zv_ClearTransportTransactionUncertain(ctx, marks_before);
    ZV_LOG_I("Transport KC: key confirmation verified, state=ACTIVE.");
    st = zv_EnableInlineErrorForActiveGeneration(ctx);
    if (!NT_SUCCESS(st)) KC_LOG_E("Transport KC: inline error negotiation failed (0x%08X).", static_cast<uint32_t>(st));
    return st;
}

}  // namespace

NTSTATUS zv_TransportKeyConfirm(DEVICE_CONTEXT* ctx) {
    if (!ctx || !ctx->m_UsbObj) return STATUS_INVALID_PARAMETER;
    ZV_LOG_ENTER(kName);
    zv_command_lock_guard command_lock;
    // A mark made from here on keeps the gate closed after the confirmation.
    const uint32_t marks_before = ctx->m_XactUncertainMarks.load();
    kc_material m{};
    uint32_t state;
    {
        std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
        state = ctx->m_Session.state;
        if (state == ZV_SESSION_KC_PENDING) {
            std::memcpy(m.keys, ctx->m_Session.keys, sizeof m.keys);
            std::memcpy(m.host_pk, ctx->m_Session.host_public_key, ZV_PUBLIC_KEY_SIZE);
            std::memcpy(m.mcu_pk, ctx->m_Session.mcu_public_key, ZV_PUBLIC_KEY_SIZE);
        }
    }
    NTSTATUS st;
    if (state != ZV_SESSION_KC_PENDING) {
        KC_LOG_E("Transport KC: invalid state %d (expected KC_PENDING).", static_cast<int>(state));
        st = STATUS_INVALID_DEVICE_STATE;
    } else {
        st = run_confirmation(ctx, m, marks_before);
        if (!NT_SUCCESS(st)) {
            std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
            zv_SessionTeardown(&ctx->m_Session);
        }
    }
    OPENSSL_cleanse(&m, sizeof m);
    ZV_LOG_LEAVE(kName);
    command_lock.release();
    return st;
}
