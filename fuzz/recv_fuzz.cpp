// Fuzzes the encrypted receive path from the reader's side: the input becomes
// the IN transfers of one ACTIVE session under fixed keys, and the virtual
// time between them, read through ProtocolReadData (ReadAndDecryptFragment and
// reassembly), so backoff, the leaky bucket and its teardown, the SeqNum
// threshold and the timeout and I/O error streaks are all within reach.
//
// Input: flags byte, then records [ctl] [length BE (2)] [bytes] (lengths capped
// at 1100). Flags: bit 0 transaction read, bit 1 detail flag, bits 2-3
// capacity (32768, 40, 0, 1018), bit 4 seal mode, bit 5 session starts just
// below the rekey threshold. ctl: bits 0-1 what the record does (0 queue the
// bytes, 1 queue them and read, 2 the next read times out, 3 the next read
// fails with an I/O error; 2 and 3 carry no length or bytes), bits 2-7 the
// virtual time to let pass first (w < 32: w ms; else (w - 31) * 250 ms).
// Whatever is still queued after the last record is read.
//
// In seal mode each transfer is [seq step] [fragment plaintext]: the harness
// seals the plaintext with SeqNum = last + step (step 0 means 1), so the
// fuzzer reaches the checks behind the tag that it could never forge.
//
// Oracles: the session is ACTIVE or TEARDOWN, the reassembly area is empty
// after every read, rx SeqNum never goes back, a non-transaction read into a
// buffer never reports more than its capacity, and a packet the harness did
// not seal is never accepted: a successful read, and every move of rx SeqNum,
// lands on the SeqNum of a packet whose tag the harness made.
//
// ZV_RECV_FUZZ_WRITE_SEEDS=<dir> writes the seed corpus and exits.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_device.h"
#include "fuzz_seal.h"
#include "vr_frame.h"

namespace {

constexpr uint32_t kNearThreshold = 0xFFFEFFF0u;

struct harness {
    zv_fuzz_device dev;
    uint8_t keys[6][32];
    zv_fuzz_sealer* sealer = nullptr;
    std::vector<uint8_t> buf = std::vector<uint8_t>(32768);

    harness() {
        zv_fuzz_fixed_keys(keys);
        sealer = new zv_fuzz_sealer(keys);
    }
};

harness* g_h = nullptr;

uint64_t wait_ms(uint8_t w) { return w < 32 ? w : (w - 31u) * 250u; }

struct run {
    harness& h;
    bool transaction, detail, seal;
    uint16_t cap;
    uint32_t seq;             // SeqNum of the last packet sealed here
    std::set<uint32_t> real;  // SeqNums of the packets with a valid tag queued so far
    int reads = 0;

    void queue(const uint8_t* t, size_t n) {
        std::vector<uint8_t> bytes;
        if (seal && n >= 6 && n - 1 <= 1018) {
            seq += t[0] ? t[0] : 1;
            bytes = h.sealer->seal(seq, t + 1, n - 1);
        } else {
            bytes.assign(t, t + n);
        }
        uint32_t s = 0;
        if (h.sealer->authentic(bytes.data(), bytes.size(), &s)) real.insert(s);
        h.dev.reader.queue_in(std::move(bytes));
    }

    void read() {
        zv_transport_session_t& s = h.dev.ctx.m_Session;
        if (s.state != ZV_SESSION_ACTIVE || ++reads > 64) return;
        const uint32_t before = s.rx_seq;
        uint16_t out = 0;
        zv_cmd_result_t rec;
        const NTSTATUS st = h.dev.usb()->ProtocolReadDataInternal(cap ? h.buf.data() : nullptr, cap, &out, 1,
                                                                  transaction, &rec, detail);
        if (s.state != ZV_SESSION_ACTIVE && s.state != ZV_SESSION_TEARDOWN) std::abort();
        if (s.reassembly.length != 0 || s.reassembly.received != 0) std::abort();
        if (NT_SUCCESS(st) && !transaction && cap && out > cap) std::abort();
        if (s.state == ZV_SESSION_ACTIVE) {
            if (s.rx_seq < before) std::abort();
            if (s.rx_seq != before && !real.count(s.rx_seq)) std::abort();
        }
        if (NT_SUCCESS(st) && (s.rx_seq == before || !real.count(s.rx_seq))) std::abort();
    }
};

void append_transfer(std::vector<uint8_t>* input, uint8_t ctl, const std::vector<uint8_t>& t) {
    input->push_back(ctl);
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
    auto seed = [&](const char* name, uint8_t flags, const std::vector<std::vector<uint8_t>>& frags, bool seal_here,
                    uint8_t ctl = 0) {
        std::vector<uint8_t> in{flags};
        uint32_t seq = flags & 0x20 ? kNearThreshold : 0;
        for (const auto& f : frags) {
            if (seal_here) {
                seq += f[0] ? f[0] : 1;
                append_transfer(&in, ctl, g_h->sealer->seal(seq, f.data() + 1, f.size() - 1));
            } else {
                append_transfer(&in, ctl, f);
            }
        }
        seeds.push_back({name, in});
    };
    // Packets sealed here (tag valid) and the same fragments in seal mode.
    seed("single_ok", 0x00, {fragment(0, 0, 0, 0, 1, 0x04, 3)}, true);
    seed("three_fragments", 0x00,
         {fragment(0, 1, 2, 0, 3, 0x04, 1013), fragment(0, 1, 2, 1, 3, 0x04, 1013), fragment(0, 0, 2, 2, 3, 0x04, 10)},
         true);
    seed("seal_single_small_buffer", 0x14, {fragment(0, 0, 0, 0, 1, 0x04, 100)}, false);
    seed("seal_two_fragments_transaction", 0x11,
         {fragment(0, 1, 5, 0, 2, 0x04, 1013), fragment(0, 0, 5, 1, 2, 0x04, 20)}, false);
    auto err = fragment(0, 0, 0, 0, 1, 0x05, 0);
    const uint8_t trailer[] = {0xE1, 0x01, 0x41, 0x02, 0x05, 0x12, 0x34, 0x80, 0x09};
    err.insert(err.end(), trailer, trailer + sizeof trailer);
    seed("seal_error_with_detail", 0x12, {err}, false);
    seed("plaintext_frame", 0x00, {vr_build_response(0x04, {1, 2, 3})}, false);
    // Reads one at a time with time between them: backoff and bucket leaks.
    seed("seal_reads_spaced", 0x10,
         {fragment(1, 0, 0, 0, 1, 0x04, 4), fragment(3, 0, 0, 0, 1, 0x04, 4), fragment(1, 0, 0, 0, 1, 0x04, 4)}, false,
         0x01 | 40 << 2);
    seed("seal_near_threshold", 0x30, {fragment(0, 0, 0, 0, 1, 0x04, 2), fragment(0x20, 0, 0, 0, 1, 0x04, 2)}, false,
         0x01);
    std::vector<uint8_t> streak{0x10, 0x02, 0x02, 0x02, 0x03, 0x03, 0x03};
    seeds.push_back({"timeout_and_error_streaks", streak});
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
    h.dev.begin();
    h.dev.install(h.keys, ZV_SESSION_ACTIVE);
    const uint8_t flags = data[0];
    static const uint16_t kCaps[] = {32768, 40, 0, 1018};
    run r{h, (flags & 1) != 0, (flags & 2) != 0, (flags & 0x10) != 0, kCaps[(flags >> 2) & 3], 0, {}};
    {
        std::lock_guard<zv_session_lock_t> g(h.dev.ctx.m_SessionLock);
        h.dev.ctx.m_Session.tx_seq = 1;
        if (flags & 0x20) h.dev.ctx.m_Session.rx_seq = r.seq = kNearThreshold;
    }
    for (size_t off = 1; off < size;) {
        const uint8_t ctl = data[off++];
        h.dev.env.clock().advance_ms(wait_ms(ctl >> 2));
        const uint8_t op = ctl & 3;
        if (op == 2) {
            ++h.dev.reader.faults().timeout_in;
            continue;
        }
        if (op == 3) {
            ++h.dev.reader.faults().fail_in;
            continue;
        }
        if (off + 2 > size) break;
        size_t n = std::min<size_t>(static_cast<size_t>(data[off]) << 8 | data[off + 1], 1100);
        off += 2;
        n = std::min(n, size - off);
        r.queue(data + off, n);
        off += n;
        if (op == 1) r.read();
    }
    while (h.dev.reader.pending_in() || h.dev.reader.faults().timeout_in || h.dev.reader.faults().fail_in) {
        if (h.dev.ctx.m_Session.state != ZV_SESSION_ACTIVE || r.reads >= 64) break;
        r.read();
    }
    h.dev.end();
    return 0;
}
