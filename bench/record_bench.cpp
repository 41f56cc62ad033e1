// Record layer: seal and open of one record (plaintext 5, 256 and 1018
// bytes) through the real send path (ProtocolWriteData) and the real receive
// path (ProtocolReadData), against the raw primitives the record costs (IV
// derivation, AES-CTR, 16-byte tag) in the same run; and a 32768-byte answer
// reassembled from 33 fragments.
//
// The record benchmarks measure the host's work only: the far end of the
// link is a bare endpoint that takes OUT transfers whole and serves IN
// transfers from prepared packets, so no reader work (frame parsing, its
// wire check's HMAC, transfer records) is timed. BM_SendPathSealToReader
// keeps the virtual reader on the link, to show what the reader adds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "vr_crypto.h"
#include "vr_frame.h"
#include "vr_reader.h"
#include "zv_crypto.h"
#include "zv_device_context.h"
#include "zv_device_testing.h"
#include "zv_session_ops.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"
#include "zv_xact_gate.h"
#include "zvp_testing.h"
#include "zvp_usb.h"

namespace {

constexpr uint8_t kCmd = 0x41;

// The far end with no reader behind it. It describes the reader's pipes,
// takes every OUT transfer whole, and answers IN transfers from a list of
// prepared packets (nothing left: a time-out at once). No copies or records
// are kept, so the timed region holds the host's work alone.
class bare_link final : public zvp_usb_function {
public:
    explicit bare_link(zvp_usb_description d) : description_(std::move(d)) {}
    zvp_usb_description describe() override { return description_; }
    NTSTATUS bulk_out(uint8_t, const uint8_t*, uint32_t len, uint32_t, uint32_t* moved) override {
        *moved = len;
        return STATUS_SUCCESS;
    }
    NTSTATUS bulk_in(uint8_t, uint8_t* data, uint32_t capacity, uint32_t, uint32_t* moved) override {
        *moved = 0;
        if (next_ == in_.size()) return STATUS_IO_TIMEOUT;
        const std::vector<uint8_t>& p = *in_[next_++];
        *moved = static_cast<uint32_t>(std::min<size_t>(capacity, p.size()));
        std::memcpy(data, p.data(), *moved);
        return STATUS_SUCCESS;
    }
    NTSTATUS abort_pipe(uint8_t) override { return STATUS_SUCCESS; }
    NTSTATUS reset_pipe(uint8_t) override { return STATUS_SUCCESS; }
    NTSTATUS reset_port() override { return STATUS_SUCCESS; }
    NTSTATUS io_target(uint8_t, bool) override { return STATUS_SUCCESS; }

    // The packets the next IN transfers deliver, in order (kept by the caller).
    void serve(std::vector<const std::vector<uint8_t>*> packets) {
        in_ = std::move(packets);
        next_ = 0;
    }

private:
    zvp_usb_description description_;
    std::vector<const std::vector<uint8_t>*> in_;
    size_t next_ = 0;
};

enum class far_end : uint8_t { bare, reader };

struct bench_session {
    zvp_test_environment env{zvp_test_environment::options::auto_advancing()};
    vr_reader reader;
    bare_link link{reader.describe()};
    zvp_wdf_device* device = nullptr;
    DEVICE_CONTEXT ctx;
    vr_session_keys keys{};

    explicit bench_session(far_end end = far_end::bare) {
        uint8_t* k = reinterpret_cast<uint8_t*>(&keys);
        for (size_t i = 0; i < sizeof keys; ++i) k[i] = static_cast<uint8_t>(i * 7 + 3);
        env.clock().advance_ms(10000);
        device = zvp_wdf_device_create_for_usb(end == far_end::bare ? static_cast<zvp_usb_function*>(&link)
                                                                    : static_cast<zvp_usb_function*>(&reader));
        if (zv_wire_device_for_testing(ctx, device) != STATUS_SUCCESS) std::abort();
        zv_TransportNoteD0Entry(&ctx);
        zv_session_keys dk;
        std::memcpy(&dk, &keys, sizeof dk);
        uint8_t pk[65] = {0x04};
        zv_SessionInstall(&ctx.m_Session, &dk, pk, pk);
        zv_SessionSetState(&ctx.m_Session, ZV_SESSION_ACTIVE);
        ctx.m_Session.tx_seq = 1;
        reader.set_packet_handler([](const uint8_t*, size_t) { return std::vector<std::vector<uint8_t>>{}; });
    }
    ~bench_session() {
        ctx.m_UsbObj->DeInit();
        zvp_wdf_device_set_context(device, nullptr);
        zvp_wdf_device_delete(device);
    }
    ZV_USB_OBJ& usb() { return *ctx.m_UsbObj; }

    std::vector<uint8_t> seal(uint32_t seq, uint8_t more, uint8_t idx, uint8_t total, size_t chunk) const {
        std::vector<uint8_t> plain{more, 0, idx, total, 0x04};
        plain.resize(5 + chunk, 0x5A);
        const size_t p = plain.size();
        std::vector<uint8_t> out(p + 24);
        out[0] = 0x03;
        out[1] = static_cast<uint8_t>((p + 21) >> 8);
        out[2] = static_cast<uint8_t>(p + 21);
        for (int i = 0; i < 4; ++i) out[3 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
        uint8_t iv[VR_IV_LEN];
        vr_crypto_iv(keys.iv_m2d, seq, iv);
        vr_crypto_ctr(keys.aes_m2d, iv, plain.data(), p, out.data() + 7);
        vr_crypto_tag(keys.mac_m2d, out.data(), p + 7, out.data() + 7 + p);
        out[p + 23] = vr_bcc(out.data(), p + 23);
        return out;
    }
};

// Baselines: what one record costs in primitives, with no framing, locking
// or transfer. Seal: IV, CTR, tag. Open: tag, constant-time compare, IV, CTR.
void BM_RawPrimitivesSeal(benchmark::State& state) {
    const size_t p = static_cast<size_t>(state.range(0));
    uint8_t key[32] = {1}, mac[32] = {2}, ivk[32] = {3}, iv[16];
    std::vector<uint8_t> plain(p, 0x5A), packet(p + 24);
    uint32_t seq = 1;
    for (auto _ : state) {
        zv_crypto_DeriveIv(ivk, seq++, iv);
        zv_crypto_AesCtr(key, iv, plain.data(), p, packet.data() + 7);
        zv_crypto_HmacTag16(mac, packet.data(), p + 7, packet.data() + 7 + p);
        benchmark::DoNotOptimize(packet.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p));
}
BENCHMARK(BM_RawPrimitivesSeal)->Arg(5)->Arg(256)->Arg(1018);

void BM_RawPrimitivesOpen(benchmark::State& state) {
    const size_t p = static_cast<size_t>(state.range(0));
    uint8_t key[32] = {1}, mac[32] = {2}, ivk[32] = {3}, iv[16], tag[16];
    std::vector<uint8_t> packet(p + 24, 0x33), back(p);
    for (auto _ : state) {
        zv_crypto_HmacTag16(mac, packet.data(), p + 7, tag);
        benchmark::DoNotOptimize(zv_crypto_TagEqual(tag, packet.data() + 7 + p));
        zv_crypto_DeriveIv(ivk, 1, iv);
        zv_crypto_AesCtr(key, iv, packet.data() + 7, p, back.data());
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p));
}
BENCHMARK(BM_RawPrimitivesOpen)->Arg(5)->Arg(256)->Arg(1018);

// One record sealed by ProtocolWriteData and written to the link.
void BM_SendPathSeal(benchmark::State& state) {
    bench_session s;
    const std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)) - 5, 0x5A);
    for (auto _ : state) {
        if (!NT_SUCCESS(s.usb().ProtocolWriteData(kCmd, payload.data(), static_cast<uint16_t>(payload.size()))))
            state.SkipWithError("send failed");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SendPathSeal)->Arg(5)->Arg(256)->Arg(1018);

// The same with the virtual reader on the link: the host's work plus the
// reader's (frame parsing, the wire check, the transfer record).
void BM_SendPathSealToReader(benchmark::State& state) {
    bench_session s(far_end::reader);
    const std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)) - 5, 0x5A);
    for (auto _ : state) {
        if (!NT_SUCCESS(s.usb().ProtocolWriteData(kCmd, payload.data(), static_cast<uint16_t>(payload.size()))))
            state.SkipWithError("send failed");
        s.reader.clear_transfers();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SendPathSealToReader)->Arg(5)->Arg(256)->Arg(1018);

// One record read, checked and decrypted by ProtocolReadData. The same
// packet (SeqNum 1) is offered each time with rx SeqNum set back to 0.
void BM_ReceivePathOpen(benchmark::State& state) {
    bench_session s;
    const std::vector<uint8_t> packet = s.seal(1, 0, 0, 1, static_cast<size_t>(state.range(0)) - 5);
    std::vector<uint8_t> out(1024);
    uint16_t n = 0;
    for (auto _ : state) {
        s.ctx.m_Session.rx_seq = 0;
        s.link.serve({&packet});
        if (!NT_SUCCESS(s.usb().ProtocolReadData(out.data(), 1024, &n, 2))) state.SkipWithError("receive failed");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReceivePathOpen)->Arg(5)->Arg(256)->Arg(1018);

// A 32768-byte answer: 32 full fragments and one of 352 bytes.
void BM_Reassemble32K(benchmark::State& state) {
    bench_session s;
    std::vector<std::vector<uint8_t>> packets;
    for (uint8_t i = 0; i < 33; ++i) packets.push_back(s.seal(i + 1u, i < 32, i, 33, i < 32 ? 1013 : 352));
    std::vector<const std::vector<uint8_t>*> order;
    for (const auto& p : packets) order.push_back(&p);
    std::vector<uint8_t> out(32768);
    uint16_t n = 0;
    for (auto _ : state) {
        s.ctx.m_Session.rx_seq = 0;
        s.link.serve(order);
        if (s.usb().ProtocolReadData(out.data(), 32768, &n, 2) != STATUS_SUCCESS || n != 32768)
            state.SkipWithError("reassembly failed");
    }
    state.SetBytesProcessed(state.iterations() * 32768);
}
BENCHMARK(BM_Reassemble32K);

}  // namespace
