// One pass-through identify round trip: the device-control client frames
// ZV_SC_CMD_IDENTIFY, the shipped driver library (dlopen, in-process host)
// checks it and sends it through the encrypted session, the virtual reader
// answers at once with the matched template's identifier, and the client
// unpacks it. Measured in process CPU time, which includes the virtual MCU's
// own work (it opens the command record and seals the answer in this
// process). Beside it the bare record seal and open with the raw primitives
// (IV, AES-CTR, 16-byte tag) for the two records of the exchange: the round
// trip costs four of them (two on each side).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "vr_crypto.h"
#include "vr_mcu.h"
#include "vr_moc.h"
#include "vr_reader.h"
#include "vr_touch.h"
#include "zv_io_ctrl.h"
#include "zv_sc_cmd.h"
#include "zvp_driver_host.h"
#include "zvp_testing.h"

namespace {

constexpr zvp_guid kReaderInterface = {0xE2B5183A, 0x99EA, 0x4CC3, {0xAD, 0x6B, 0x80, 0xCA, 0x8D, 0x71, 0x5B, 0x80}};
constexpr size_t kCommandRecord = 5;      // fragment header and command, no data
constexpr size_t kAnswerRecord = 5 + 32;  // fragment header, status and the identifier

struct moc_stack {
    zvp_test_environment env{zvp_test_environment::options::auto_advancing()};
    vr_reader reader;
    vr_mcu mcu{reader};
    vr_touch touch{reader};
    vr_moc moc{reader, vr_moc_state{.enroll_touches = 1, .seed = 1}};
    zvp_driver_host host;
    zvp_wdf_device* device = nullptr;
    zvp_device_handle* sensor = nullptr;

    moc_stack() {
        reader.config().key_seed = 1;
        vr_moc_attach(moc, touch);
        if (host.load_library(ZV_DRIVER_LIBRARY_PATH) != STATUS_SUCCESS || host.add_device(&reader, &device) != 0 ||
            host.start_device(device) != STATUS_SUCCESS || zvp_device_open(kReaderInterface, 0, &sensor) != 0)
            std::abort();
        // One enrolled finger, touched: identify answers its identifier.
        moc.state().slots[0] = vr_moc_template{vr_moc_id{0x1D}, "bench-1"};
        moc.step("bench-1");
    }
    ~moc_stack() {
        zvp_device_close(sensor);
        host.unload();
    }
};

void BM_PassThroughIdentify(benchmark::State& state) {
    moc_stack s;
    uint8_t answer[64];
    for (auto _ : state) {
        if (zv_io_ctrl_WriteReadData(s.sensor, 2, ZV_SC_CMD_IDENTIFY, nullptr, 0, answer, sizeof answer) != 0 ||
            answer[0] != 0x1D) {
            state.SkipWithError("identify failed");
            break;
        }
        s.reader.clear_transfers();
    }
}
BENCHMARK(BM_PassThroughIdentify)->MeasureProcessCPUTime();

// One record sealed (IV, CTR, tag) and opened (tag, compare, IV, CTR).
void BM_BareRecordSealOpen(benchmark::State& state) {
    const size_t p = static_cast<size_t>(state.range(0));
    uint8_t key[32] = {1}, mac[32] = {2}, ivk[32] = {3}, iv[16], tag[16];
    std::vector<uint8_t> plain(p, 0x5A), packet(p + 24), back(p);
    uint32_t seq = 1;
    for (auto _ : state) {
        vr_crypto_iv(ivk, seq, iv);
        vr_crypto_ctr(key, iv, plain.data(), p, packet.data() + 7);
        vr_crypto_tag(mac, packet.data(), p + 7, packet.data() + 7 + p);
        vr_crypto_tag(mac, packet.data(), p + 7, tag);
        benchmark::DoNotOptimize(vr_crypto_tag_equal(tag, packet.data() + 7 + p));
        vr_crypto_iv(ivk, seq++, iv);
        vr_crypto_ctr(key, iv, packet.data() + 7, p, back.data());
        benchmark::DoNotOptimize(back.data());
    }
}
BENCHMARK(BM_BareRecordSealOpen)->Arg(kCommandRecord)->Arg(kAnswerRecord)->MeasureProcessCPUTime();

}  // namespace
