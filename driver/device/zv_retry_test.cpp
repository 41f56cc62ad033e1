// The retry worker, the self-heal watchdog, the D0 transitions and the USB
// recovery ladder, against the virtual reader in the driver host, on the
// virtual clock. Log lines carry the virtual tick at which they were written,
// so schedules are checked to the millisecond.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "vr_mcu.h"
#include "vr_reader.h"
#include "zv_bringup.h"
#include "zv_cmd_func.h"
#include "zv_device_context.h"
#include "zv_device_testing.h"
#include "zv_handshake.h"
#include "zv_ioctl.h"
#include "zv_mutex_object.h"
#include "zv_retry.h"
#include "zv_session.h"
#include "zv_usb_obj.h"
#include "zv_xact_gate.h"
#include "zvp_driver_host.h"
#include "zvp_sync.h"
#include "zvp_testing.h"

namespace {

// The reader behind a link that checks, at every pipe or port reset, that the
// resetting thread holds the command lock and the device a power reference.
class checked_link final : public zvp_usb_function {
public:
    explicit checked_link(vr_reader& r) : r_(r) {}
    zvp_wdf_device* device = nullptr;
    std::atomic<uint32_t> resets{0}, unguarded{0};

    zvp_usb_description describe() override { return r_.describe(); }
    NTSTATUS bulk_out(uint8_t ep, const uint8_t* d, uint32_t n, uint32_t t, uint32_t* m) override {
        return r_.bulk_out(ep, d, n, t, m);
    }
    NTSTATUS bulk_in(uint8_t ep, uint8_t* d, uint32_t n, uint32_t t, uint32_t* m) override {
        return r_.bulk_in(ep, d, n, t, m);
    }
    NTSTATUS abort_pipe(uint8_t ep) override { return r_.abort_pipe(ep); }
    NTSTATUS reset_pipe(uint8_t ep) override {
        check();
        return r_.reset_pipe(ep);
    }
    NTSTATUS reset_port() override {
        check();
        return r_.reset_port();
    }
    NTSTATUS io_target(uint8_t ep, bool start) override { return r_.io_target(ep, start); }
    void power_lost() override { r_.power_lost(); }
    void power_restored() override { r_.power_restored(); }
    bool take_reenumeration_request() override { return r_.take_reenumeration_request(); }

private:
    void check() {
        ++resets;
        if (zv_CommandMutex().owner_for_testing() == 0 || zvp_wdf_power_references(device) <= 0) ++unguarded;
    }
    vr_reader& r_;
};

class RetryWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        zv_reset_driver_state_for_testing();
        zv_log_set_capture_for_testing([this](uint8_t, const std::string& text) {
            const uint64_t tick = zvp_tick_ms();
            std::lock_guard<std::mutex> g(m_);
            lines_.push_back({tick, text});
        });
        ASSERT_EQ(host_.load_entry(&DriverEntry), STATUS_SUCCESS);
    }
    void TearDown() override {
        host_.unload();
        zv_log_set_capture_for_testing(nullptr);
        zvp_usb_reset_faults();
    }

    // Brought up with time running by itself; manual time afterwards unless
    // the scenario keeps it (several threads that all wait on the clock).
    void bring_up(bool manual = true) {
        link_.device = nullptr;
        ASSERT_EQ(host_.add_device(&link_, &device_), STATUS_SUCCESS);
        link_.device = device_;
        ASSERT_EQ(host_.start_device(device_), STATUS_SUCCESS);
        if (manual) env_.clock().set_auto_advance(false);
    }
    DEVICE_CONTEXT* ctx() { return zv_DeviceContextOfDevice(device_); }
    uint32_t session_state() {
        std::lock_guard<zv_session_lock_t> g(ctx()->m_SessionLock);
        return ctx()->m_Session.state;
    }
    std::vector<uint64_t> ticks(const std::string& needle) {
        std::lock_guard<std::mutex> g(m_);
        std::vector<uint64_t> out;
        for (const auto& l : lines_)
            if (l.text.find(needle) != std::string::npos) out.push_back(l.tick);
        return out;
    }
    size_t count(const std::string& needle) { return ticks(needle).size(); }
    std::string all() {
        std::lock_guard<std::mutex> g(m_);
        std::string s;
        for (const auto& l : lines_)
            if (l.text.find("] V ") == std::string::npos && l.text.find("] D ") == std::string::npos)
                s += std::to_string(l.tick) + " " + l.text + "\n";
        return s;
    }
    NTSTATUS usb_status() {
        std::vector<uint8_t> out(64);
        size_t info = 0;
        return host_.device_control(device_, IOCTL_BIOMETRIC_GET_USB_STATUS, nullptr, 0, out.data(), out.size(), &info);
    }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    vr_reader reader_;
    vr_mcu mcu_{reader_};  // the MCU's commands (the USB status the requests ask for)
    checked_link link_{reader_};
    zvp_driver_host host_;
    zvp_wdf_device* device_ = nullptr;

private:
    struct line {
        uint64_t tick;
        std::string text;
    };
    std::mutex m_;
    std::vector<line> lines_;
};

TEST_F(RetryWorkerTest, RoundOfQuickFailuresKeepsTheScheduleAndTheCap) {
    bring_up();
    reader_.faults().answer_status = 0x05;  // every key exchange refused at once
    const uint64_t t0 = zvp_tick_ms();
    zv_StartKexRetry(ctx());
    EXPECT_FALSE(zvp_wdf_queue_is_started(zvp_wdf_device_default_queue(device_)));
    env_.clock().advance_ms(16000);
    std::vector<uint64_t> at;
    for (uint64_t t : ticks("EvtKexRetryTimer: attempt at elapsed=")) at.push_back(t - t0);
    EXPECT_EQ(at, (std::vector<uint64_t>{250, 750, 1750, 3750, 7750, 11750})) << all();
    EXPECT_EQ(count("EvtKexRetryTimer: rescheduling in 3250 ms (status=0xC00000E5)."), 1u) << all();
    const std::vector<uint64_t> cap =
        ticks("APP-ready cap (15000 ms) reached at 15000 ms without successful handshake; staying fail-closed.");
    ASSERT_EQ(cap.size(), 1u) << all();
    EXPECT_EQ(cap[0] - t0, 15000u);
    EXPECT_TRUE(zvp_wdf_queue_is_started(zvp_wdf_device_default_queue(device_)));
    EXPECT_EQ(ctx()->m_RetryRunning.load(), 0u);  // no uncertain transaction: no watchdog
    EXPECT_EQ(ctx()->m_SensorStatus.load(), ZV_SENSOR_STATUS_FAILURE);
    EXPECT_EQ(zvp_wdf_power_references(device_), 0);

    // A duplicate start during a round changes nothing.
    zv_StartKexRetry(ctx());
    zv_StartKexRetry(ctx());
    EXPECT_EQ(count("zv_StartKexRetry: retry worker already running; ignoring duplicate start request."), 1u);
    reader_.faults().answer_status.reset();
    env_.clock().advance_ms(250);
    EXPECT_EQ(count("EvtKexRetryTimer: handshake succeeded after 250 ms; session ACTIVE."), 1u) << all();
    EXPECT_EQ(session_state(), ZV_SESSION_ACTIVE);
    EXPECT_EQ(ctx()->m_SensorStatus.load(), ZV_SENSOR_STATUS_READY);
}

TEST_F(RetryWorkerTest, WatchdogTriesOncePerPeriodAndADuplicateStartPullsItForward) {
    bring_up();
    reader_.faults().answer_status = 0x05;
    zv_MarkTransportTransactionUncertain(ctx(), ZV_XACT_REASON_READ_FAILURE, true);
    env_.clock().advance_ms(15000 + 2 * 30000 + 5000);
    const std::vector<uint64_t> latch = ticks("zv_ArmTransportSelfHealWatchdog: latch set; round");
    const std::vector<uint64_t> heal = ticks("EvtKexRetryTimer: self-heal attempt failed (0xC00000E5); ending round.");
    ASSERT_EQ(latch.size(), 3u) << all();
    ASSERT_EQ(heal.size(), 2u) << all();
    for (int i = 0; i < 2; ++i) {
        // One attempt per period: the attempt starts 30 s after its latch.
        const std::vector<uint64_t> begin = ticks("KEX_TIMING phase=POWER_ACQUIRE_BEGIN source=retry");
        size_t in_period = 0;
        for (uint64_t t : begin) in_period += t > latch[i] && t <= latch[i + 1];
        EXPECT_EQ(in_period, 1u) << i;
        EXPECT_EQ(std::count(begin.begin(), begin.end(), latch[i] + 30000), 1) << i << all();
    }
    EXPECT_EQ(count("latch set; round 3 in 30000 ms."), 1u);

    // During the watchdog's wait a start request brings the attempt forward.
    const uint64_t asked = zvp_tick_ms();
    zv_StartKexRetry(ctx());
    EXPECT_EQ(count("zv_StartKexRetry: worker sleeping on self-heal watchdog; pulling the round forward to 250 ms."),
              1u);
    reader_.faults().answer_status.reset();
    env_.clock().advance_ms(5000);
    const std::vector<uint64_t> begin = ticks("KEX_TIMING phase=POWER_ACQUIRE_BEGIN source=retry");
    EXPECT_EQ(begin.back(), asked + 250) << all();
    EXPECT_EQ(session_state(), ZV_SESSION_ACTIVE);
    EXPECT_EQ(ctx()->m_XactUncertainReason.load(), 0u);  // the new session opened the gate
    EXPECT_EQ(ctx()->m_RetryRunning.load(), 0u);
}

TEST_F(RetryWorkerTest, SessionRenewedElsewhereEndsTheRoundAsStale) {
    bring_up();
    zv_StartKexRetry(ctx());
    {
        zv_command_lock_guard cmd;  // an in-band rekey while the worker waits
        ASSERT_EQ(zv_TransportRekeyRequest(ctx()), STATUS_SUCCESS);
    }
    const size_t kex = reader_.secure_sessions();
    env_.clock().advance_ms(300);
    EXPECT_EQ(count("EvtKexRetryTimer: generation_id changed externally"), 1u) << all();
    EXPECT_EQ(count("EvtKexRetryTimer: restarting default queue after stale callback."), 1u);
    EXPECT_EQ(count("EvtKexRetryTimer: attempt at"), 0u);
    EXPECT_EQ(reader_.secure_sessions(), kex);
    EXPECT_EQ(ctx()->m_RetryRunning.load(), 0u);
    EXPECT_TRUE(zvp_wdf_queue_is_started(zvp_wdf_device_default_queue(device_)));
    EXPECT_EQ(zvp_wdf_power_references(device_), 0);
}

// Mend: without a retry timer, recovery must not stop the queue for good.
TEST_F(RetryWorkerTest, WithoutATimerRecoveryFailsClosedWithTheQueueRunning) {
    zvp_usb_fault(ZVP_FAULT_TIMER_CREATE, 1, STATUS_NO_MEMORY);
    bring_up(false);
    ASSERT_EQ(ctx()->m_KexRetryTimer, nullptr);
    for (uint32_t reason : {ZV_RECOVERY_MAC_LIMIT, ZV_RECOVERY_RESUME_FROM_DEEP_SLEEP}) {
        SCOPED_TRACE(reason);
        zv_StartTransportRecovery(ctx(), reason);
        EXPECT_TRUE(zvp_wdf_queue_is_started(zvp_wdf_device_default_queue(device_)));
        EXPECT_EQ(session_state(), ZV_SESSION_TEARDOWN);
        EXPECT_EQ(ctx()->m_SensorStatus.load(), ZV_SENSOR_STATUS_FAILURE);
        EXPECT_EQ(usb_status(), STATUS_DEVICE_NOT_READY);  // refused, not held for ever
    }
    EXPECT_TRUE(reader_.wire_violations().empty()) << reader_.wire_report();
}

}  // namespace

namespace {

// A request that runs on its own platform thread (a participant of the clock).
struct async_call {
    std::atomic<bool> done{false};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    uint64_t finished_at = 0;
    zvp_thread* thread = nullptr;
    ~async_call() { zvp_thread_close(thread); }
};

TEST_F(RetryWorkerTest, ResumeWithActiveSessionRekeysThenServesQueuedRequests) {
    bring_up(false);  // several threads wait on the clock: it runs by itself
    ASSERT_EQ(session_state(), ZV_SESSION_ACTIVE);
    const uint32_t sessions = reader_.secure_sessions();
    ASSERT_EQ(host_.system_sleep(device_), STATUS_SUCCESS);
    EXPECT_EQ(reader_.counters().power_losses, 1u);
    const uint64_t resumed = zvp_tick_ms();
    ASSERT_EQ(host_.system_resume(device_), STATUS_SUCCESS);
    EXPECT_EQ(zvp_tick_ms(), resumed);  // D0 entry returned at once
    EXPECT_EQ(count("D0Entry: deep-sleep resume detected; queuing non-blocking recovery."), 1u);
    EXPECT_FALSE(zvp_wdf_queue_is_started(zvp_wdf_device_default_queue(device_)));

    async_call calls[3];
    for (auto& c : calls)
        c.thread = zvp_thread_start([&c, this] {
            c.status = usb_status();
            c.finished_at = zvp_tick_ms();
            c.done = true;
        });
    for (auto& c : calls) zvp_thread_join(c.thread, ZVP_INFINITE);
    const std::vector<uint64_t> ok = ticks("EvtKexRetryTimer: handshake succeeded after");
    ASSERT_EQ(ok.size(), 1u) << all();
    for (auto& c : calls) {
        EXPECT_EQ(c.status, STATUS_SUCCESS);
        EXPECT_GE(c.finished_at, ok[0]);  // served after the worker re-keyed
    }
    EXPECT_EQ(count("Transport KEX: resume timeout override active (4000 ms -> 4 s)."), 1u) << all();
    EXPECT_EQ(count("tearing down the stale session before residual drain."), 1u);
    EXPECT_EQ(reader_.secure_sessions(), sessions + 1);
    EXPECT_EQ(session_state(), ZV_SESSION_ACTIVE);
    // Every command after the resume went over the new session.
    for (const vr_secure_command& c : reader_.secure_commands()) {
        if (c.cmd == ZV_CMD_USB_DIAG) {
            EXPECT_EQ(c.session, sessions + 1);
        }
    }
    EXPECT_TRUE(reader_.wire_violations().empty()) << reader_.wire_report();
    EXPECT_EQ(zvp_wdf_power_references(device_), 0);
}

// A command whose write went out when the device left D0: its answer is lost
// with the reader's power. It is never reported as success, the gate stays
// closed until a new session, and the command is not sent again.
TEST_F(RetryWorkerTest, CommandOnTheWireAtD0ExitIsNeverASuccess) {
    constexpr uint8_t kCommit = 0xA3;  // the enrollment commit; counted, not modelled
    std::atomic<int> applied{0};
    reader_.on_command(kCommit, [&](const vr_command&) {
        ++applied;
        return vr_answer{};
    });
    bring_up(false);
    bool slept = false;
    reader_.set_out_observer([&](const vr_transfer&) {
        if (applied.load() == 1 && !slept) {
            slept = true;
            ASSERT_EQ(host_.system_sleep(device_), STATUS_SUCCESS);
        }
    });
    NTSTATUS st = STATUS_UNSUCCESSFUL;
    {
        zv_command_lock_guard cmd;
        const zv_xact_contract_t none{0, 0, nullptr, nullptr};
        uint8_t payload[1] = {1}, response[16] = {};
        uint16_t n = 0;
        st = ctx()->m_UsbObj->ProtocolTransact(kCommit, payload, sizeof payload, response, sizeof response, &none, &n,
                                               nullptr, 0, 2);
    }
    reader_.set_out_observer(nullptr);
    ASSERT_TRUE(slept) << std::hex << st << all();
    EXPECT_FALSE(NT_SUCCESS(st));
    EXPECT_EQ(ctx()->m_XactUncertainReason.load(), ZV_XACT_REASON_POWER_EPOCH_CHANGED) << all();
    EXPECT_EQ(zv_CheckTransportTransactionGate(ctx(), "test"), STATUS_DEVICE_NOT_READY);

    ASSERT_EQ(host_.system_resume(device_), STATUS_SUCCESS);
    EXPECT_EQ(usb_status(), STATUS_SUCCESS) << all();  // waits for the new session
    EXPECT_EQ(ctx()->m_XactUncertainReason.load(), 0u);
    EXPECT_EQ(applied.load(), 1);
    EXPECT_TRUE(reader_.wire_violations().empty()) << reader_.wire_report();
}

// Each wedge is cleared by one ladder step; the level climbs one step per
// timed-out attempt and never past 2.
TEST_F(RetryWorkerTest, WedgedReaderClimbsTheLadderUntilTheStepThatClearsIt) {
    struct wedge_case {
        const char* name;
        bool pipe, port, permanent;
        uint32_t pipe_steps, port_steps;  // ladder steps taken
        bool recovers;
    } cases[] = {
        {"pipe", true, false, false, 1, 0, true},
        {"port", false, true, false, 1, 1, true},
        {"permanent", false, true, true, 1, 1, false},
    };
    bring_up(false);
    for (const wedge_case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t l1 = count("zv_EscalateLadder: L0 -> L1."), l2 = count("zv_EscalateLadder: L1 -> L2.");
        const size_t from2 = count("escalating recovery from L2");
        const size_t ok = count("handshake succeeded after");
        ASSERT_EQ(host_.system_sleep(device_), STATUS_SUCCESS);
        reader_.faults().wedge_until_pipe_reset = c.pipe;
        reader_.faults().wedge_until_port_reset = c.port;
        if (c.permanent)  // the wedge comes back after every reset
            reader_.set_out_observer([this](const vr_transfer&) { reader_.faults().wedge_until_port_reset = true; });
        ASSERT_EQ(host_.system_resume(device_), STATUS_SUCCESS);
        const NTSTATUS served = usb_status();  // waits for the worker's round
        reader_.set_out_observer(nullptr);
        EXPECT_EQ(count("zv_EscalateLadder: L0 -> L1.") - l1, c.pipe_steps) << all();
        EXPECT_EQ(count("zv_EscalateLadder: L1 -> L2.") - l2, c.port_steps);
        EXPECT_EQ(count("escalating recovery from L2"), from2);
        EXPECT_EQ(count("handshake succeeded after") - ok, c.recovers ? 1u : 0u);
        EXPECT_EQ(served, c.recovers ? STATUS_SUCCESS : STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(ctx()->m_LadderLevel.load(), c.recovers ? 0 : 2);  // a success resets the level
        if (!c.recovers) {
            reader_.faults().wedge_until_port_reset = false;
            zv_StartKexRetry(ctx());  // a new round starts at level 0
            EXPECT_EQ(usb_status(), STATUS_SUCCESS) << all();
        }
        EXPECT_EQ(session_state(), ZV_SESSION_ACTIVE);
    }
    // Mend: every reset ran under the command lock with the power held.
    EXPECT_GT(link_.resets.load(), 0u);
    EXPECT_EQ(link_.unguarded.load(), 0u);
    EXPECT_TRUE(reader_.wire_violations().empty()) << reader_.wire_report();
}

TEST_F(RetryWorkerTest, SurpriseRemovalDuringSleepAndDuringARound) {
    bring_up(false);
    ASSERT_EQ(host_.system_sleep(device_), STATUS_SUCCESS);
    host_.surprise_remove(device_);  // never resumed
    EXPECT_TRUE(reader_.powered());

    ASSERT_EQ(host_.add_device(&link_, &device_), STATUS_SUCCESS);
    link_.device = device_;
    ASSERT_EQ(host_.start_device(device_), STATUS_SUCCESS);
    env_.clock().set_auto_advance(false);
    reader_.faults().answer_status = 0x05;
    zv_StartKexRetry(ctx());
    env_.clock().advance_ms(800);  // two attempts made, the timer armed again
    ASSERT_EQ(count("EvtKexRetryTimer: attempt at"), 2u) << all();
    EXPECT_EQ(zvp_wdf_device_active_timers(device_), 1u);
    host_.surprise_remove(device_);  // deleted with its timer armed
    env_.clock().advance_ms(20000);
    EXPECT_EQ(count("EvtKexRetryTimer: attempt at"), 2u);
    EXPECT_EQ(env_.clock().waiters(), 0u);
}

}  // namespace

namespace {

// A request that arrives while the system sleeps waits for D0; it must not
// go out under the session the reader lost with its power. It is refused
// (fail-closed), and the next one is served over the new session.
TEST_F(RetryWorkerTest, RequestArrivingDuringSleepNeverUsesTheLostSession) {
    bring_up(false);
    ASSERT_EQ(host_.system_sleep(device_), STATUS_SUCCESS);
    async_call c, raw;
    c.thread = zvp_thread_start([&c, this] {
        c.status = usb_status();  // a transaction: waits for D0 before it seals
        c.done = true;
    });
    raw.thread = zvp_thread_start([&raw, this] {
        zv_command_lock_guard cmd;  // a plain classified write: seals, then waits for D0 in the transfer
        const uint8_t payload[1] = {0};
        raw.status = ctx()->m_UsbObj->ProtocolWriteData(ZV_CMD_USB_DIAG, payload, sizeof payload);
        raw.done = true;
    });
    env_.clock().advance_ms(1000);  // both are inside the driver, waiting for D0
    EXPECT_FALSE(c.done.load());
    EXPECT_FALSE(raw.done.load());
    ASSERT_EQ(host_.system_resume(device_), STATUS_SUCCESS);
    zvp_thread_join(c.thread, ZVP_INFINITE);
    zvp_thread_join(raw.thread, ZVP_INFINITE);
    EXPECT_EQ(c.status, STATUS_DEVICE_NOT_READY);
    EXPECT_FALSE(NT_SUCCESS(raw.status));
    env_.clock().set_auto_advance(true);
    EXPECT_EQ(usb_status(), STATUS_SUCCESS) << all();
    EXPECT_EQ(session_state(), ZV_SESSION_ACTIVE);
    EXPECT_TRUE(reader_.wire_violations().empty()) << reader_.wire_report() << all();
}

}  // namespace

namespace {

uint32_t cycles_from_env(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

// Many sleeps and wedges in a row while another thread exchanges commands
// directly under the command lock (as the capture and anti-touch threads
// do): every cycle ends with the session back and a request served, no
// reset cuts into an exchange, and nothing goes out under a lost session.
// ZV_SLEEP_CYCLES and ZV_WEDGE_CYCLES raise the counts for a long run.
TEST_F(RetryWorkerTest, SleepAndWedgeCyclesAlwaysComeBack) {
    const uint32_t sleeps = cycles_from_env("ZV_SLEEP_CYCLES", 40);
    const uint32_t wedges = cycles_from_env("ZV_WEDGE_CYCLES", 10);
    bring_up(false);
    zv_log_set_capture_for_testing(nullptr);  // thousands of lines; the counters below tell the story
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> exchanges{0};
    // Two threads that talk to the MCU directly under the command lock, as
    // the anti-touch control thread (its status) and the capture thread (the
    // finger status, then the image state) do.
    auto exchanger = [&](uint32_t period_ms, bool capture) {
        return zvp_thread_start([&, period_ms, capture] {
            while (!stop.load()) {
                {
                    zv_command_lock_guard cmd;
                    int32_t flag = 0;
                    if (capture) {
                        uint8_t image[16] = {};
                        if (NT_SUCCESS(ZV_CMD_FUNC::zv_QueryFingerStatus(ctx(), ctx()->m_UsbObj.get(), &flag)))
                            ZV_CMD_FUNC::zv_GetImageStateFromDev(ctx(), ctx()->m_UsbObj.get(), image, sizeof image);
                    } else {
                        ZV_CMD_FUNC::zv_GetAntiTouchStatus(ctx(), ctx()->m_UsbObj.get(), &flag);
                    }
                }
                ++exchanges;
                zvp_sleep_ms(period_ms);
            }
        });
    };
    zvp_thread* side[] = {exchanger(700, false), exchanger(310, true)};
    uint32_t refused = 0;
    for (uint32_t i = 0; i < sleeps + wedges; ++i) {
        ASSERT_EQ(host_.system_sleep(device_), STATUS_SUCCESS) << i;
        if (i >= sleeps) {
            reader_.faults().wedge_until_pipe_reset = i % 2 == 0;
            reader_.faults().wedge_until_port_reset = i % 2 == 1;
        }
        ASSERT_EQ(host_.system_resume(device_), STATUS_SUCCESS) << i;
        NTSTATUS st = usb_status();
        for (int tries = 0; st != STATUS_SUCCESS && tries < 4; ++tries, ++refused) st = usb_status();
        ASSERT_EQ(st, STATUS_SUCCESS) << "cycle " << i;
    }
    stop = true;
    for (zvp_thread* t : side) zvp_thread_close(t);
    EXPECT_EQ(session_state(), ZV_SESSION_ACTIVE);
    EXPECT_GT(exchanges.load(), 0u);
    EXPECT_LE(refused, (sleeps + wedges) / 4);  // a refusal is a side exchange that met the lost session
    EXPECT_GE(link_.resets.load(), wedges);
    EXPECT_EQ(link_.unguarded.load(), 0u);
    EXPECT_TRUE(reader_.wire_violations().empty()) << reader_.wire_report();
    EXPECT_EQ(reader_.counters().power_losses, sleeps + wedges);
}

}  // namespace

namespace {

// With the framework's idle model the device leaves D0 after its idle
// time-out (no system action, the reader keeps its power) and a request
// brings it back: the session survives, nothing is re-keyed.
TEST_F(RetryWorkerTest, IdleTimeoutKeepsTheSession) {
    host_.set_idle_model(true);
    bring_up();
    const uint32_t sessions = reader_.secure_sessions();
    env_.clock().advance_ms(1000);
    ASSERT_FALSE(zvp_wdf_device_in_d0(device_)) << all();
    EXPECT_EQ(count("Device/System going to ( D3, ActionNone) state."), 1u);
    env_.clock().set_auto_advance(true);
    EXPECT_EQ(usb_status(), STATUS_SUCCESS) << all();
    EXPECT_EQ(count("D0Entry: deep-sleep resume detected"), 0u);
    EXPECT_EQ(reader_.secure_sessions(), sessions);
    EXPECT_EQ(session_state(), ZV_SESSION_ACTIVE);
    EXPECT_TRUE(reader_.wire_violations().empty()) << reader_.wire_report();
}

}  // namespace
