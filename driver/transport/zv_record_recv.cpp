// ReadAndDecryptFragment: reads one MCU-to-host packet and opens it in a
// fixed order: impossible lengths are rejected before any cryptography, the
// backoff drops packets unchecked, the tag is verified in constant time
// before anything is decrypted, and the SeqNum must follow the last accepted
// one. rx SeqNum itself advances only in ProtocolReadData, after acceptance.
//
// Every integrity or framing failure feeds the session's anomaly bucket
// (zv_anomaly.h). Recovery is only ever queued, never run here, and never
// while the session lock is held.
#include <openssl/crypto.h>

#include <cstring>
#include <mutex>

#include "zv_anomaly.h"
#include "zv_crypto.h"
#include "zv_device_context.h"
#include "zv_frame.h"
#include "zv_log.h"
#include "zv_record_recv.h"
#include "zv_retry.h"
#include "zv_scope_exit.h"
#include "zv_session_ops.h"
#include "zv_usb_obj.h"
#include "zvp_clock.h"

namespace {

// The receive keys, copied out under the session lock so that no
// cryptography runs with the lock held. Wiped on every path.
struct rx_keys {
    // Each array is a copy of the matching M2D session key.
    uint8_t aes[ZV_SESSION_KEY_SIZE];
    uint8_t mac[ZV_SESSION_KEY_SIZE];
    uint8_t iv[ZV_SESSION_KEY_SIZE];
};

// Big-endian: bytes 00 00 01 02 give 258.
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

}  // namespace

// Takes the session lock itself, so it must not be called while that lock is held; the
// sequence-gap path calls RegisterAnomalyAndTeardown directly for this reason.
uint32_t ZV_USB_OBJ::RegisterReceiveAnomaly(const char* text, uint64_t now, uint64_t* backoff) {
    std::lock_guard<zv_session_lock_t> g(*m_SessionLock);
    return RegisterAnomalyAndTeardown(m_Session, text, now, backoff);
}

void ZV_USB_OBJ::RequestReceiveRecovery(uint32_t reason) {
    if (DEVICE_CONTEXT* ctx = zv_DeviceContextOf(this)) zv_StartTransportRecovery(ctx, reason);
}

// Timeouts and other read errors have separate counters, and each counts only while the session is
// ACTIVE. A successful read resets both. Once a counter reaches ZV_RX_STREAK_LIMIT, every further
// failure requests recovery again, unless no_recovery is set. The original status is always
// returned.
NTSTATUS ZV_USB_OBJ::NoteReceiveFailure(NTSTATUS st, bool no_recovery) {
    const bool timeout = st == STATUS_IO_TIMEOUT;
    uint32_t streak = 0;
    {
        std::lock_guard<zv_session_lock_t> g(*m_SessionLock);
        // Picks the counter by failure kind, so alternating timeouts and I/O errors advance two
        // separate streaks.
        uint32_t& counter = timeout ? m_Session->rx_timeout_streak : m_Session->rx_io_error_streak;
        if (m_Session->state == ZV_SESSION_ACTIVE) ++counter;
        streak = counter;
    }
    if (no_recovery || streak < ZV_RX_STREAK_LIMIT) return st;
    if (timeout)
        ZV_LOG_E("ReadAndDecryptFragment: rx timeout streak (%u) reached; MCU unresponsive, recovering.", streak);
    else
        ZV_LOG_E("ReadAndDecryptFragment: rx I/O error streak (%u) reached; session can no longer receive, recovering.",
                 streak);
    RequestReceiveRecovery(ZV_RECOVERY_PROTOCOL_ANOMALY);
    return st;
}

NTSTATUS ZV_USB_OBJ::ReadAndDecryptFragment(uint32_t timeout_s, uint8_t* plaintext, uint32_t capacity,
                                            uint32_t* out_len, uint8_t* out_more, uint8_t* out_msg, uint8_t* out_idx,
                                            uint8_t* out_total, uint8_t* out_st, uint32_t* out_seq, bool no_recovery) {
    if (!plaintext || !out_len || !out_more || !out_msg || !out_idx || !out_total || !out_st || !out_seq)
        return STATUS_INVALID_PARAMETER;
    if (!m_Session || !m_SessionLock) return STATUS_INVALID_DEVICE_STATE;

    // Zero-filled and wiped on every return, because it holds ciphertext and the tag.
    uint8_t packet[ZV_RX_READ_SIZE] = {};
    zv_scope_exit wipe([&] { OPENSSL_cleanse(packet, sizeof packet); });
    NTSTATUS st = BulkReadInternal(packet, sizeof packet, timeout_s, false, no_recovery);
    if (!NT_SUCCESS(st)) return NoteReceiveFailure(st, no_recovery);
    {
        std::lock_guard<zv_session_lock_t> g(*m_SessionLock);
        m_Session->rx_timeout_streak = 0;
        m_Session->rx_io_error_streak = 0;
    }
    const uint64_t now = zvp_tick_ms();

    // Only head-encrypted packets are opened. Any other head, plaintext or unknown, counts as an
    // anomaly and returns STATUS_FAIL_CHECK.
    if (packet[0] == ZV_FRAME_HEAD_ENCRYPTED) {
        zv_rx_fragment f;
        st = OpenEncryptedPacket(packet, now, plaintext, capacity, &f, no_recovery);
        if (!NT_SUCCESS(st)) return st;
        *out_len = f.length;
        *out_more = f.more;
        *out_msg = f.msg;
        *out_idx = f.idx;
        *out_total = f.total;
        *out_st = f.status;
        *out_seq = f.seq;
        return STATUS_SUCCESS;
    }
    if (packet[0] == ZV_FRAME_HEAD_PLAINTEXT)
        ZV_LOG_W("ReadAndDecryptFragment: downgrade rejection (plaintext frame in ACTIVE).");
    else
        ZV_LOG_W("ReadAndDecryptFragment: unexpected Head 0x%02x.", packet[0]);
    const uint32_t bucket = RegisterReceiveAnomaly("Head mismatch", now, nullptr);
    if (bucket >= ZV_ANOMALY_RECOVERY_BUCKET && !no_recovery) RequestReceiveRecovery(ZV_RECOVERY_PROTOCOL_ANOMALY);
    return STATUS_FAIL_CHECK;
}

// Checks one head-0x03 packet (in a buffer of ZV_RX_READ_SIZE bytes) and
// decrypts it into plaintext.
NTSTATUS ZV_USB_OBJ::OpenEncryptedPacket(const uint8_t* packet, uint64_t now, uint8_t* plaintext, uint32_t capacity,
                                         zv_rx_fragment* f, bool no_recovery) {
    // Registers the anomaly outside any held lock and requests recovery only once the bucket
    // reaches ZV_ANOMALY_RECOVERY_BUCKET and recovery is allowed.
    auto anomaly = [&](const char* text, uint32_t reason, uint64_t* backoff) {
        const uint32_t bucket = RegisterReceiveAnomaly(text, now, backoff);
        if (bucket >= ZV_ANOMALY_RECOVERY_BUCKET && !no_recovery) RequestReceiveRecovery(reason);
        return bucket;
    };
    // The layout follows from the offsets used below: Len is big-endian at bytes 1 and 2, SeqNum
    // at 3 to 6, n ciphertext bytes from 7, the tag right after them at n+7, and the BCC at len+2
    // covering every byte before it.
    const uint16_t len = static_cast<uint16_t>(packet[1] << 8 | packet[2]);
    if (!zv_RxLenValid(len)) {
        ZV_LOG_E("ReadAndDecryptFragment: invalid encrypted packet length (Len=%d).", len);
        anomaly("encrypted packet length invalid", ZV_RECOVERY_PROTOCOL_ANOMALY, nullptr);
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    // Len bounds the packet to at most 1042 bytes of the 1100-byte buffer.
    const uint32_t n = len - ZV_RX_LEN_OVERHEAD;
    const uint32_t seq = be32(packet + 3);
    // Stays uninitialised if the session is not ACTIVE, but it is used only after that check.
    rx_keys keys;
    zv_scope_exit wipe_keys([&] { OPENSSL_cleanse(&keys, sizeof keys); });
    uint32_t state;
    {
        std::lock_guard<zv_session_lock_t> g(*m_SessionLock);
        // A session torn down since the read began has all-zero keys: a
        // packet must never be judged under them.
        state = m_Session->state;
        if (state == ZV_SESSION_ACTIVE) {
            // During backoff, packets are dropped before the bucket leaks or any check runs, and
            // no anomaly is registered.
            if (now < m_Session->backoff_until_tick) {
                ZV_LOG_W("ReadAndDecryptFragment: in non-blocking backoff (until tick %llu).",
                         static_cast<unsigned long long>(m_Session->backoff_until_tick));
                return STATUS_FAIL_CHECK;
            }
            zv_LeakAnomalyBucket(m_Session, now);
            std::memcpy(keys.aes, m_Session->keys[ZV_KEY_AES_M2D], sizeof keys.aes);
            std::memcpy(keys.mac, m_Session->keys[ZV_KEY_MAC_M2D], sizeof keys.mac);
            std::memcpy(keys.iv, m_Session->keys[ZV_KEY_IV_M2D], sizeof keys.iv);
        }
    }
    if (state != ZV_SESSION_ACTIVE) {
        ZV_LOG_W("ReadAndDecryptFragment: session no longer ACTIVE (state=%u); packet dropped unopened.", state);
        return STATUS_DEVICE_NOT_READY;
    }
    // A BCC mismatch is caught before the more costly MAC.
    const uint8_t received_bcc = packet[len + 2];
    const uint8_t computed_bcc = zv_frame_bcc(packet, len + 2u);
    if (received_bcc != computed_bcc) {
        ZV_LOG_E("ReadAndDecryptFragment: BCC error (r:%02x c:%02x).", received_bcc, computed_bcc);
        anomaly("BCC mismatch", ZV_RECOVERY_PROTOCOL_ANOMALY, nullptr);
        return STATUS_FAIL_CHECK;
    }
    uint8_t tag[ZV_CRYPTO_TAG_LEN];
    zv_scope_exit wipe_tag([&] { OPENSSL_cleanse(tag, sizeof tag); });
    // The MAC covers head, Len, SeqNum and ciphertext: bytes 0 through n+6.
    NTSTATUS st = zv_crypto_HmacTag16(keys.mac, packet, n + 7, tag);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("ReadAndDecryptFragment: MAC compute failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    if (!zv_crypto_TagEqual(tag, packet + n + 7)) {
        uint64_t backoff = 0;
        const uint32_t bucket = RegisterReceiveAnomaly("MAC verification failure", now, &backoff);
        ZV_LOG_E("ReadAndDecryptFragment: MAC verification failed (bucket=%u, backoff=%llums).", bucket,
                 static_cast<unsigned long long>(backoff));
        if (bucket >= ZV_ANOMALY_RECOVERY_BUCKET && !no_recovery) RequestReceiveRecovery(ZV_RECOVERY_MAC_LIMIT);
        return STATUS_FAIL_CHECK;
    }
    uint32_t expected = 0, streak = 0, bucket = 0;
    uint64_t backoff = 0;
    bool gap = false;
    {
        std::lock_guard<zv_session_lock_t> g(*m_SessionLock);
        // rx_seq is not advanced here, so if rx_seq is 41 only 42 is accepted. A replayed 41 or a
        // skip to 43 both count as a gap, and a match resets the gap streak.
        expected = m_Session->rx_seq + 1;
        if (seq == expected) {
            m_Session->seq_gap_streak = 0;
        } else {
            gap = true;
            streak = ++m_Session->seq_gap_streak;
            // Called directly because the session lock is already held here.
            bucket = RegisterAnomalyAndTeardown(m_Session, "SeqNum gap", now, &backoff);
        }
    }
    if (gap) {
        ZV_LOG_E("ReadAndDecryptFragment: SeqNum gap (got %u, expected %u; streak=%u, bucket=%u, backoff=%llums).", seq,
                 expected, streak, bucket, static_cast<unsigned long long>(backoff));
        // A gap streak reaching ZV_RX_STREAK_LIMIT takes precedence as a sequence-desync recovery
        // over the bucket-based protocol-anomaly recovery.
        if (!no_recovery && streak >= ZV_RX_STREAK_LIMIT)
            RequestReceiveRecovery(ZV_RECOVERY_SEQ_DESYNC);
        else if (!no_recovery && bucket >= ZV_ANOMALY_RECOVERY_BUCKET)
            RequestReceiveRecovery(ZV_RECOVERY_PROTOCOL_ANOMALY);
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    // Checked only after the SeqNum has matched; a packet beyond the threshold tears the session
    // down instead of being decrypted.
    if (seq > ZV_RX_REKEY_THRESHOLD) {
        ZV_LOG_E("ReadAndDecryptFragment: SeqNum %u past rekey threshold 0x%08X; teardown.", seq,
                 ZV_RX_REKEY_THRESHOLD);
        {
            std::lock_guard<zv_session_lock_t> g(*m_SessionLock);
            zv_SessionTeardown(m_Session);
        }
        if (!no_recovery) RequestReceiveRecovery(ZV_RECOVERY_RX_THRESHOLD);
        return STATUS_DEVICE_NOT_READY;
    }
    // Checked after authentication, so an authentic packet can still be refused here; its SeqNum
    // has reset the gap streak but has not advanced rx_seq.
    if (capacity < n) {
        ZV_LOG_E("ReadAndDecryptFragment: plaintext buffer too small (%u > %u).", n, capacity);
        return STATUS_BUFFER_OVERFLOW;
    }
    uint8_t iv[ZV_CRYPTO_IV_LEN];
    zv_scope_exit wipe_iv([&] { OPENSSL_cleanse(iv, sizeof iv); });
    // The counter IV comes from the M2D IV key and the packet's SeqNum.
    st = zv_crypto_DeriveIv(keys.iv, seq, iv);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("ReadAndDecryptFragment: IV derivation failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    st = zv_crypto_AesCtr(keys.aes, iv, packet + 7, n, plaintext);
    if (!NT_SUCCESS(st)) {
        OPENSSL_cleanse(plaintext, n);
        ZV_LOG_E("ReadAndDecryptFragment: AES-CTR decrypt failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    // The first five plaintext bytes are the fragment header and status, and they stay in
    // plaintext: length n includes them.
    const uint8_t more = plaintext[0], msg = plaintext[1], idx = plaintext[2], total = plaintext[3];
    if (!zv_FragHdrValid(more, idx, total)) {
        ZV_LOG_E("ReadAndDecryptFragment: invalid FragHdr (more=%u msg=%u idx=%u total=%u).", more, msg, idx, total);
        OPENSSL_cleanse(plaintext, n);
        anomaly("FragHdr invalid", ZV_RECOVERY_PROTOCOL_ANOMALY, nullptr);
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    *f = {n, more, msg, idx, total, plaintext[4], seq};
    return STATUS_SUCCESS;
}
