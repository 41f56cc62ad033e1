// Fuzzes the device-control dispatch: arbitrary control codes with input and
// output buffers of any size, sent on a device handle to the driver hosted
// in-process against a virtual reader brought up once (ACTIVE session).
//
// Input: flags byte; then either a table row index (1 byte, 22 and above
// give a code outside the table) or, with flag bit 1, a raw 4-byte code
// (little-endian); then the output length (2 bytes LE, capped at 4096); the
// rest is the input buffer (capped at 8192). Flags: bit 0 marks the
// transport uncertain for this call, bit 2 sends no output buffer, bit 3 no
// input buffer.
//
// Invariants: every call completes (a request the driver keeps pending is
// cancelled and must then complete), no request is completed twice, the byte
// count never exceeds the output length, the caller's bytes past the byte
// count are untouched, and an error completion returns no bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_root.h"
#include "vr_mcu.h"
#include "vr_reader.h"
#include "zv_bringup.h"
#include "zv_device_context.h"
#include "zv_ioctl.h"
#include "zv_xact_gate.h"
#include "zvp_devctl.h"
#include "zvp_driver_host.h"
#include "zvp_testing.h"

namespace {

struct harness {
    zvp_test_environment env{zvp_test_environment::options::auto_advancing()};
    vr_reader reader;
    vr_mcu mcu{reader};
    zvp_driver_host host;
    zvp_wdf_device* device = nullptr;
    zvp_device_handle* handle = nullptr;
    uint64_t doubles = 0;

    harness() {
        zv_fuzz_remove_root_at_exit(env.root());  // the harness lives for the process
        if (host.load_entry(&DriverEntry) != STATUS_SUCCESS) std::abort();
        if (host.add_device(&reader, &device) != STATUS_SUCCESS) std::abort();
        if (host.start_device(device) != STATUS_SUCCESS) std::abort();
        if (zvp_device_open(ZV_GUID_DEVINTERFACE_BIOMETRIC_READER, 0, &handle) != ERROR_SUCCESS) std::abort();
        doubles = zvp_wdf_request_double_completions();
    }
    DEVICE_CONTEXT* ctx() { return zv_DeviceContextOfDevice(device); }
};

harness& the_harness() {
    static harness* h = new harness;  // lives for the process; the fuzzer never tears down
    return *h;
}

constexpr uint8_t kFill = 0xC5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    harness& h = the_harness();
    const uint8_t flags = data[0];
    size_t pos = 1;
    uint32_t code;
    if (flags & 2) {
        if (size < pos + 4 + 2) return 0;
        code = data[pos] | data[pos + 1] << 8 | data[pos + 2] << 16 | static_cast<uint32_t>(data[pos + 3]) << 24;
        pos += 4;
    } else {
        const uint8_t row = data[pos++];
        code = row < ZV_IOCTL_ROWS ? zv_IoctlTable()[row].code : 0x00442040u;
    }
    if (size < pos + 2) return 0;
    const size_t out_len = std::min<size_t>(data[pos] | data[pos + 1] << 8, 4096);
    pos += 2;
    std::vector<uint8_t> in(data + pos, data + pos + std::min<size_t>(size - pos, 8192));
    std::vector<uint8_t> out(out_len, kFill);

    if (flags & 1) zv_MarkTransportTransactionUncertain(h.ctx(), ZV_XACT_REASON_READ_FAILURE, false);

    zvp_overlapped ov;
    const void* in_ptr = (flags & 8) || in.empty() ? nullptr : in.data();
    void* out_ptr = (flags & 4) || out.empty() ? nullptr : out.data();
    uint32_t bytes = 0;
    int32_t err = zvp_device_io_control(h.handle, code, in_ptr, static_cast<uint32_t>(in.size()), out_ptr,
                                        static_cast<uint32_t>(out.size()), &bytes, &ov);
    if (err == ERROR_IO_PENDING) {
        zvp_device_cancel_io(h.handle, &ov);
        err = zvp_device_overlapped_result(h.handle, &ov, &bytes, true);
    }

    // Every input starts with the gate open, whoever closed it.
    zv_ClearTransportTransactionUncertain(h.ctx(), h.ctx()->m_XactUncertainMarks.load());
    if (zvp_wdf_request_double_completions() != h.doubles) std::abort();
    const size_t limit = out_ptr ? out.size() : 0;
    if (bytes > limit) std::abort();
    if (err != ERROR_SUCCESS && err != ERROR_MORE_DATA && bytes != 0) std::abort();
    for (size_t i = bytes; i < out.size(); ++i)
        if (out[i] != kFill) std::abort();
    return 0;
}
