// Fuzzes the encrypted receive path from the reader's side: the input becomes
// the IN transfers of one ACTIVE session under fixed keys, read through
// ProtocolReadData (ReadAndDecryptFragment and reassembly).
//
// Input: flags byte, then transfers as [length BE (2)] [bytes], lengths
// capped at 1100. Flags: bit 0 transaction read, bit 1 detail flag, bits 2-3
// capacity (32768, 40, 0, 1018), bit 4 seal mode. In seal mode each
// transfer is [seq step] [fragment plaintext]: the harness seals the
// plaintext under the MCU's keys with SeqNum = last + step (step 0 means 1),
// so the fuzzer reaches the checks behind the tag (FragHdr, reassembly,
// status and detail handling) that it could never forge.
//
// Invariants: the session is ACTIVE or TEARDOWN, the reassembly area is
// empty after every read, rx SeqNum never goes back, and a non-transaction
// read into a buffer never reports more than its capacity (without a buffer
// it reports the answer's length).
//
// ZV_RECV_FUZZ_WRITE_SEEDS=<dir> writes the seed corpus and exits.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vr_crypto.h"
#include "vr_frame.h"
#include "vr_reader.h"
#include "zv_device_context.h"
#include "zv_device_testing.h"
#include "zv_log.h"
#include "zv_retry.h"
#include "zv_session_ops.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"
#include "zv_xact_gate.h"
#include "zvp_testing.h"

namespace {

struct harness {
    zvp_test_environment env;
    vr_reader reader;
    zvp_wdf_device* device = nullptr;
    DEVICE_CONTEXT ctx;
    vr_session_keys keys{};

    harness() {
        uint8_t* k = reinterpret_cast<uint8_t*>(&keys);
        for (size_t i = 0; i < sizeof keys; ++i) k[i] = static_cast<uint8_t>(i * 7 + 3);
        env.clock().advance_ms(10000);
        device = zvp_wdf_device_create_for_usb(&reader);
        if (zv_wire_device_for_testing(ctx, device) != STATUS_SUCCESS) std::abort();
        zv_TransportNoteD0Entry(&ctx);
    }

    void activate() {
        zv_session_keys k;
        std::memcpy(&k, &keys, sizeof k);
        uint8_t pk[65] = {0x04};
        std::lock_guard<zv_session_lock_t> g(ctx.m_SessionLock);
        zv_SessionInstall(&ctx.m_Session, &k, pk, pk);
        zv_SessionSetState(&ctx.m_Session, ZV_SESSION_ACTIVE);
        ctx.m_Session.tx_seq = 1;
    }

    std::vector<uint8_t> seal(uint32_t seq, const uint8_t* plain, size_t p) const {
        std::vector<uint8_t> out(p + 24);
        out[0] = 0x03;
        out[1] = static_cast<uint8_t>((p + 21) >> 8);
        out[2] = static_cast<uint8_t>(p + 21);
        for (int i = 0; i < 4; ++i) out[3 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
        uint8_t iv[VR_IV_LEN];
        if (!vr_crypto_iv(keys.iv_m2d, seq, iv) || !vr_crypto_ctr(keys.aes_m2d, iv, plain, p, out.data() + 7) ||
            !vr_crypto_tag(keys.mac_m2d, out.data(), p + 7, out.data() + 7 + p))
            std::abort();
        out[p + 23] = vr_bcc(out.data(), p + 23);
        return out;
    }
};

harness* g_h = nullptr;

void append_transfer(std::vector<uint8_t>* input, const std::vector<uint8_t>& t) {
    input->push_back(static_cast<uint8_t>(t.size() >> 8));
    input->push_back(static_cast<uint8_t>(t.size()));
    input->insert(input->end(), t.begin(), t.end());
}

std::vector<uint8_t> fragment(uint8_t step, uint8_t more, uint8_t msg, uint8_t idx, uint8_t total, uint8_t st,
                              size_t chunk) {
    std::vector<uint8_t> f{step, more, msg, idx, total, st};
    for (size_t i = 0; i < chunk; ++i) f.push_back(static_cast<uint8_t>(i));
    return f;
}

void write_seeds(const char* dir) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
    auto sealed_seed = [&](const char* name, uint8_t flags, const std::vector<std::vector<uint8_t>>& frags,
                           bool seal_here) {
        std::vector<uint8_t> in{flags};
        uint32_t seq = 0;
        for (const auto& f : frags) {
            if (seal_here) {
                seq += f[0] ? f[0] : 1;
                append_transfer(&in, g_h->seal(seq, f.data() + 1, f.size() - 1));
            } else {
                append_transfer(&in, f);
            }
        }
        seeds.push_back({name, in});
    };
    // Packets sealed here (tag valid) and the same fragments in seal mode.
    sealed_seed("single_ok", 0x00, {fragment(0, 0, 0, 0, 1, 0x04, 3)}, true);
    sealed_seed(
        "three_fragments", 0x00,
        {fragment(0, 1, 2, 0, 3, 0x04, 1013), fragment(0, 1, 2, 1, 3, 0x04, 1013), fragment(0, 0, 2, 2, 3, 0x04, 10)},
        true);
    sealed_seed("seal_single_small_buffer", 0x14, {fragment(0, 0, 0, 0, 1, 0x04, 100)}, false);
    sealed_seed("seal_two_fragments_transaction", 0x11,
                {fragment(0, 1, 5, 0, 2, 0x04, 1013), fragment(0, 0, 5, 1, 2, 0x04, 20)}, false);
    auto err = fragment(0, 0, 0, 0, 1, 0x05, 0);
    const uint8_t trailer[] = {0xE1, 0x01, 0x41, 0x02, 0x05, 0x12, 0x34, 0x80, 0x09};
    err.insert(err.end(), trailer, trailer + sizeof trailer);
    sealed_seed("seal_error_with_detail", 0x12, {err}, false);
    sealed_seed("plaintext_frame", 0x00, {vr_build_response(0x04, {1, 2, 3})}, false);
    for (const auto& [name, bytes] : seeds) {
        const std::string path = std::string(dir) + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
        std::fclose(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_h = new harness();  // lives for the process: the platform keeps pointers into it
    if (const char* dir = std::getenv("ZV_RECV_FUZZ_WRITE_SEEDS")) {
        write_seeds(dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    harness& h = *g_h;
    zv_transport_shared_reset_for_testing();
    zv_retry_reset_for_testing();
    h.reader.clear_transfers();  // the reader's record would grow without bound
    h.activate();
    const uint8_t flags = data[0];
    const bool transaction = flags & 1, detail = flags & 2, seal = flags & 0x10;
    static const uint16_t kCaps[] = {32768, 40, 0, 1018};
    const uint16_t cap = kCaps[(flags >> 2) & 3];

    uint32_t seq = 0;
    for (size_t off = 1; off + 2 <= size;) {
        size_t n = std::min<size_t>(static_cast<size_t>(data[off]) << 8 | data[off + 1], 1100);
        off += 2;
        n = std::min(n, size - off);
        const uint8_t* t = data + off;
        off += n;
        if (seal && n >= 6 && n - 1 <= 1018) {
            seq += t[0] ? t[0] : 1;
            h.reader.queue_in(h.seal(seq, t + 1, n - 1));
        } else {
            h.reader.queue_in(std::vector<uint8_t>(t, t + n));
        }
    }
    static std::vector<uint8_t> buf(32768);
    uint32_t last_rx = 0;
    for (int reads = 0; h.reader.pending_in() && reads < 64; ++reads) {
        if (h.ctx.m_Session.state != ZV_SESSION_ACTIVE) break;
        uint16_t out = 0;
        zv_cmd_result_t rec;
        const NTSTATUS st = h.ctx.m_UsbObj->ProtocolReadDataInternal(cap ? buf.data() : nullptr, cap, &out, 1,
                                                                     transaction, &rec, detail);
        const zv_transport_session_t& s = h.ctx.m_Session;
        if (s.state != ZV_SESSION_ACTIVE && s.state != ZV_SESSION_TEARDOWN) std::abort();
        if (s.reassembly.length != 0 || s.reassembly.received != 0) std::abort();
        if (s.state == ZV_SESSION_ACTIVE && s.rx_seq < last_rx) std::abort();
        if (NT_SUCCESS(st) && !transaction && cap && out > cap) std::abort();
        last_rx = s.rx_seq;
        h.env.clock().advance_ms(600);  // out of any backoff, and one leak step
    }
    // Whatever a torn-down session left queued must not reach the next input.
    uint8_t sink[1100];
    while (h.reader.pending_in()) h.ctx.m_UsbObj->BulkReadInternal(sink, sizeof sink, 1, true, true);
    return 0;
}
