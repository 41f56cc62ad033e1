// Fuzzes the read side of ProtocolTransact under a live session: the write
// goes out encrypted, the answer comes from the input, and the response
// contract, the gate and the commit rule judge it. Also drives the USB
// diagnostic commands, which read the event ring in chunks and the USB status
// through transactions.
//
// Input: flags byte, then transfers [length BE (2)] [bytes] (capped at 1100).
// Flags: bits 0-2 the operation (0-4 ProtocolTransact with the contract of
// kContracts, 5 the event ring, 6 the USB status, 7 the ring clear), bit 3
// seal mode (each transfer is [seq step] [fragment plaintext], sealed by the
// harness), bit 4 an expected content (the contract's first byte values).
//
// Oracles: a committed transaction returns a length inside its contract and
// its capacity, the expected content when one is set, leaves the gate open,
// and rests on a packet whose tag the harness made; a failed one leaves the
// caller's buffer untouched. A read event ring is complete (count = total,
// at most 128 events, SeqNums consecutive); a read USB status is version 1.
#include <cstring>

#include "fuzz_device.h"
#include "fuzz_seal.h"
#include "zv_cmd_func.h"

namespace {

struct contract_case {
    uint32_t min_in, max_in;
    uint16_t capacity;
    bool validator;  // accepts answers whose first byte is even
};
constexpr contract_case kContracts[] = {
    {0, 0, 0, false}, {1, 1, 1, false}, {2, 64, 32, false}, {0, 32768, 32768, true}, {3, 1539, 1539, true},
};

bool first_byte_even(const uint8_t* r, uint32_t n, void*) { return n == 0 || (r[0] & 1) == 0; }

struct harness {
    zv_fuzz_device dev;
    uint8_t keys[6][32];
    zv_fuzz_sealer* sealer;
    std::vector<uint8_t> response = std::vector<uint8_t>(32768);

    harness() {
        zv_fuzz_fixed_keys(keys);
        sealer = new zv_fuzz_sealer(keys);
    }
};

harness* g_h = nullptr;

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

void transact(harness& h, const contract_case& c, bool with_expected, const std::vector<uint32_t>& real) {
    const uint8_t expected[2] = {0x04, 0x00};
    const uint16_t expected_len = with_expected ? static_cast<uint16_t>(std::min<uint32_t>(c.max_in, 2)) : 0;
    const zv_xact_contract_t contract{c.min_in, c.max_in, c.validator ? first_byte_even : nullptr, nullptr};
    const uint8_t payload[] = {0x04, 0x00};
    std::memset(h.response.data(), 0, h.response.size());
    uint16_t out = 0;
    const NTSTATUS st =
        h.dev.usb()->ProtocolTransact(0x42, payload, sizeof payload, h.response.data(), c.capacity, &contract, &out,
                                      expected_len ? expected : nullptr, expected_len, 2);
    if (!NT_SUCCESS(st)) {
        if (!all_zero(h.response.data(), c.capacity)) std::abort();
        return;
    }
    if (out < c.min_in || out > c.max_in || out > c.capacity) std::abort();
    if (expected_len && (out != expected_len || std::memcmp(h.response.data(), expected, out) != 0)) std::abort();
    if (h.dev.ctx.m_XactUncertainReason.load() != ZV_XACT_REASON_NONE) std::abort();
    bool sealed = false;
    for (uint32_t s : real) sealed |= s == h.dev.ctx.m_Session.rx_seq;
    if (!sealed) std::abort();
}

void event_ring(harness& h) {
    zv_usb_event_ring_t ring;
    if (!NT_SUCCESS(zv_GetUsbEventRing(h.dev.usb(), &ring))) return;
    if (ring.valid != 1 || ring.count != ring.total || ring.total > ZV_USB_EVENT_RING_MAX) std::abort();
    for (uint32_t i = 1; i < ring.count; ++i)
        if (ring.events[i].seq != static_cast<uint16_t>(ring.events[i - 1].seq + 1)) std::abort();
}

void usb_status(harness& h) {
    zv_usb_status_t s;
    if (NT_SUCCESS(zv_GetUsbStatus(h.dev.usb(), &s)) && s.version != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_h = new harness();  // lives for the process: the platform keeps pointers into it
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    harness& h = *g_h;
    h.dev.begin();
    h.dev.install(h.keys, ZV_SESSION_ACTIVE);
    {
        std::lock_guard<zv_session_lock_t> g(h.dev.ctx.m_SessionLock);
        h.dev.ctx.m_Session.tx_seq = 1;
    }
    const uint8_t op = data[0] & 7;
    const bool seal = data[0] & 8, with_expected = data[0] & 0x10;
    uint32_t seq = 0;
    std::vector<uint32_t> real;  // SeqNums of the packets queued with a valid tag
    zv_fuzz_transfers(data, size, 1, 1100, [&](const uint8_t* t, size_t n) {
        std::vector<uint8_t> bytes;
        if (seal && n >= 6 && n - 1 <= 1018) {
            seq += t[0] ? t[0] : 1;
            bytes = h.sealer->seal(seq, t + 1, n - 1);
        } else {
            bytes.assign(t, t + n);
        }
        uint32_t s = 0;
        if (h.sealer->authentic(bytes.data(), bytes.size(), &s)) real.push_back(s);
        h.dev.reader.queue_in(std::move(bytes));
    });
    if (op < 5)
        transact(h, kContracts[op], with_expected, real);
    else if (op == 5)
        event_ring(h);
    else if (op == 6)
        usb_status(h);
    else
        zv_ClearUsbEventRing(h.dev.usb());
    h.dev.end();
    return 0;
}
