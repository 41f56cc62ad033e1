// Cost of the session cryptography per record: one IV derivation, one CTR
// pass and one tag, each creating its library objects afresh as the transport
// does, against the same three operations on cached contexts measured in the
// same run, and against the time the record's packet takes on a USB 2.0
// full-speed bus. Also one whole key agreement and key derivation.
//
// Counters: wire_us is the packet's time on the bus at the raw 12 Mbit/s
// signalling rate (p + 24 bytes: header, ciphertext, tag, BCC), with no token,
// handshake, bit-stuffing or 64-byte packet overhead, so the real bus time is
// longer and the ratio below is an upper bound. host_pct_of_wire is the
// measured CPU time per record as a percentage of wire_us (the library prints
// an inverted rate with an "s" suffix; the number is the percentage).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <vector>

#include "zv_crypto.h"

namespace {

constexpr size_t kHeader = 7;    // Head, Len, SeqNum
constexpr size_t kTrailer = 17;  // tag, BCC
constexpr double kBusBitsPerSecond = 12e6;

struct record_keys {
    uint8_t aes[32], mac[32], iv[32];
    record_keys() {
        for (int i = 0; i < 32; ++i) {
            aes[i] = static_cast<uint8_t>(i);
            mac[i] = static_cast<uint8_t>(0x40 + i);
            iv[i] = static_cast<uint8_t>(0x80 + i);
        }
    }
};

void set_wire_counters(benchmark::State& state, size_t plain) {
    const double wire_s = static_cast<double>((plain + kHeader + kTrailer) * 8) / kBusBitsPerSecond;
    state.counters["wire_us"] = wire_s * 1e6;
    // Rate of (wire_s / 100) per iteration, inverted: CPU seconds per record / wire seconds * 100.
    state.counters["host_pct_of_wire"] =
        benchmark::Counter(wire_s / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain));
}

// The transport's way: fresh objects for every operation.
void BM_RecordFresh(benchmark::State& state) {
    const size_t p = static_cast<size_t>(state.range(0));
    record_keys k;
    std::vector<uint8_t> plain(p, 0x5A), packet(p + kHeader + kTrailer, 0);
    uint8_t iv[16];
    uint32_t seq = 1;
    for (auto _ : state) {
        packet[3] = static_cast<uint8_t>(seq >> 24);  // enough of a header to be tagged
        packet[6] = static_cast<uint8_t>(seq);
        if (zv_crypto_DeriveIv(k.iv, seq++, iv) != STATUS_SUCCESS ||
            zv_crypto_AesCtr(k.aes, iv, plain.data(), p, packet.data() + kHeader) != STATUS_SUCCESS ||
            zv_crypto_HmacTag16(k.mac, packet.data(), kHeader + p, packet.data() + kHeader + p) != STATUS_SUCCESS)
            state.SkipWithError("crypto failed");
        benchmark::DoNotOptimize(packet.data());
    }
    set_wire_counters(state, p);
}
BENCHMARK(BM_RecordFresh)->Arg(5)->Arg(256)->Arg(1018);

// Baseline: the same three operations straight on the library with contexts
// keyed once outside the loop (CTR here is the library's own 128-bit counter;
// its cost is the same as the transport's 32-bit one).
void BM_RecordCachedBaseline(benchmark::State& state) {
    const size_t p = static_cast<size_t>(state.range(0));
    record_keys k;
    std::vector<uint8_t> plain(p, 0x5A), packet(p + kHeader + kTrailer, 0);
    EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* ctr = EVP_CIPHER_CTX_new();
    EVP_CIPHER* ecb_c = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
    EVP_CIPHER* ctr_c = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* hmac = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                           OSSL_PARAM_construct_end()};
    EVP_EncryptInit_ex2(ecb, ecb_c, k.iv, nullptr, nullptr);
    EVP_CIPHER_CTX_set_padding(ecb, 0);
    EVP_EncryptInit_ex2(ctr, ctr_c, k.aes, nullptr, nullptr);
    EVP_MAC_init(hmac, k.mac, sizeof k.mac, params);
    uint8_t block[16] = {}, iv[16], full[32];
    uint32_t seq = 1;
    for (auto _ : state) {
        int n = 0;
        size_t outl = 0;
        block[3] = static_cast<uint8_t>(seq++);
        packet[6] = block[3];
        bool ok = EVP_EncryptUpdate(ecb, iv, &n, block, 16) == 1 &&
                  EVP_EncryptInit_ex2(ctr, nullptr, nullptr, iv, nullptr) == 1 &&
                  EVP_EncryptUpdate(ctr, packet.data() + kHeader, &n, plain.data(), static_cast<int>(p)) == 1 &&
                  EVP_MAC_init(hmac, nullptr, 0, nullptr) == 1 &&  // same key, fresh message
                  EVP_MAC_update(hmac, packet.data(), kHeader + p) == 1 &&
                  EVP_MAC_final(hmac, full, &outl, sizeof full) == 1;
        if (!ok) state.SkipWithError("library call failed");
        std::memcpy(packet.data() + kHeader + p, full, 16);
        benchmark::DoNotOptimize(packet.data());
    }
    EVP_MAC_CTX_free(hmac);
    EVP_MAC_free(mac);
    EVP_CIPHER_free(ecb_c);
    EVP_CIPHER_free(ctr_c);
    EVP_CIPHER_CTX_free(ecb);
    EVP_CIPHER_CTX_free(ctr);
    set_wire_counters(state, p);
}
BENCHMARK(BM_RecordCachedBaseline)->Arg(5)->Arg(256)->Arg(1018);

// The host's whole key agreement: own key pair, the peer key's validation
// (once, as the transport does it), the raw secret and the six keys.
void BM_KeyAgreementAndDerivation(benchmark::State& state) {
    zv_crypto_ecdh_key* peer = nullptr;
    uint8_t peer_pub[65];
    if (zv_crypto_EcdhGenerate(&peer, peer_pub) != STATUS_SUCCESS) {
        state.SkipWithError("peer key");
        return;
    }
    zv_crypto_ecdh_key_holder peer_holder(peer);
    for (auto _ : state) {
        zv_crypto_ecdh_key* own = nullptr;
        uint8_t pub[65], secret[32];
        zv_session_keys keys;
        bool ok = zv_crypto_EcdhGenerate(&own, pub) == STATUS_SUCCESS;
        zv_crypto_ecdh_key_holder own_holder(own);
        zv_crypto_ecdh_peer* checked = nullptr;
        ok = ok && zv_crypto_EcdhImportPeer(peer_pub, 65, &checked) == STATUS_SUCCESS;
        zv_crypto_ecdh_peer_holder checked_holder(checked);
        ok = ok && zv_crypto_EcdhSecretWithPeer(own, checked, secret) == STATUS_SUCCESS &&
             zv_crypto_DeriveSessionKeys(secret, 32, pub, peer_pub, &keys) == STATUS_SUCCESS;
        if (!ok) state.SkipWithError("key agreement failed");
        benchmark::DoNotOptimize(&keys);
    }
}
BENCHMARK(BM_KeyAgreementAndDerivation)->Unit(benchmark::kMicrosecond);

}  // namespace
