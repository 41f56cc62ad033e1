// Baselines for the record benchmarks, linked into record_bench so that the
// ratios come from one run:
// - the record's primitives on contexts keyed once outside the loop (IV by
//   AES-256-ECB, the library's own AES-256-CTR, HMAC-SHA256 cut to 16 bytes);
// - a TLS 1.3 record of the same plaintext size over memory BIOs
//   (SSL_write alone, SSL_read alone, and the pair).
// Arguments are the record's plaintext sizes, as in the record benchmarks.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <vector>

#include "tls13_pair.h"

namespace {

// Packet buffers of p + 24 bytes hold this header, the p ciphertext bytes at offset 7 and the
// 16-byte tag after them.
constexpr size_t kHeader = 7;  // Head, Len, SeqNum

// AES-256-ECB for the IV, AES-256-CTR and HMAC-SHA256, each keyed once.
class cached_record_crypto {
public:
    // Fixed, distinct keys for the IV, the cipher and the MAC; each context is keyed here once so
    // the loops time only per-record work. The local key copies are wiped afterwards, as the
    // contexts keep what they need.
    cached_record_crypto() {
        uint8_t aes[32], mac[32], iv[32];
        for (int i = 0; i < 32; ++i) {
            aes[i] = static_cast<uint8_t>(i);
            mac[i] = static_cast<uint8_t>(0x40 + i);
            iv[i] = static_cast<uint8_t>(0x80 + i);
        }
        ecb_c_ = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
        ctr_c_ = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
        mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        ecb_ = EVP_CIPHER_CTX_new();
        ctr_ = EVP_CIPHER_CTX_new();
        hmac_ = EVP_MAC_CTX_new(mac_);
        // Selects SHA-256 as the HMAC digest.
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                               OSSL_PARAM_construct_end()};
        // The chain stops at the first failing call. Padding is off so each 16-byte ECB update
        // yields its block at once with no final call.
        ok_ = EVP_EncryptInit_ex2(ecb_, ecb_c_, iv, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ecb_, 0) == 1 &&
              EVP_EncryptInit_ex2(ctr_, ctr_c_, aes, nullptr, nullptr) == 1 &&
              EVP_MAC_init(hmac_, mac, sizeof mac, params) == 1;
        OPENSSL_cleanse(aes, sizeof aes);
        OPENSSL_cleanse(mac, sizeof mac);
        OPENSSL_cleanse(iv, sizeof iv);
    }
    // Contexts are freed before the fetched algorithms they were made from.
    ~cached_record_crypto() {
        EVP_MAC_CTX_free(hmac_);
        EVP_CIPHER_CTX_free(ctr_);
        EVP_CIPHER_CTX_free(ecb_);
        EVP_MAC_free(mac_);
        EVP_CIPHER_free(ctr_c_);
        EVP_CIPHER_free(ecb_c_);
    }
    // Copying is deleted because the object owns raw library pointers that the destructor frees; a
    // copy would free them twice.
    cached_record_crypto(const cached_record_crypto&) = delete;
    cached_record_crypto& operator=(const cached_record_crypto&) = delete;

    bool ok() const { return ok_; }
    // The sequence number goes big-endian into the first four bytes of a zero block, which is
    // encrypted under the IV key: seq 1 gives 00 00 00 01 followed by twelve zero bytes.
    bool iv(uint32_t seq, uint8_t out[16]) {
        uint8_t block[16] = {static_cast<uint8_t>(seq >> 24), static_cast<uint8_t>(seq >> 16),
                             static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
        int n = 0;
        return EVP_EncryptUpdate(ecb_, out, &n, block, 16) == 1;
    }
    // Re-initialising with no cipher and no key keeps the cached key and only loads the new IV,
    // restarting the counter for this record.
    bool ctr(const uint8_t iv[16], const uint8_t* in, size_t len, uint8_t* out) {
        int n = 0;
        return EVP_EncryptInit_ex2(ctr_, nullptr, nullptr, iv, nullptr) == 1 &&
               EVP_EncryptUpdate(ctr_, out, &n, in, static_cast<int>(len)) == 1;
    }
    // The full 32-byte HMAC is computed and its first 16 bytes are kept as the tag.
    bool tag(const uint8_t* data, size_t len, uint8_t out[16]) {
        uint8_t full[32];
        size_t outl = 0;
        const bool ok = EVP_MAC_init(hmac_, nullptr, 0, nullptr) == 1 &&  // same key, fresh message
                        EVP_MAC_update(hmac_, data, len) == 1 && EVP_MAC_final(hmac_, full, &outl, sizeof full) == 1;
        std::memcpy(out, full, 16);
        return ok;
    }

private:
    EVP_CIPHER* ecb_c_ = nullptr;
    EVP_CIPHER* ctr_c_ = nullptr;
    EVP_MAC* mac_ = nullptr;
    EVP_CIPHER_CTX* ecb_ = nullptr;
    EVP_CIPHER_CTX* ctr_ = nullptr;
    EVP_MAC_CTX* hmac_ = nullptr;
    bool ok_ = false;
};

// seq rises each iteration so every record gets a fresh IV. The header bytes stay zero; the tag
// covers header and ciphertext. For p = 256: ciphertext at 7..262, tag at 263..278.
void BM_CachedPrimitivesSeal(benchmark::State& state) {
    const size_t p = static_cast<size_t>(state.range(0));
    cached_record_crypto c;
    std::vector<uint8_t> plain(p, 0x5A), packet(p + 24);
    uint8_t iv[16];
    uint32_t seq = 1;
    for (auto _ : state) {
        if (!c.iv(seq++, iv) || !c.ctr(iv, plain.data(), p, packet.data() + kHeader) ||
            !c.tag(packet.data(), kHeader + p, packet.data() + kHeader + p))
            state.SkipWithError("library call failed");
        benchmark::DoNotOptimize(packet.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p));
}
// Arguments are plaintext sizes, the same as in the record benchmarks.
BENCHMARK(BM_CachedPrimitivesSeal)->Arg(5)->Arg(256)->Arg(1018);

// Open runs in the receive order: tag, constant-time compare, IV, decrypt. The packet is fixed
// filler and seq stays 1; the compare result is only kept from being optimised away, and
// decryption runs whatever it is.
void BM_CachedPrimitivesOpen(benchmark::State& state) {
    const size_t p = static_cast<size_t>(state.range(0));
    cached_record_crypto c;
    std::vector<uint8_t> packet(p + 24, 0x33), back(p);
    uint8_t iv[16], tag[16];
    for (auto _ : state) {
        if (!c.tag(packet.data(), kHeader + p, tag)) state.SkipWithError("library call failed");
        benchmark::DoNotOptimize(CRYPTO_memcmp(tag, packet.data() + kHeader + p, 16));
        if (!c.iv(1, iv) || !c.ctr(iv, packet.data() + kHeader, p, back.data()))
            state.SkipWithError("library call failed");
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p));
}
BENCHMARK(BM_CachedPrimitivesOpen)->Arg(5)->Arg(256)->Arg(1018);

void BM_Tls13Write(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    tls13_pair tls;
    std::vector<uint8_t> plain(static_cast<size_t>(n), 0x5A);
    for (auto _ : state) {
        if (!tls.write(plain.data(), n)) state.SkipWithError("SSL_write failed");
        tls.drop_wire();
    }
    state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_Tls13Write)->Arg(5)->Arg(256)->Arg(1018);

// Records are written in batches outside the timed region; only SSL_read is
// timed (the pause costs a little per batch, spread over 64 records).
void BM_Tls13Read(benchmark::State& state) {
    // queued counts records written but not yet read; it reaches zero after every 64 reads, so a
    // fresh batch is written every 64 iterations.
    constexpr int kBatch = 64;
    const int n = static_cast<int>(state.range(0));
    tls13_pair tls;
    std::vector<uint8_t> plain(static_cast<size_t>(n), 0x5A), back(static_cast<size_t>(n));
    int queued = 0;
    for (auto _ : state) {
        if (queued == 0) {
            state.PauseTiming();
            for (int i = 0; i < kBatch; ++i)
                if (!tls.write(plain.data(), n)) state.SkipWithError("SSL_write failed");
            queued = kBatch;
            state.ResumeTiming();
        }
        if (!tls.read(back.data(), n)) state.SkipWithError("SSL_read failed");
        --queued;
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_Tls13Read)->Arg(5)->Arg(256)->Arg(1018);

// Write and read are timed together; a failed write skips the read.
void BM_Tls13WriteRead(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    tls13_pair tls;
    std::vector<uint8_t> plain(static_cast<size_t>(n), 0x5A), back(static_cast<size_t>(n));
    for (auto _ : state) {
        if (!tls.write(plain.data(), n) || !tls.read(back.data(), n)) state.SkipWithError("TLS record failed");
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_Tls13WriteRead)->Arg(5)->Arg(256)->Arg(1018);

}  // namespace
