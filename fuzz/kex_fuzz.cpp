// Fuzzes the key exchange answer: zv_TransportKeyExchange sends the host's
// key and reads the MCU's answer from the input.
//
// Input: flags byte, then either (bit 0 clear) transfers [length BE (2)]
// [bytes] (capped at 1100) queued as they are, or (bit 0 set) the answer's
// data, which the harness frames as a success response (02 | Len | 04 | data
// | BCC), so curve validation is reached without the framing to guess.
//
// Oracles: success leaves KC_PENDING with the MCU key that a success frame
// of exactly 65 data bytes carried; failure leaves the session torn down with
// its keys and both public keys wiped.
#include <cstring>

#include "fuzz_device.h"
#include "vr_frame.h"
#include "zv_handshake.h"

namespace {

zv_fuzz_device* g_dev = nullptr;

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dev = new zv_fuzz_device();  // lives for the process: the platform keeps pointers into it
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    zv_fuzz_device& d = *g_dev;
    d.begin();
    std::vector<uint8_t> answer;  // the frame that carried the key, when the harness built it
    if (data[0] & 1) {
        answer = vr_build_response(0x04, std::vector<uint8_t>(data + 1, data + std::min<size_t>(size, 1100)));
        d.reader.queue_in(answer);
    } else {
        zv_fuzz_transfers(data, size, 1, 1100,
                          [&](const uint8_t* t, size_t n) { d.reader.queue_in(std::vector<uint8_t>(t, t + n)); });
    }
    const NTSTATUS st = zv_TransportKeyExchange(&d.ctx, nullptr, nullptr);
    const zv_transport_session_t& s = d.ctx.m_Session;
    if (NT_SUCCESS(st)) {
        std::vector<uint8_t> last;
        for (const auto& t : d.reader.transfers())
            if (t.dir == vr_dir::in && NT_SUCCESS(t.status)) last = t.bytes;
        if (s.state != ZV_SESSION_KC_PENDING || last.size() < 70 || last[0] != 0x02 || last[1] != 0 || last[2] != 66 ||
            last[3] != 0x04 || std::memcmp(s.mcu_public_key, last.data() + 4, 65) != 0)
            std::abort();
    } else if (s.state != ZV_SESSION_TEARDOWN || !all_zero(&s.keys[0][0], sizeof s.keys) ||
               !all_zero(s.host_public_key, sizeof s.host_public_key) ||
               !all_zero(s.mcu_public_key, sizeof s.mcu_public_key)) {
        std::abort();
    }
    d.end();
    return 0;
}
