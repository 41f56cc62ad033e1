// Key exchange: a fresh P-256 key pair, the host's public key out in a
// plaintext frame (0xB0), the MCU's public key (pk_f_t) back, and the six
// session keys derived from the raw shared secret.
#include <openssl/crypto.h>

#include <mutex>

#include "zv_crypto.h"
#include "zv_device_context.h"
#include "zv_handshake.h"
#include "zv_handshake_internal.h"
#include "zv_log.h"
#include "zv_mutex_object.h"
#include "zv_session_ops.h"
#include "zv_usb_obj.h"
#include "zvp_clock.h"

namespace {

// Scope name for this file's error lines and for the enter and leave lines around
// zv_TransportKeyExchange.
constexpr const char* kName = "zv_TransportKeyExchange";
#define KEX_LOG_E(fmt, ...) ZV_LOG_E_IN(kName, fmt __VA_OPT__(, ) __VA_ARGS__)

// Everything secret the exchange holds; wiped on every path.
struct kex_material {
    // Filled by zv_crypto_EcdhGenerate and sent as the key-exchange payload. Together with mcu_pk
    // it feeds key derivation and is stored in the session on install.
    uint8_t host_pk[ZV_CRYPTO_PUBLIC_KEY_LEN];
    uint8_t mcu_pk[ZV_CRYPTO_PUBLIC_KEY_LEN];
    // Raw ECDH output. It is cleansed right after derivation, and again with the rest of the
    // struct when the exchange ends.
    uint8_t secret[ZV_CRYPTO_SECRET_LEN];
    zv_session_keys keys;
};

// Per-call state of one exchange, on the stack of zv_TransportKeyExchange. That function resets
// priv and cleanses m on every return path after run_exchange.
struct kex_run {
    DEVICE_CONTEXT* ctx = nullptr;
    uint64_t start = 0;
    uint32_t round = 0;
    kex_material m{};
    zv_crypto_ecdh_key_holder priv;
    // Starts at STATUS_NOT_SUPPORTED, so a caller whose exchange failed before any write, for
    // example at keygen, gets that value back as the write status.
    NTSTATUS write_status = STATUS_NOT_SUPPORTED;
    // Set only by read_mcu_key and published to ctx->m_FramingDesync at the end. It is never
    // cleared here.
    bool framing_desync = false;
};

uint64_t since(uint64_t t) { return zvp_tick_ms() - t; }
long epoch_of(DEVICE_CONTEXT* ctx) { return static_cast<long>(ctx->m_PowerEpoch.load()); }
int d0_of(DEVICE_CONTEXT* ctx) { return static_cast<int>(ctx->m_D0Ready.load()); }

// Statuses that mean the IN data no longer lines up with frames. Timeouts and error statuses
// reported by the MCU are not in the list, so they leave the desync flag at zero.
bool is_framing_failure(NTSTATUS st) {
    return st == STATUS_BUFFER_OVERFLOW || st == STATUS_DEVICE_PROTOCOL_ERROR || st == STATUS_INVALID_BUFFER_SIZE ||
           st == STATUS_FAIL_CHECK;
}

// Sends host_pk as the key-exchange command and records the status in r.write_status, success or
// not. The timing lines give the time since r.start and this phase's own duration.
NTSTATUS send_host_key(kex_run& r) {
    DEVICE_CONTEXT* ctx = r.ctx;
    const uint64_t begin = zvp_tick_ms();
    ZV_LOG_I("KEX_TIMING phase=WRITE_BEGIN elapsed_ms=%llu epoch=%ld d0=%d round=%ld",
             static_cast<unsigned long long>(begin - r.start), epoch_of(ctx), d0_of(ctx), static_cast<long>(r.round));
    const NTSTATUS st =
        ctx->m_UsbObj->ProtocolWriteDataInternal(ZV_CMD_KEY_EXCHANGE, r.m.host_pk, ZV_CRYPTO_PUBLIC_KEY_LEN, nullptr);
    ZV_LOG_I("KEX_TIMING phase=WRITE_END elapsed_ms=%llu duration_ms=%llu status=0x%08X epoch=%ld d0=%d round=%ld",
             static_cast<unsigned long long>(since(r.start)), static_cast<unsigned long long>(since(begin)),
             static_cast<uint32_t>(st), epoch_of(ctx), d0_of(ctx), static_cast<long>(r.round));
    r.write_status = st;
    if (!NT_SUCCESS(st)) KEX_LOG_E("Transport KEX: ProtocolWriteData failed (0x%08X).", static_cast<uint32_t>(st));
    return st;
}

NTSTATUS read_mcu_key(kex_run& r) {
    DEVICE_CONTEXT* ctx = r.ctx;
    // May consume a pending one-shot resume override, which changes the wait from the default.
    const uint32_t timeout_s = zv_HandshakeReadTimeout(ctx, zv_handshake_step::kex);
    const uint64_t begin = zvp_tick_ms();
    ZV_LOG_I("KEX_TIMING phase=READ_BEGIN elapsed_ms=%llu epoch=%ld d0=%d round=%ld",
             static_cast<unsigned long long>(begin - r.start), epoch_of(ctx), d0_of(ctx), static_cast<long>(r.round));
    // Receives the length of the answer's payload, which is checked against the key size below.
    uint16_t got = 0;
    const NTSTATUS st = ctx->m_UsbObj->ProtocolReadDataInternal(r.m.mcu_pk, ZV_CRYPTO_PUBLIC_KEY_LEN, &got, timeout_s,
                                                                false, nullptr, false);
    ZV_LOG_I("KEX_TIMING phase=READ_END elapsed_ms=%llu duration_ms=%llu status=0x%08X epoch=%ld d0=%d round=%ld",
             static_cast<unsigned long long>(since(r.start)), static_cast<unsigned long long>(since(begin)),
             static_cast<uint32_t>(st), epoch_of(ctx), d0_of(ctx), static_cast<long>(r.round));
    if (!NT_SUCCESS(st)) {
        if (is_framing_failure(st)) r.framing_desync = true;
        KEX_LOG_E("Transport KEX: ProtocolReadData failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    // A read that succeeds with a short key, such as 64 bytes where 65 are expected, means the
    // frames no longer match. It is counted as desync rather than as a bad key.
    if (got != ZV_CRYPTO_PUBLIC_KEY_LEN) {
        KEX_LOG_E("Transport KEX: unexpected pk_f_t length %d (expected %d).", static_cast<int>(got),
                  static_cast<int>(ZV_CRYPTO_PUBLIC_KEY_LEN));
        r.framing_desync = true;
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    return STATUS_SUCCESS;
}

// Steps from the key pair to the derived keys; any failure is logged here and
// the caller tears the session down.
NTSTATUS run_exchange(kex_run& r) {
    DEVICE_CONTEXT* ctx = r.ctx;
    zv_crypto_ecdh_key* key = nullptr;
    // Fills host_pk. The key goes to the holder before the status check, so whatever was made is
    // freed on the failure path too.
    NTSTATUS st = zv_crypto_EcdhGenerate(&key, r.m.host_pk);
    r.priv.reset(key);
    if (!NT_SUCCESS(st)) {
        KEX_LOG_E("Transport KEX: ECDH keygen failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    {
        // Marks the session KEX_PENDING under the session lock before anything goes on the wire.
        std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
        zv_SessionSetState(&ctx->m_Session, ZV_SESSION_KEX_PENDING);
    }
    st = send_host_key(r);
    if (!NT_SUCCESS(st)) return st;
    st = read_mcu_key(r);
    if (!NT_SUCCESS(st)) return st;
    // pk_f_t is checked in full once, here; the agreement uses the checked key.
    zv_crypto_ecdh_peer* peer_raw = nullptr;
    // The holder takes peer_raw before the status check, for the same reason as the private key
    // above.
    st = zv_crypto_EcdhImportPeer(r.m.mcu_pk, ZV_CRYPTO_PUBLIC_KEY_LEN, &peer_raw);
    zv_crypto_ecdh_peer_holder peer(peer_raw);
    if (!NT_SUCCESS(st)) {
        KEX_LOG_E("Transport KEX: pk_f_t failed curve validation (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    st = zv_crypto_EcdhSecretWithPeer(r.priv.get(), peer.get(), r.m.secret);
    // The private key has no use after the agreement. It is dropped here, not when the run ends.
    r.priv.reset();  // the private key is done with either way
    if (!NT_SUCCESS(st)) {
        KEX_LOG_E("Transport KEX: ECDH secret failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    // Both public keys enter derivation along with the secret, so the six keys depend on this
    // exact pair of keys.
    st = zv_crypto_DeriveSessionKeys(r.m.secret, ZV_CRYPTO_SECRET_LEN, r.m.host_pk, r.m.mcu_pk, &r.m.keys);
    if (!NT_SUCCESS(st)) {
        KEX_LOG_E("Transport KEX: key derivation failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    // Cleansed once derivation has succeeded. On the earlier failure returns, the caller's cleanse
    // of the whole struct covers it.
    OPENSSL_cleanse(r.m.secret, sizeof r.m.secret);
    {
        std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
        // Installs the keys and both public keys, which leaves the session in KC_PENDING as the
        // log line reports. The next step is key confirmation.
        zv_SessionInstall(&ctx->m_Session, &r.m.keys, r.m.host_pk, r.m.mcu_pk);
    }
    ZV_LOG_I("Transport KEX: 6-key handshake derived, state=KC_PENDING.");
    return STATUS_SUCCESS;
}

}  // namespace

// Both out parameters are preset before the argument check, so they hold defined values even when
// ctx is null: STATUS_NOT_SUPPORTED and 0.
NTSTATUS zv_TransportKeyExchange(DEVICE_CONTEXT* ctx, NTSTATUS* out_write_status, uint32_t* out_framing_desync) {
    if (out_write_status) *out_write_status = STATUS_NOT_SUPPORTED;
    if (out_framing_desync) *out_framing_desync = 0;
    if (!ctx || !ctx->m_UsbObj) return STATUS_INVALID_PARAMETER;
    kex_run r;
    r.ctx = ctx;
    r.start = zvp_tick_ms();
    // Snapshot used only in the timing lines.
    r.round = ctx->m_Round.load();
    ZV_LOG_ENTER(kName);
    // The command mutex is held across the whole exchange. Because it is re-entrant, the rekey
    // path can call this while already holding it.
    zv_command_lock_guard command_lock;
    {
        std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
        // Any earlier session is dropped before the exchange starts, so a failed exchange never
        // leaves old keys in place.
        zv_SessionTeardown(&ctx->m_Session);
    }
    const NTSTATUS st = run_exchange(r);
    if (!NT_SUCCESS(st)) {
        // A failure tears down a second time, which removes whatever the partial run set up, such
        // as the KEX_PENDING state.
        std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
        zv_SessionTeardown(&ctx->m_Session);
    }
    if (out_write_status) *out_write_status = r.write_status;
    r.priv.reset();
    // Wipes both public keys, the secret and the derived copy of the keys on every path, whether
    // the exchange succeeded or failed.
    OPENSSL_cleanse(&r.m, sizeof r.m);
    if (r.framing_desync) {
        ctx->m_FramingDesync.store(1);
        if (out_framing_desync) *out_framing_desync = 1;
    }
    ZV_LOG_LEAVE(kName);
    // Released before returning, so the mutex has no owner once the call is done.
    command_lock.release();
    return st;
}
