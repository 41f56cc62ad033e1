// One full handshake (key exchange, key confirmation, inline error
// negotiation) against the virtual reader's secure side, per iteration.
// Baseline in the same run: the bare cryptography both sides of a handshake
// need (two P-256 key pairs, two agreements, one key schedule), so the ratio
// shows what the transport, framing and logging add around it; and the host's
// own share of the cryptography alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "vr_reader.h"
#include "zv_crypto.h"
#include "zv_device_context.h"
#include "zv_handshake.h"
#include "zv_log.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"
#include "zvp_testing.h"
#include "zvp_usb.h"

namespace {

struct bench_device {
    zvp_test_environment env{zvp_test_environment::options::auto_advancing()};
    vr_reader reader;
    zvp_wdf_device* device = nullptr;
    DEVICE_CONTEXT ctx;
    bench_device() {
        device = zvp_wdf_device_create_for_usb(&reader);
        ctx.m_UsbObj = std::make_unique<ZV_USB_OBJ>();
        if (!NT_SUCCESS(ctx.m_UsbObj->Init(device))) std::abort();
        ctx.m_UsbObj->m_Session = &ctx.m_Session;
        ctx.m_UsbObj->m_SessionLock = &ctx.m_SessionLock;
        ctx.m_WdfDevice = device;
        zvp_wdf_device_set_context(device, &ctx);
    }
    ~bench_device() {
        ctx.m_UsbObj->DeInit();
        ctx.m_UsbObj.reset();
        zvp_wdf_device_delete(device);
    }
};

void BM_HandshakeCryptoBaseline(benchmark::State& state) {
    uint8_t host_pk[65], mcu_pk[65], secret[32];
    zv_session_keys keys;
    for (auto _ : state) {
        zv_crypto_ecdh_key* host = nullptr;
        zv_crypto_ecdh_key* mcu = nullptr;
        if (!NT_SUCCESS(zv_crypto_EcdhGenerate(&host, host_pk)) || !NT_SUCCESS(zv_crypto_EcdhGenerate(&mcu, mcu_pk)))
            std::abort();
        zv_crypto_ecdh_key_holder h(host), m(mcu);
        if (!NT_SUCCESS(zv_crypto_EcdhSecret(m.get(), host_pk, 65, secret)) ||
            !NT_SUCCESS(zv_crypto_EcdhSecret(h.get(), mcu_pk, 65, secret)) ||
            !NT_SUCCESS(zv_crypto_DeriveSessionKeys(secret, 32, host_pk, mcu_pk, &keys)))
            std::abort();
        benchmark::DoNotOptimize(keys);
    }
}
BENCHMARK(BM_HandshakeCryptoBaseline)->Unit(benchmark::kMicrosecond);

// The host's side of one handshake's cryptography, call for call as the
// transport makes it: its key pair, the check of the MCU's key, the agreement
// and the six keys; then key confirmation: kc_driver, IV, CTR and tag of its
// packet, and tag, IV, CTR and kc_mcu of the MCU's. The MCU's key is made once
// outside the loop (it is the reader's work, not the host's).
void BM_HandshakeHostCrypto(benchmark::State& state) {
    uint8_t mcu_pk[65];
    zv_crypto_ecdh_key* mcu = nullptr;
    if (!NT_SUCCESS(zv_crypto_EcdhGenerate(&mcu, mcu_pk))) std::abort();
    zv_crypto_ecdh_key_holder m(mcu);
    uint8_t host_pk[65], secret[32], message[9 + 130] = {}, kc[16], iv[16], body[17] = {}, packet[41] = {};
    zv_session_keys keys;
    for (auto _ : state) {
        zv_crypto_ecdh_key* host = nullptr;
        zv_crypto_ecdh_peer* peer = nullptr;
        bool ok = NT_SUCCESS(zv_crypto_EcdhGenerate(&host, host_pk));
        zv_crypto_ecdh_key_holder h(host);
        ok = ok && NT_SUCCESS(zv_crypto_EcdhImportPeer(mcu_pk, 65, &peer));
        zv_crypto_ecdh_peer_holder p(peer);
        ok = ok && NT_SUCCESS(zv_crypto_EcdhSecretWithPeer(host, peer, secret)) &&
             NT_SUCCESS(zv_crypto_DeriveSessionKeys(secret, 32, host_pk, mcu_pk, &keys));
        for (int dir = 0; ok && dir < 2; ++dir) {
            const uint8_t* mac = dir == 0 ? keys.mac_d2m : keys.mac_m2d;
            ok = NT_SUCCESS(zv_crypto_HmacTag16(mac, message, sizeof message, kc)) &&
                 NT_SUCCESS(zv_crypto_DeriveIv(dir == 0 ? keys.iv_d2m : keys.iv_m2d, 0, iv)) &&
                 NT_SUCCESS(zv_crypto_AesCtr(dir == 0 ? keys.aes_d2m : keys.aes_m2d, iv, body, 17, packet + 7)) &&
                 NT_SUCCESS(zv_crypto_HmacTag16(mac, packet, 24, packet + 24));
        }
        if (!ok) std::abort();
        benchmark::DoNotOptimize(packet);
    }
}
BENCHMARK(BM_HandshakeHostCrypto)->Unit(benchmark::kMicrosecond);

void BM_FullHandshake(benchmark::State& state) {
    bench_device d;
    zv_log_set_capture_for_testing(nullptr);
    for (auto _ : state) {
        // A new generation every time, so the inline negotiation runs in each.
        if (!NT_SUCCESS(zv_TransportKeyExchange(&d.ctx, nullptr, nullptr)) ||
            !NT_SUCCESS(zv_TransportKeyConfirm(&d.ctx)))
            std::abort();
        d.reader.clear_transfers();
    }
    if (d.ctx.m_InlineErrorMode.load() != ZV_INLINE_ENABLED) std::abort();
}
BENCHMARK(BM_FullHandshake)->Unit(benchmark::kMicrosecond);

}  // namespace
