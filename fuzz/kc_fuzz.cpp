// Fuzzes the key confirmation packet: zv_TransportKeyConfirm from KC_PENDING
// under fixed keys reads the MCU's packet from the input, and once the
// session is ACTIVE the answer to the inline error negotiation after it.
//
// Input: flags byte. Bit 0 clear: the rest is transfers [length BE (2)]
// [bytes] (capped at 1100) queued as they are. Bit 0 set (seal mode): the
// harness builds the confirmation packet from [ST] and [kc_mcu (16)] (bit 1
// set: the right kc_mcu, computed here, and only [ST] is read), then the rest
// is transfers of [seq step] [fragment plaintext] sealed as record packets.
//
// Oracle: the session only becomes ACTIVE (and the call only succeeds) on a
// confirmation packet whose tag the harness made, with ST 04 and the right
// kc_mcu; a failure leaves the session torn down.
#include <cstring>

#include "fuzz_device.h"
#include "fuzz_seal.h"
#include "zv_handshake.h"

namespace {

struct harness {
    zv_fuzz_device dev;
    uint8_t keys[6][32];
    zv_fuzz_sealer* sealer;
    uint8_t kc_mcu[16];

    harness() {
        zv_fuzz_fixed_keys(keys);
        sealer = new zv_fuzz_sealer(keys);
        // kc_mcu = HMAC(MAC_KEY_M2D, "kc_mcu" || host key || MCU key), both keys
        // as fuzz_device installs them.
        uint8_t msg[6 + 2 * 65] = {'k', 'c', '_', 'm', 'c', 'u', 0x04};
        msg[6 + 65] = 0x04;
        sealer->tag(msg, sizeof msg, kc_mcu);
    }
};

harness* g_h = nullptr;

// The confirmation packet the driver read (the first IN transfer that moved)
// is one sealed under the keys with SeqNum 0, ST 04 and the right kc_mcu.
bool confirmed_by_harness(harness& h) {
    for (const auto& t : h.dev.reader.transfers()) {
        if (t.dir != vr_dir::in || !NT_SUCCESS(t.status)) continue;
        uint32_t seq = 1;
        if (t.bytes.size() < 41 || !h.sealer->authentic(t.bytes.data(), t.bytes.size(), &seq) || seq != 0 ||
            t.bytes[1] != 0 || t.bytes[2] != 0x26)
            return false;
        uint8_t body[17];
        h.sealer->ctr(0, t.bytes.data() + 7, sizeof body, body);
        return body[0] == 0x04 && std::memcmp(body + 1, h.kc_mcu, 16) == 0;
    }
    return false;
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
    h.dev.install(h.keys, ZV_SESSION_KC_PENDING);
    const bool seal = data[0] & 1, right_kc = data[0] & 2;
    size_t off = 1;
    if (seal) {
        const size_t need = right_kc ? 1 : 17;
        if (size < off + need) {
            h.dev.end();
            return 0;
        }
        uint8_t body[17];
        body[0] = data[off];
        std::memcpy(body + 1, right_kc ? h.kc_mcu : data + off + 1, 16);
        off += need;
        h.dev.reader.queue_in(h.sealer->seal(0, body, sizeof body));
    }
    uint32_t seq = 0;
    zv_fuzz_transfers(data, size, off, 1100, [&](const uint8_t* t, size_t n) {
        if (seal && n >= 6 && n - 1 <= 1018) {
            seq += t[0] ? t[0] : 1;
            h.dev.reader.queue_in(h.sealer->seal(seq, t + 1, n - 1));
        } else {
            h.dev.reader.queue_in(std::vector<uint8_t>(t, t + n));
        }
    });
    const NTSTATUS st = zv_TransportKeyConfirm(&h.dev.ctx);
    const uint32_t state = h.dev.ctx.m_Session.state;
    if ((NT_SUCCESS(st) || state == ZV_SESSION_ACTIVE) && !confirmed_by_harness(h)) std::abort();
    if (!NT_SUCCESS(st) && state != ZV_SESSION_TEARDOWN) std::abort();
    h.dev.end();
    return 0;
}
