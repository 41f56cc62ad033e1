// Fuzzes the plaintext response path: ProtocolReadData outside an ACTIVE
// session, with the input as the IN transfers the reader sends (the read
// retries up to twice after a failed transfer, once none in KEX_PENDING).
//
// Input: flags byte, then transfers [length BE (2)] [bytes] (capped at 1100).
// Flags: bits 0-1 the session (none, IDLE, KEX_PENDING, TEARDOWN), bits 2-3
// the capacity (0, 1, 65, 1100), bit 4 no buffer.
//
// Oracles: a successful read consumed a frame 02 | Len | 04 | data | BCC
// whose data fit the capacity and whose BCC holds, and reports exactly that
// data; the shared receive buffer is clear after every successful read; the
// session state never changes.
#include <cstring>

#include "fuzz_device.h"
#include "zv_frame.h"

namespace {

zv_fuzz_device* g_dev = nullptr;

bool valid_frame(const std::vector<uint8_t>& f, uint16_t cap, const uint8_t* out, uint16_t out_len, bool copied) {
    if (f.size() < 5 || f[0] != 0x02 || f[3] != 0x04) return false;
    const size_t len = static_cast<size_t>(f[1]) << 8 | f[2];
    if (len == 0 || len - 1 > cap || f.size() < len + 4 || out_len != len - 1) return false;
    uint8_t bcc = 0;
    for (size_t i = 1; i < len + 3; ++i) bcc ^= f[i];
    if (bcc != f[len + 3]) return false;
    return !copied || std::memcmp(out, f.data() + 4, out_len) == 0;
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
    const uint8_t flags = data[0];
    static const int32_t kStates[] = {-1, ZV_SESSION_IDLE, ZV_SESSION_KEX_PENDING, ZV_SESSION_TEARDOWN};
    static const uint16_t kCaps[] = {0, 1, 65, 1100};
    const int32_t state = kStates[flags & 3];
    const uint16_t cap = kCaps[(flags >> 2) & 3];
    const bool no_buffer = flags & 0x10;
    ZV_USB_OBJ* usb = d.usb();
    if (state < 0) {
        usb->m_Session = nullptr;
    } else {
        std::lock_guard<zv_session_lock_t> g(d.ctx.m_SessionLock);
        zv_SessionSetState(&d.ctx.m_Session, static_cast<uint32_t>(state));
    }
    zv_fuzz_transfers(data, size, 1, 1100,
                      [&](const uint8_t* t, size_t n) { d.reader.queue_in(std::vector<uint8_t>(t, t + n)); });

    static uint8_t buffer[1100];
    uint16_t out = 0xFFFF;
    const NTSTATUS st = usb->ProtocolReadData(no_buffer ? nullptr : buffer, cap, &out, 1);
    if (NT_SUCCESS(st)) {
        // The frame read last is the one that succeeded.
        std::vector<uint8_t> last;
        for (const auto& t : d.reader.transfers())
            if (t.dir == vr_dir::in && NT_SUCCESS(t.status)) last = t.bytes;
        if (!valid_frame(last, cap, buffer, out, !no_buffer && cap)) std::abort();
        if (!zv_receive_buffer_is_clear_for_testing()) std::abort();
    }
    if (state >= 0 && d.ctx.m_Session.state != static_cast<uint32_t>(state)) std::abort();
    usb->m_Session = &d.ctx.m_Session;
    d.end();
    return 0;
}
