// Power transitions end to end: resume with an ACTIVE session, a command
// on the wire at D0 exit, a wedged reader and the recovery ladder, surprise
// removal, requests that arrive during the sleep, many cycles with other
// threads exchanging commands, and the framework's idle time-out.
#include "zv_power_notify.h"
#include "zv_retry_test_fixture.h"

namespace {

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
    // The answer is late: the first read waits out its time-out, and the
    // system sleeps meanwhile (on a thread of its own: D0 exit waits for the
    // write to leave the USB object).
    reader_.faults().late_answer = 1;
    std::atomic<zvp_thread*> sleeper{nullptr};
    std::atomic<NTSTATUS> slept{STATUS_UNSUCCESSFUL};
    reader_.set_out_observer([&](const vr_transfer&) {
        if (applied.load() == 1 && !sleeper.load())
            sleeper = zvp_thread_start([&] { slept = host_.system_sleep(device_); });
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
    ASSERT_NE(sleeper.load(), nullptr) << std::hex << st << all();
    zvp_thread_close(sleeper.load());
    ASSERT_EQ(slept.load(), STATUS_SUCCESS);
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

    // Removed while the worker's key exchange waits on a wedged reader: the
    // removal waits for the firing to end, then deletes the device.
    reader_.faults().answer_status.reset();
    ASSERT_EQ(host_.add_device(&link_, &device_), STATUS_SUCCESS);
    link_.device = device_;
    env_.clock().set_auto_advance(true);
    ASSERT_EQ(host_.start_device(device_), STATUS_SUCCESS);
    ASSERT_EQ(host_.system_sleep(device_), STATUS_SUCCESS);
    reader_.wedge(false, true);
    std::atomic<zvp_thread*> remover{nullptr};
    reader_.set_out_observer([&](const vr_transfer& t) {
        // The worker's key exchange went out: remove the device from another thread.
        if (!remover.load() && t.bytes.size() > 3 && t.bytes[0] == 0x02 && t.bytes[3] == 0xB0)
            remover = zvp_thread_start([this] { host_.surprise_remove(device_); });
    });
    ASSERT_EQ(host_.system_resume(device_), STATUS_SUCCESS);
    while (!remover.load()) zvp_sleep_ms(100);
    zvp_thread_close(remover.load());
    reader_.set_out_observer(nullptr);
    EXPECT_TRUE(host_.devices().empty());
    EXPECT_EQ(count("zrWbioDeviceSurpriseRemoval: device surprise-removed; re-KEX suppressed."), 3u) << all();
    EXPECT_EQ(env_.clock().waiters(), 0u);
}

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
        zv_command_lock_guard cmd;  // a plain classified write
        const uint8_t payload[1] = {0};
        raw.status = ctx()->m_UsbObj->ProtocolWriteData(ZV_CMD_USB_DIAG, payload, sizeof payload);
        raw.done = true;
    });
    env_.clock().advance_ms(1000);  // the transaction waits for D0; the plain write met the retired session
    EXPECT_FALSE(c.done.load());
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
        clear_lines();  // only the failing cycle's lines are kept
        const NTSTATUS slept = host_.system_sleep(device_);
        if (slept != STATUS_SUCCESS) {
            ADD_FAILURE() << "sleep " << i;
            break;
        }
        if (i >= sleeps) reader_.wedge(i % 2 == 0, i % 2 == 1);
        if (host_.system_resume(device_) != STATUS_SUCCESS) {
            ADD_FAILURE() << "resume " << i;
            break;
        }
        NTSTATUS st = usb_status();
        for (int tries = 0; st != STATUS_SUCCESS && tries < 4; ++tries, ++refused) st = usb_status();
        if (st != STATUS_SUCCESS || !reader_.wire_violations().empty()) {
            ADD_FAILURE() << "cycle " << i << " status " << std::hex << st << "\n" << reader_.wire_report() << all();
            break;
        }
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

// A sleep between the key exchange and its confirmation: the half-made
// session's keys are lost with the reader's power too, so the confirmation
// never goes out under them, and the worker makes a new session.
TEST_F(RetryWorkerTest, SleepBetweenKeyExchangeAndConfirmation) {
    bring_up(false);  // the confirmation may wait out a time-out
    NTSTATUS kc = STATUS_SUCCESS;
    {
        zv_command_lock_guard cmd;
        ASSERT_EQ(zv_TransportKeyExchange(ctx(), nullptr, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(session_state(), ZV_SESSION_KC_PENDING);
        ASSERT_EQ(host_.system_sleep(device_), STATUS_SUCCESS);
        ASSERT_EQ(host_.system_resume(device_), STATUS_SUCCESS);
        kc = zv_TransportKeyConfirm(ctx());
    }
    EXPECT_FALSE(NT_SUCCESS(kc));
    EXPECT_EQ(count("D0Entry: deep-sleep resume detected; queuing non-blocking recovery."), 1u) << all();
    EXPECT_EQ(usb_status(), STATUS_SUCCESS) << all();  // served once the worker renewed the session
    EXPECT_EQ(session_state(), ZV_SESSION_ACTIVE);
    EXPECT_TRUE(reader_.wire_violations().empty()) << reader_.wire_report();
}

// A PnP stop while the anti-touch thread waits for D0 (the device powered
// down, no removal): the release joins the thread, so the stop must end its
// wait; it used to wait for good.
TEST_F(RetryWorkerTest, StopWhileTheAntiTouchThreadWaitsForD0) {
    bring_up(false);
    ASSERT_NE(ctx()->m_hAntiTouchControlThread, nullptr);
    ASSERT_EQ(host_.power_down(device_, ZVP_WDF_POWER_DEVICE_D3, ZVP_POWER_ACTION_NONE), STATUS_SUCCESS);
    zv_RequestAntiTouch(ctx(), ZV_ATC_ENABLE);
    zvp_sleep_ms(100);  // the thread is blocked on its wait for D0
    EXPECT_EQ(count("AntiTouchControl: flow power reference failed"), 0u) << all();
    host_.stop_device(device_);
    EXPECT_EQ(count("AntiTouchControl: flow power reference failed (0xC00000A3"), 1u) << all();
    EXPECT_EQ(ctx()->m_hAntiTouchControlThread, nullptr);
}

// Bytes the reader half-sent before the power cut wait in the IN pipe after
// the resume: the worker's drain takes them before its key exchange, so the
// first attempt succeeds and nothing climbs the ladder.
TEST_F(RetryWorkerTest, StaleBytesAfterPowerReturnsAreDrainedBeforeTheKeyExchange) {
    bring_up(false);
    reader_.faults().stale_after_power = std::vector<uint8_t>(24, 0x5A);
    ASSERT_EQ(host_.system_sleep(device_), STATUS_SUCCESS);
    ASSERT_EQ(host_.system_resume(device_), STATUS_SUCCESS);
    EXPECT_EQ(usb_status(), STATUS_SUCCESS) << all();
    EXPECT_EQ(count("DrainBulkInResidual: end status=0x0 reads=4 bytes=24"), 1u) << all();
    EXPECT_EQ(count("EvtKexRetryTimer: attempt at"), 1u) << all();
    EXPECT_EQ(count("EvtKexRetryTimer: escalating recovery"), 0u);
    EXPECT_EQ(link_.resets.load(), 0u);
    EXPECT_TRUE(reader_.wire_violations().empty()) << reader_.wire_report();
}

// The ladder's own ceiling: asked again at L2 it does nothing more (no
// third reset), whoever calls it.
TEST_F(RetryWorkerTest, LadderNeverStepsPastL2) {
    bring_up();
    zv_command_lock_guard cmd;
    ASSERT_EQ(zvp_wdf_power_reference(device_, false), STATUS_SUCCESS);
    for (int32_t expected : {1, 2, 2, 2}) {
        EXPECT_EQ(zv_EscalateLadder(ctx()), STATUS_SUCCESS);
        EXPECT_EQ(ctx()->m_LadderLevel.load(), expected);
    }
    EXPECT_EQ(link_.resets.load(), 5u);  // L1: both pipes; L2: both pipes and the port
    EXPECT_EQ(link_.unguarded.load(), 0u);
    zvp_wdf_power_dereference(device_);
}

// A system sleep of a device that idled: no D0 exit of its own, yet the
// reader loses its power and the session with it. The next request is
// served over a new session, never sealed under the lost one.
TEST_F(RetryWorkerTest, SystemSleepOfAnIdleDeviceRenewsTheSession) {
    host_.set_idle_model(true);
    bring_up();
    const uint32_t sessions = reader_.secure_sessions();
    env_.clock().advance_ms(1000);
    ASSERT_FALSE(zvp_wdf_device_in_d0(device_)) << all();
    ASSERT_EQ(host_.system_sleep(device_), STATUS_SUCCESS);
    ASSERT_EQ(host_.system_resume(device_), STATUS_SUCCESS);
    env_.clock().set_auto_advance(true);
    EXPECT_EQ(usb_status(), STATUS_SUCCESS) << all();
    EXPECT_EQ(reader_.secure_sessions(), sessions + 1);
    EXPECT_EQ(session_state(), ZV_SESSION_ACTIVE);
    EXPECT_TRUE(reader_.wire_violations().empty()) << reader_.wire_report();
}

// A packet sealed before a sleep and written after the resume (its sender
// held the command lock across the sleep): the send gate finds the session
// the sleep retired and the packet never reaches the wire.
TEST_F(RetryWorkerTest, PacketOfTheRetiredSessionNeverReachesTheWire) {
    bring_up();
    {
        zv_command_lock_guard cmd;
        ASSERT_EQ(host_.system_sleep(device_), STATUS_SUCCESS);
        ASSERT_EQ(host_.system_resume(device_), STATUS_SUCCESS);
        const uint32_t before = link_.encrypted_out.load();
        uint8_t packet[32] = {ZV_FRAME_HEAD_ENCRYPTED};
        EXPECT_EQ(ctx()->m_UsbObj->BulkWrite(packet, sizeof packet), STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(link_.encrypted_out.load(), before);
    }
    env_.clock().advance_ms(1000);
    EXPECT_EQ(session_state(), ZV_SESSION_ACTIVE) << all();
}

}  // namespace
