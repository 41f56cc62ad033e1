// The retry worker and the self-heal watchdog on the virtual clock: the
// schedule and cap of a round, the watchdog's period and pull-forward, a
// stale round, recovery without a timer, and a round that waits for D0.
#include "zv_retry_test_fixture.h"

namespace {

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
    // A start asked directly (a classified command meeting no session) finds
    // no timer either: the queue keeps running.
    zv_StartKexRetry(ctx());
    ASSERT_TRUE(zvp_wdf_queue_is_started(zvp_wdf_device_default_queue(device_)));
    EXPECT_EQ(usb_status(), STATUS_DEVICE_NOT_READY);
    EXPECT_TRUE(reader_.wire_violations().empty()) << reader_.wire_report();
}

// A round started while the device is out of D0 waits for it: a resume
// within the 15 s wait wakes the round at once; a later one restarts the
// round that was deferred at the cap. Either way the session comes back.
TEST_F(RetryWorkerTest, RoundStartedDuringSleepWaitsForD0) {
    struct wait_case {
        const char* name;
        uint64_t resume_after;  // ms after the round's first firing
        const char* entry_line;
    } cases[] = {
        {"woken", 5000, "D0Entry: waking the pending transport recovery D0 wait."},
        {"deferred", 20000, "D0Entry: restarting transport recovery deferred at the D0 cap."},
    };
    bring_up();
    for (const wait_case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t ok = count("handshake succeeded after");
        ASSERT_EQ(host_.system_sleep(device_), STATUS_SUCCESS);
        zv_StartKexRetry(ctx());  // as the send path does for a command meeting no session
        env_.clock().advance_ms(250);
        EXPECT_EQ(ctx()->m_D0WaitState.load(), 1u) << all();
        EXPECT_EQ(zvp_wdf_power_references(device_), 1);  // the worker's own, taken without waiting
        env_.clock().advance_ms(c.resume_after);
        if (c.resume_after > 15000) {
            EXPECT_EQ(ctx()->m_D0WaitState.load(), 2u);
            EXPECT_TRUE(zvp_wdf_queue_is_started(zvp_wdf_device_default_queue(device_)));
            EXPECT_EQ(zvp_wdf_power_references(device_), 0);
        }
        ASSERT_EQ(host_.system_resume(device_), STATUS_SUCCESS);
        EXPECT_EQ(count(c.entry_line), 1u) << all();
        env_.clock().advance_ms(10000);
        EXPECT_EQ(count("handshake succeeded after") - ok, 1u) << all();
        EXPECT_EQ(session_state(), ZV_SESSION_ACTIVE);
        EXPECT_EQ(ctx()->m_D0WaitState.load(), 0u);
        EXPECT_EQ(ctx()->m_RetryRunning.load(), 0u);
        EXPECT_EQ(zvp_wdf_power_references(device_), 0);
    }
    EXPECT_TRUE(reader_.wire_violations().empty()) << reader_.wire_report();
}

// The framework reports a surprise removal during the sleep before the
// device comes back: the resume starts no re-keying.
TEST_F(RetryWorkerTest, SurpriseRemovedDuringSleepSkipsTheRekey) {
    bring_up();
    ASSERT_EQ(host_.system_sleep(device_), STATUS_SUCCESS);
    zvp_wdf_device_acquire_lock(device_);
    zrWbioDeviceSurpriseRemoval(device_);
    zvp_wdf_device_release_lock(device_);
    ASSERT_EQ(host_.system_resume(device_), STATUS_SUCCESS);
    EXPECT_EQ(count("D0Entry: device surprise-removed during sleep; skipping re-KEX."), 1u) << all();
    env_.clock().advance_ms(20000);
    EXPECT_EQ(count("zv_StartKexRetry: armed"), 0u);
    EXPECT_EQ(ctx()->m_RetryRunning.load(), 0u);
}

// A device stopped while the worker owns it (queue stopped) and started
// again: the queue runs, so requests are served by the new bring-up.
TEST_F(RetryWorkerTest, StopDuringARoundLeavesTheQueueRunning) {
    bring_up();
    reader_.faults().answer_status = 0x05;
    zv_StartKexRetry(ctx());
    env_.clock().advance_ms(300);
    ASSERT_FALSE(zvp_wdf_queue_is_started(zvp_wdf_device_default_queue(device_)));
    host_.stop_device(device_);
    EXPECT_TRUE(zvp_wdf_queue_is_started(zvp_wdf_device_default_queue(device_)));
    reader_.faults().answer_status.reset();
    env_.clock().set_auto_advance(true);
    ASSERT_EQ(host_.start_device(device_), STATUS_SUCCESS);
    EXPECT_EQ(usb_status(), STATUS_SUCCESS) << all();
}

// The cap falls while the system sleeps: the round ends there (queue
// started, fail-closed) instead of beginning a D0 wait that would hold the
// queued requests for another 15 s.
TEST_F(RetryWorkerTest, CapReachedDuringSleepEndsTheRoundAtOnce) {
    bring_up();
    reader_.faults().answer_status = 0x05;
    const uint64_t t0 = zvp_tick_ms();
    zv_StartKexRetry(ctx());
    env_.clock().advance_ms(14000);  // the last attempt at 11750, the next firing at the cap
    ASSERT_EQ(host_.system_sleep(device_), STATUS_SUCCESS);
    env_.clock().advance_ms(1000);
    const std::vector<uint64_t> cap = ticks("APP-ready cap (15000 ms) reached at 15000 ms");
    ASSERT_EQ(cap.size(), 1u) << all();
    EXPECT_EQ(cap[0] - t0, 15000u);
    EXPECT_EQ(count("KEX_TIMING phase=D0_WAIT_BEGIN"), 0u) << all();
    EXPECT_TRUE(zvp_wdf_queue_is_started(zvp_wdf_device_default_queue(device_)));
    EXPECT_EQ(ctx()->m_RetryRunning.load(), 0u);
    EXPECT_EQ(zvp_wdf_power_references(device_), 0);
    reader_.faults().answer_status.reset();
    ASSERT_EQ(host_.system_resume(device_), STATUS_SUCCESS);
}

// The watchdog armed while a round runs (an uncertain transaction pending)
// changes nothing: no latch is set, the round is not cut to one self-heal
// attempt, and the queue stays stopped until the round ends.
TEST_F(RetryWorkerTest, WatchdogArmedDuringARoundLeavesTheRoundAlone) {
    bring_up();
    reader_.faults().answer_status = 0x05;
    zv_StartKexRetry(ctx());
    zv_MarkTransportTransactionUncertain(ctx(), ZV_XACT_REASON_READ_FAILURE, false);
    env_.clock().advance_ms(600);  // between two firings
    const size_t attempts = count("EvtKexRetryTimer: attempt at");
    zv_ArmTransportSelfHealWatchdog(ctx());
    EXPECT_EQ(ctx()->m_WatchdogLatch.load(), 0u);
    env_.clock().advance_ms(5000);
    EXPECT_GT(count("EvtKexRetryTimer: attempt at"), attempts + 1) << all();
    EXPECT_EQ(count("self-heal attempt failed"), 0u) << all();
    EXPECT_EQ(ctx()->m_RetryRunning.load(), 1u);
    EXPECT_FALSE(zvp_wdf_queue_is_started(zvp_wdf_device_default_queue(device_)));
}

}  // namespace
