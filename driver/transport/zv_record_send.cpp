#include "zv_record_send.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "zv_crypto.h"
#include "zv_device_context.h"
#include "zv_frame.h"
#include "zv_handshake.h"
#include "zv_log.h"
#include "zv_retry.h"
#include "zv_scope_exit.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"

namespace {

constexpr const char* kName = "ProtocolWriteDataInternal";
#define SEND_LOG_E(fmt, ...) ZV_LOG_E_IN(kName, fmt __VA_OPT__(, ) __VA_ARGS__)

constexpr int kWriteAttempts = 3;
constexpr size_t kPlainMax = ZV_FRAGMENT_CHUNK + ZV_FRAGMENT_HEADER;  // 1018
static_assert(kPlainMax + ZV_RECORD_OVERHEAD <= ZV_TX_BUFFER_SIZE);

// Secret working copies of one fragment; wiped after use and on every path.
struct fragment_work {
    uint8_t plain[kPlainMax];
    uint8_t iv[ZV_CRYPTO_IV_LEN];
};

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Encrypts and tags the fragment plaintext of p bytes into the transmit
// buffer under the session's D2M keys (session lock held by the caller).
NTSTATUS seal_fragment(const zv_transport_session_t& s, uint32_t seq, fragment_work& w, size_t p, uint8_t* tx) {
    NTSTATUS st = zv_crypto_DeriveIv(s.keys[ZV_KEY_IV_D2M], seq, w.iv);
    if (!NT_SUCCESS(st)) {
        SEND_LOG_E("ProtocolWriteData: IV derivation failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    const uint16_t len_field = static_cast<uint16_t>(p + 21);
    tx[0] = ZV_FRAME_HEAD_ENCRYPTED;
    tx[1] = static_cast<uint8_t>(len_field >> 8);
    tx[2] = static_cast<uint8_t>(len_field);
    put_be32(tx + 3, seq);
    st = zv_crypto_AesCtr(s.keys[ZV_KEY_AES_D2M], w.iv, w.plain, p, tx + 7);
    OPENSSL_cleanse(&w, sizeof w);
    if (!NT_SUCCESS(st)) {
        SEND_LOG_E("ProtocolWriteData: AES-CTR encrypt failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    st = zv_crypto_HmacTag16(s.keys[ZV_KEY_MAC_D2M], tx, 7 + p, tx + 7 + p);
    if (!NT_SUCCESS(st)) {
        SEND_LOG_E("ProtocolWriteData: MAC compute failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    tx[23 + p] = zv_frame_bcc(tx, 23 + p);
    return STATUS_SUCCESS;
}

// True while the session is the ACTIVE one of generation gen (session lock
// held). A teardown between two fragments wipes the keys and moves the
// generation on: nothing more of the message may be sealed after it.
bool same_session(const zv_transport_session_t& s, uint32_t gen) {
    return s.state == ZV_SESSION_ACTIVE && s.generation == gen;
}

// Fail-closed end of a message whose session went away.
NTSTATUS session_lost(size_t idx) {
    SEND_LOG_E("ProtocolWriteData: session torn down before fragment %u; rest of the message not sent (fail-closed).",
               static_cast<unsigned>(idx));
    return STATUS_DEVICE_NOT_READY;
}

NTSTATUS write_fragment(ZV_USB_OBJ* usb, const uint8_t* tx, uint16_t n, uint32_t seq, zv_xact_context_t* xact) {
    NTSTATUS st;
    if (xact) {
        // Inside a transaction one attempt: the gate decides what a failure means.
        st = usb->BulkWriteInternal(tx, n, xact);
    } else {
        for (int attempt = 1;; ++attempt) {
            st = usb->BulkWriteInternal(tx, n, nullptr);
            if (NT_SUCCESS(st) || attempt == kWriteAttempts) break;
            ZV_LOG_W("BulkWrite failed(0x%08X), try again (%d/%d).", static_cast<uint32_t>(st), attempt,
                     kWriteAttempts - 1);
        }
    }
    if (!NT_SUCCESS(st))
        SEND_LOG_E("ProtocolWriteData: BulkWrite failed for fragment at seq %u (0x%08X).", seq,
                   static_cast<uint32_t>(st));
    return st;
}

// The tx SeqNum reached the threshold: renew the session instead of sending.
// The message is dropped; the caller repeats it on the new session.
NTSTATUS in_band_rekey(ZV_USB_OBJ* usb, uint32_t seq) {
    ZV_LOG_W("ProtocolWriteData: SeqNum approaching wrap (0x%08X); initiating in-band rekey.", seq);
    DEVICE_CONTEXT* ctx = zv_DeviceContextOf(usb);
    if (!ctx) return STATUS_DEVICE_NOT_READY;
    const NTSTATUS st = zv_TransportRekeyRequest(ctx);
    if (!NT_SUCCESS(st)) {
        SEND_LOG_E("ProtocolWriteData: in-band rekey failed (0x%08X); arming retry worker as fallback.",
                   static_cast<uint32_t>(st));
        zv_StartTransportRecovery(ctx, ZV_RECOVERY_REKEY_FAIL);
    }
    return STATUS_DEVICE_NOT_READY;
}

}  // namespace

NTSTATUS zv_RecordSend(ZV_USB_OBJ* usb, uint8_t cmd, const uint8_t* payload, size_t len, zv_xact_context_t* xact) {
    if (!usb || !usb->m_Session || !usb->m_SessionLock) return STATUS_INVALID_DEVICE_STATE;
    if (!payload && len) return STATUS_INVALID_PARAMETER;
    const size_t total = len == 0 ? 1 : (len + ZV_FRAGMENT_CHUNK - 1) / ZV_FRAGMENT_CHUNK;
    if (total > ZV_FRAGMENT_MAX_COUNT) {
        SEND_LOG_E("ProtocolWriteData: payload too large for FragHdr (%u bytes; %u chunks > 255).",
                   static_cast<unsigned>(len), static_cast<unsigned>(total));
        return STATUS_INVALID_BUFFER_SIZE;
    }
    zv_transport_session_t& s = *usb->m_Session;
    uint8_t msg = 0;
    uint32_t gen;
    bool active;
    {
        std::lock_guard<zv_session_lock_t> g(*usb->m_SessionLock);
        active = s.state == ZV_SESSION_ACTIVE;
        gen = s.generation;
        if (active) msg = s.message_id++;
    }
    if (!active) return session_lost(0);
    uint8_t* tx = zv_TransmitBuffer();
    fragment_work w;
    zv_scope_exit wipe([&] {
        OPENSSL_cleanse(&w, sizeof w);
        zv_ClearTransmitBuffer();
    });
    size_t offset = 0;
    for (size_t idx = 0; idx < total; ++idx) {
        const size_t c = std::min(len - offset, ZV_FRAGMENT_CHUNK);
        const size_t p = c + ZV_FRAGMENT_HEADER;
        w.plain[0] = idx + 1 < total ? 1 : 0;
        w.plain[1] = msg;
        w.plain[2] = static_cast<uint8_t>(idx);
        w.plain[3] = static_cast<uint8_t>(total);
        w.plain[4] = cmd;
        if (c) std::memcpy(w.plain + ZV_FRAGMENT_HEADER, payload + offset, c);
        uint32_t seq = 0;
        bool rekey = false;
        NTSTATUS st = STATUS_SUCCESS;
        {
            // The session check, the SeqNum and the sealing are one step: a
            // teardown cannot land between them and leave a fragment to be
            // sealed under wiped keys.
            std::lock_guard<zv_session_lock_t> g(*usb->m_SessionLock);
            active = same_session(s, gen);
            seq = s.tx_seq;
            rekey = seq >= ZV_TX_REKEY_THRESHOLD && cmd != ZV_CMD_REKEY_REQUEST;
            if (active && !rekey) {
                s.tx_seq = seq + 1;
                st = seal_fragment(s, seq, w, p, tx);
            }
        }
        if (!active) return session_lost(idx);
        if (rekey) return in_band_rekey(usb, seq);
        if (!NT_SUCCESS(st)) return st;
        st = write_fragment(usb, tx, static_cast<uint16_t>(p + ZV_RECORD_OVERHEAD), seq, xact);
        if (!NT_SUCCESS(st)) return st;
        offset += c;
    }
    return STATUS_SUCCESS;
}
