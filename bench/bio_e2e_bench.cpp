// A user's wait, end to end: the biometric unit host with ZerinMocAdapter,
// the shipped driver library and the virtual reader, on the real clock.
//
// - Identify: from the finger touching the reader to the identity in the
//   caller's hands.
// - Enroll: from the first touch to the committed enrollment (eight touches,
//   each placed as soon as the capture polls for it).
//
// Each runs against a reader that answers at once, and again with every USB
// transfer delayed as a full-speed link would delay it (a transfer waits for
// its frame, half a millisecond on average, then moves 1216 bytes per
// millisecond frame). The counters say where the wait goes:
//   wall_ms   touch to answer (the benchmark's manual time, per operation)
//   poll_ms   touch to the driver's next finger query (the capture's polling)
//   usb_ms    modelled link time inside the operation
//   cpu_ms    process CPU time in the operation (every thread), less the
//             harness's own waiting for the polls
//   cpu_share cpu_ms / wall_ms
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "zv_bringup.h"
#include "zv_fw_image.h"
#include "zv_ioctl.h"
#include "zvfp_stack.h"
#include "zvp_bio_unit.h"
#include "zvp_clock.h"
#include "zvp_files.h"

namespace {

using steady = std::chrono::steady_clock;

double cpu_seconds(clockid_t which = CLOCK_PROCESS_CPUTIME_ID) {
    timespec t{};
    clock_gettime(which, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The reader behind a modelled full-speed USB link.
class full_speed_link : public zvp_usb_function {
public:
    explicit full_speed_link(zvp_usb_function& reader) : reader_(reader) {}
    std::atomic<bool> enabled{false};
    std::atomic<int64_t> delayed_us{0};  // modelled link time so far

    zvp_usb_description describe() override { return reader_.describe(); }
    NTSTATUS bulk_out(uint8_t ep, const uint8_t* data, uint32_t len, uint32_t timeout_ms, uint32_t* moved) override {
        on_out_();
        delay(len);
        return reader_.bulk_out(ep, data, len, timeout_ms, moved);
    }
    NTSTATUS bulk_in(uint8_t ep, uint8_t* data, uint32_t capacity, uint32_t timeout_ms, uint32_t* moved) override {
        const NTSTATUS st = reader_.bulk_in(ep, data, capacity, timeout_ms, moved);
        if (st == STATUS_SUCCESS) delay(*moved);
        return st;
    }
    NTSTATUS abort_pipe(uint8_t ep) override { return reader_.abort_pipe(ep); }
    NTSTATUS reset_pipe(uint8_t ep) override { return reader_.reset_pipe(ep); }
    NTSTATUS reset_port() override { return reader_.reset_port(); }
    NTSTATUS io_target(uint8_t ep, bool start) override { return reader_.io_target(ep, start); }
    // The reader's restarts reach the bus through the link, and so do its power cuts.
    bool take_reenumeration_request() override { return reader_.take_reenumeration_request(); }
    void power_lost() override { reader_.power_lost(); }
    void power_restored() override { reader_.power_restored(); }

    // Called on every OUT transfer (the driver's first query after a touch).
    void set_out_hook(std::function<void()> hook) { on_out_ = std::move(hook); }

private:
    void delay(uint32_t bytes) {
        if (!enabled) return;
        const int64_t us = 500 + static_cast<int64_t>(bytes) * 1000 / 1216;
        delayed_us += us;
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
    zvp_usb_function& reader_;
    std::function<void()> on_out_ = [] {};
};

WINBIO_IDENTITY bench_identity(uint8_t n) {
    WINBIO_IDENTITY id{};
    id.Type = WINBIO_ID_TYPE_SID;
    id.Value.AccountSid.Size = 12;
    id.Value.AccountSid.Data[0] = 1;
    id.Value.AccountSid.Data[1] = 1;
    id.Value.AccountSid.Data[7] = 5;
    id.Value.AccountSid.Data[8] = n;
    return id;
}

// The stack, brought up once per benchmark in its own system root.
class bio_stack {
public:
    // ess: the unit on the enhanced library with its engine flow.
    explicit bio_stack(bool ess = false) {
        char tmpl[] = "/tmp/zv-bio-bench-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        root_ = tmpl;
        zvp_set_system_root(root_);
        zvfp_install();
        device_ = std::make_unique<zvfp_device>(vr_config{});
        link_ = std::make_unique<full_speed_link>(device_->reader);
        device_->link = link_.get();
        link_->set_out_hook([this] {
            if (touched_ && !polled_) polled_at_ = steady::now(), polled_ = true;
        });
        if (!NT_SUCCESS(device_->bring_up(zvfp_driver_library_path()))) std::abort();
        zvp_bio_unit_config c;
        zvfp_select_adapter(ess ? zvfp_adapter::ess : zvfp_adapter::moc);
        c.adapter_path = zvfp_adapter_library_path();
        c.enhanced_flow = ess;
        c.sensor_interface = ZV_GUID_DEVINTERFACE_BIOMETRIC_READER;
        c.database_id = {0x6C1D2E3F, 0x1A2B, 0x4C5D, {0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65}};
        c.database_path = "C:\\zerinova\\WinBioDatabase\\bench.dat";
        c.during_capture = [this](WINBIO_BIR_PURPOSE) { place(); };
        if (FAILED(zvp_bio_unit_open(c, &unit_))) std::abort();
    }
    ~bio_stack() {
        zvp_bio_unit_close(unit_);
        device_->shut_down();
        device_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    zvp_bio_unit* unit() { return unit_; }
    full_speed_link& link() { return *link_; }
    zvfp_device& device() { return *device_; }
    void set_finger(std::string name) { finger_ = std::move(name); }

    // Starts the clocks of one operation at its first touch.
    struct span {
        steady::time_point wall;
        double cpu;
        int64_t usb_us;
    };
    void start_on_next_touch() { first_touch_pending_ = true; }
    const span& started() const { return start_; }
    double poll_ms_total() const { return poll_ms_; }
    double harness_cpu_total() const { return harness_cpu_; }
    void reset_counts() { poll_ms_ = harness_cpu_ = 0; }

private:
    // The finger comes down just after the capture's poll saw none, so the
    // wait for the next poll is the capture's whole interval, as a user who
    // touches at a random moment would wait on average twice as little.
    void place() {
        double harness_from = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        device_->touch.lift();
        const uint32_t polls = device_->touch.view().status_queries;
        while (device_->touch.view().status_queries == polls)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        polled_ = false;
        const steady::time_point at = steady::now();
        if (first_touch_pending_) {
            start_ = {at, cpu_seconds(), link_->delayed_us.load()};
            first_touch_pending_ = false;
            harness_from = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
            poll_ms_ = harness_cpu_ = 0;
        }
        touched_ = true;
        device_->touch.place(finger_);
        // Wait for the driver's next query, then count the wait.
        while (!polled_) std::this_thread::sleep_for(std::chrono::microseconds(50));
        touched_ = false;
        poll_ms_ += std::chrono::duration<double, std::milli>(polled_at_ - at).count();
        // The harness's own waiting is not the host's work.
        harness_cpu_ += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - harness_from;
    }

    std::string root_;
    std::unique_ptr<zvfp_device> device_;
    std::unique_ptr<full_speed_link> link_;
    zvp_bio_unit* unit_ = nullptr;
    std::string finger_ = "bench-1";
    std::atomic<bool> touched_{false}, polled_{false};
    steady::time_point polled_at_;
    bool first_touch_pending_ = false;
    span start_{};
    double poll_ms_ = 0;
    double harness_cpu_ = 0;
};

struct totals {
    double wall = 0, cpu = 0, usb = 0, poll = 0;
    void add(bio_stack& s) {
        const auto& st = s.started();
        wall += std::chrono::duration<double>(steady::now() - st.wall).count();
        cpu += cpu_seconds() - st.cpu - s.harness_cpu_total();
        usb += static_cast<double>(s.link().delayed_us.load() - st.usb_us) * 1e-6;
        poll += s.poll_ms_total() * 1e-3;
        s.reset_counts();
    }
    void report(benchmark::State& state) {
        const double n = static_cast<double>(state.iterations());
        state.counters["wall_ms"] = wall * 1e3 / n;
        state.counters["poll_ms"] = poll * 1e3 / n;
        state.counters["usb_ms"] = usb * 1e3 / n;
        state.counters["cpu_ms"] = cpu * 1e3 / n;
        state.counters["cpu_share"] = wall > 0 ? cpu / wall : 0;
    }
};

HRESULT enroll(bio_stack& s, uint8_t subfactor, const WINBIO_IDENTITY& id) {
    HRESULT hr = zvp_bio_enroll_begin(s.unit(), subfactor);
    for (int touches = 0; SUCCEEDED(hr) && touches < 40; ++touches) {
        zvp_bio_touch t;
        hr = zvp_bio_enroll_capture(s.unit(), &t);
        if (hr == S_OK) return zvp_bio_enroll_commit(s.unit(), id, subfactor);
        if (hr == WINBIO_I_MORE_DATA) hr = S_OK;
    }
    zvp_bio_enroll_discard(s.unit());
    return FAILED(hr) ? hr : E_FAIL;
}

void BM_Identify(benchmark::State& state) {
    bio_stack s(state.range(1) != 0);
    s.set_finger("bench-1");
    if (FAILED(enroll(s, 1, bench_identity(1)))) return state.SkipWithError("enroll failed");
    s.link().enabled = state.range(0) != 0;
    totals t;
    for (auto _ : state) {
        s.start_on_next_touch();
        WINBIO_IDENTITY id{};
        WINBIO_BIOMETRIC_SUBTYPE subfactor = 0;
        zvp_bio_touch touch;
        const HRESULT hr = zvp_bio_identify(s.unit(), &id, &subfactor, &touch);
        const double wall = std::chrono::duration<double>(steady::now() - s.started().wall).count();
        t.add(s);
        state.SetIterationTime(wall);
        if (hr != S_OK || subfactor != 1) return state.SkipWithError("identify failed");
    }
    t.report(state);
}
// Each on the standard and on the enhanced library (ess:1).
BENCHMARK(BM_Identify)
    ->ArgNames({"usb_delay", "ess"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

void BM_Enroll(benchmark::State& state) {
    bio_stack s(state.range(1) != 0);
    s.link().enabled = state.range(0) != 0;
    totals t;
    for (auto _ : state) {
        s.set_finger("bench-2");
        s.start_on_next_touch();
        const HRESULT hr = enroll(s, 2, bench_identity(2));
        const double wall = std::chrono::duration<double>(steady::now() - s.started().wall).count();
        t.add(s);
        state.SetIterationTime(wall);
        if (hr != S_OK) return state.SkipWithError("enroll failed");
        if (FAILED(zvp_bio_delete(s.unit(), bench_identity(2), 2))) return state.SkipWithError("delete failed");
    }
    t.report(state);
}
BENCHMARK(BM_Enroll)
    ->ArgNames({"usb_delay", "ess"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The real clock, counting what the calling thread sleeps: the fixed pauses
// of the bring-ups and of the update, which run on that thread.
class pause_counter final : public zvp_clock_source {
public:
    explicit pause_counter(zvp_clock_source* real) : real_(real), owner_(std::this_thread::get_id()) {}
    std::atomic<uint64_t> slept_ms{0};

    uint64_t system_time_100ns() override { return real_->system_time_100ns(); }
    int64_t local_offset_100ns(uint64_t utc) override { return real_->local_offset_100ns(utc); }
    uint64_t tick_ms() override { return real_->tick_ms(); }
    void sleep_ms(uint32_t ms) override {
        if (std::this_thread::get_id() == owner_) slept_ms += ms;
        real_->sleep_ms(ms);
    }
    bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, uint64_t deadline_ms,
                    const std::function<bool()>& ready) override {
        return real_->wait_until(lk, cv, deadline_ms, ready);
    }
    void notify_all(std::condition_variable& cv) override { real_->notify_all(cv); }
    void participant(bool begin) override { real_->participant(begin); }

private:
    zvp_clock_source* real_;
    std::thread::id owner_;
};

// The whole automatic update: a reader of a product with automatic update
// starts on an older application; bring-up sends it into its bootloader, the
// bus re-enumerates it, that bring-up downloads the embedded image, the bus
// re-enumerates the new application and its bring-up ends ACTIVE (with its
// own MCU initialisation, which finds nothing to update). Counters:
//   wall_ms   first bring-up's start to the last bring-up's end
//   pause_ms  fixed pauses slept on the bring-up thread
//   usb_ms    modelled link time
//   cpu_ms    process CPU time (every thread)
void BM_FirmwareUpdate(benchmark::State& state) {
    char tmpl[] = "/tmp/zv-fw-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return state.SkipWithError("no temporary folder");
    const std::string root = tmpl;
    zvp_set_system_root(root);
    zvfp_install();
    pause_counter clock(zvp_clock_current());
    zvp_clock_install(&clock);
    double wall = 0, cpu = 0, usb = 0, pause = 0;
    for (auto _ : state) {
        vr_config config;
        config.pid = 0x0E02;  // automatic update on
        config.app_version = "KX5833_APP_KX4210_A78A_USB_DEC_SV0.1_6600";
        auto dev = std::make_unique<zvfp_device>(config);
        full_speed_link link(dev->reader);
        link.enabled = state.range(0) != 0;
        dev->link = &link;
        clock.slept_ms = 0;
        const double cpu0 = cpu_seconds();
        const steady::time_point t0 = steady::now();
        const NTSTATUS st = dev->bring_up(zvfp_driver_library_path());
        const double w = std::chrono::duration<double>(steady::now() - t0).count();
        cpu += cpu_seconds() - cpu0;
        wall += w;
        usb += static_cast<double>(link.delayed_us.load()) * 1e-6;
        pause += static_cast<double>(clock.slept_ms.load()) * 1e-3;
        state.SetIterationTime(w);
        const bool updated =
            NT_SUCCESS(st) && dev->restarts == 2 && dev->reader.config().app_version == zv_EmbeddedFirmware().version;
        dev->shut_down();
        dev.reset();
        if (!updated) {
            state.SkipWithError("the update did not complete");
            break;
        }
    }
    zvp_clock_install(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    const double n = static_cast<double>(state.iterations());
    state.counters["wall_ms"] = wall * 1e3 / n;
    state.counters["pause_ms"] = pause * 1e3 / n;
    state.counters["usb_ms"] = usb * 1e3 / n;
    state.counters["cpu_ms"] = cpu * 1e3 / n;
}
BENCHMARK(BM_FirmwareUpdate)
    ->ArgName("usb_delay")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// A system sleep and resume, then one request: the request waits in the
// driver's stopped queue while the retry worker drains the reader and renews
// the session (its first attempt 250 ms after the resume, after a drain of at
// least 200 ms of quiet), so the time is mostly those fixed delays plus the
// key exchange over the link.
void BM_ResumeToActive(benchmark::State& state) {
    bio_stack s;
    s.link().enabled = state.range(0) != 0;
    zvfp_device& d = s.device();
    double wall = 0;
    for (auto _ : state) {
        d.host.system_sleep(d.device);
        const auto t0 = steady::now();
        d.host.system_resume(d.device);
        uint8_t out[32] = {};
        size_t info = 0;
        const NTSTATUS st =
            d.host.device_control(d.device, IOCTL_BIOMETRIC_GET_SENSOR_STATUS, nullptr, 0, out, sizeof out, &info);
        const double w = std::chrono::duration<double>(steady::now() - t0).count();
        wall += w;
        state.SetIterationTime(w);
        if (!NT_SUCCESS(st)) return state.SkipWithError("request after the resume failed");
    }
    state.counters["wall_ms"] = wall * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ResumeToActive)
    ->ArgName("usb_delay")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
