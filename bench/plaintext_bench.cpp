// Plaintext exchange round trip against the virtual reader (no injected
// delay): the raw version probe write plus a plaintext read of its answer,
// and a scripted plaintext command through ProtocolWriteData. Baseline in the
// same run: a bare memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "vr_frame.h"
#include "vr_reader.h"
#include "zv_log.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"
#include "zvp_testing.h"
#include "zvp_usb.h"

namespace {

// The five bytes BulkWrite sends as the version probe; the memcpy baseline copies these same
// bytes, so both benchmarks move the same outbound count.
const uint8_t kProbe[5] = {0x02, 0x00, 0x01, 0x30, 0x31};

// A ZV_USB_OBJ tied straight to the virtual reader, with its own session and lock in place of a
// device context. Init must succeed on the device before the session pointers are set; a failure
// aborts, since no benchmark can run without the link.
struct bench_link {
    zvp_test_environment env{zvp_test_environment::options::auto_advancing()};
    vr_reader reader;
    zvp_wdf_device* device = nullptr;
    ZV_USB_OBJ usb;
    zv_transport_session_t session;
    zv_session_lock_t lock;
    bench_link() {
        device = zvp_wdf_device_create_for_usb(&reader);
        if (!NT_SUCCESS(usb.Init(device))) std::abort();
        usb.m_Session = &session;
        usb.m_SessionLock = &lock;
    }
    // DeInit runs before the device it was initialised on is deleted.
    ~bench_link() {
        usb.DeInit();
        zvp_wdf_device_delete(device);
    }
};

void BM_MemcpyBaseline(benchmark::State& state) {
    // The inbound copy is the reader's response frame carrying the default configuration's version
    // text, so its size matches the probe's answer; it must fit the 128-byte in_frame.
    const std::string text = vr_config{}.app_version;
    const std::vector<uint8_t> answer = vr_build_response(0x04, std::vector<uint8_t>(text.begin(), text.end()));
    uint8_t out_frame[5];
    uint8_t in_frame[128];
    for (auto _ : state) {
        std::memcpy(out_frame, kProbe, sizeof kProbe);
        benchmark::DoNotOptimize(out_frame);
        std::memcpy(in_frame, answer.data(), answer.size());
        benchmark::DoNotOptimize(in_frame);
        benchmark::ClobberMemory();
    }
    // Bytes counted per iteration are both directions: the 5 probe bytes plus the framed answer.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof kProbe + answer.size()));
}
BENCHMARK(BM_MemcpyBaseline);

void BM_VersionProbeRoundTrip(benchmark::State& state) {
    bench_link link;
    uint8_t text[128];
    for (auto _ : state) {
        // A failed write short-circuits the read; after SkipWithError the loop is left at once.
        if (link.usb.BulkWrite(kProbe, sizeof kProbe) != STATUS_SUCCESS ||
            link.usb.BulkRead(text, sizeof text, 1, false) != STATUS_SUCCESS) {
            state.SkipWithError("probe failed");
            break;
        }
        benchmark::DoNotOptimize(text);
        link.reader.clear_transfers();  // keep the record from growing
    }
}
BENCHMARK(BM_VersionProbeRoundTrip);

void BM_PlaintextCommandRoundTrip(benchmark::State& state) {
    bench_link link;
    // Scripted once, outside the timed loop; every iteration's command 0x20 relies on this reply
    // being there for ProtocolReadData.
    link.reader.script(0x20, 0x04, {1, 2, 3, 4});
    const uint8_t payload[4] = {9, 8, 7, 6};
    uint8_t data[16];
    uint16_t out = 0;
    for (auto _ : state) {
        if (link.usb.ProtocolWriteData(0x20, payload, sizeof payload) != STATUS_SUCCESS ||
            link.usb.ProtocolReadData(data, sizeof data, &out, 1) != STATUS_SUCCESS) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(data);
        // Clearing the reader's transfer record each time keeps it from growing over the run.
        link.reader.clear_transfers();
    }
}
BENCHMARK(BM_PlaintextCommandRoundTrip);

}  // namespace
