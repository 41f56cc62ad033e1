// The capture thread on the virtual clock: when it polls and when it
// suspends for each capture mode, what wakes it, the hold after a concluded
// match, the purpose rules, and the uncertain transport.
#include <gtest/gtest.h>

#include "zv_capture_test_fixture.h"
#include "zv_xact_gate.h"

namespace {

// Three seconds of each mode without a finger.
TEST_F(ZvCaptureFixture, CaptureModesDecideBetweenPollingAndSuspending) {
    struct Case {
        const char* what;
        std::optional<uint32_t> mode;
        uint32_t awake;
        int32_t last_power_action;
        size_t queries;
        const char* suspend_line;  // nullptr: never suspends
        size_t fdt_on;
    };
    const Case cases[] = {
        {"default, display on", std::nullopt, 1, 0, 61, nullptr, 0},
        {"default, display off", std::nullopt, 0, 0, 0, "after 0 ms,", 0},
        {"default, display off after hibernation", std::nullopt, 0, ZVP_POWER_ACTION_HIBERNATE, 21, "after 1050 ms,",
         0},
        {"default, display off after shutdown", 0u, 0, ZVP_POWER_ACTION_SHUTDOWN, 21, "after 1050 ms,", 0},
        {"default, display off after sleep", 0u, 0, ZVP_POWER_ACTION_SLEEP, 0, "after 0 ms,", 0},
        {"1, display on", 1u, 1, 0, 21, "after 1050 ms,", 0},
        {"2, display off", 2u, 0, 0, 61, nullptr, 1},
        {"7, display off", 7u, 0, 0, 61, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.mode) set_capture_mode(*c.mode);
        ctx_.m_SystemAwake.store(c.awake);
        ctx_.m_LastPowerAction.store(c.last_power_action);
        reader_.clear_transfers();
        log_clear();
        zvp_wdf_io_request* r = capture();
        run(3000);
        EXPECT_FALSE(result(r).completed);
        EXPECT_EQ(finger_queries(), c.queries);
        EXPECT_EQ(sent_count({0x82, 0x71, 0x02}), c.fdt_on);
        if (c.suspend_line) {
            EXPECT_EQ(lines(std::string("Finger poll timeout ") + c.suspend_line + " entering suspend.", 2), 1u);
            EXPECT_EQ(lines("Waiting for a wake event to start capturing...", 2), 1u);
            EXPECT_EQ(status_clears(), 1u);  // the suspend clears the finger status
            EXPECT_EQ(zvp_wdf_power_references(device_), 0) << "suspended without a power reference";
        } else {
            EXPECT_EQ(lines("entering suspend."), 0u);
            EXPECT_EQ(zvp_wdf_power_references(device_), 1) << "polling holds the power reference";
        }
        cancel(r);
        run(ZV_CAPTURE_POLL_INTERVAL_MS);
        EXPECT_EQ(result(r).status, STATUS_CANCELLED);
        zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "captureMode", 0);
    }
}

// Display off: the thread suspends at once with the LED breathing; a touch on
// the suspended link wakes it and the touch becomes the sample.
TEST_F(ZvCaptureFixture, ATouchOnTheSuspendedLinkWakesTheCapture) {
    features_.led_en = 1;
    ctx_.m_SystemAwake.store(0);
    zvp_wdf_io_request* r = capture();
    run(600);  // breathing on settles for 500 ms
    EXPECT_EQ(sent(), (std::vector<std::vector<uint8_t>>{{0x82, 0x78}, {0x37, 0x03, 0x06, 0x01}}));
    touch_.set_link_suspended(true);
    run(10000);
    EXPECT_FALSE(result(r).completed);
    EXPECT_EQ(finger_queries(), 0u);

    touch_.place("right-index");
    run(0);
    EXPECT_EQ(touch_.view().wakes, 1u);
    EXPECT_EQ(lines("Send Wake event from IoStart.", 2), 1u);
    EXPECT_EQ(lines("Wake event received.", 2), 1u);
    ASSERT_TRUE(result(r).completed) << all_lines();
    EXPECT_EQ(result(r).status, STATUS_SUCCESS);
    EXPECT_EQ(result(r).information, 158u);
    EXPECT_EQ(sent_count({0x37, 0x03, 0x06, 0x00}), 1u) << "constant light again while capturing";
    EXPECT_EQ(ctx_.m_AtcCommand.load(), 1) << "anti-touch enable asked after the wake";
    EXPECT_EQ(finger_queries(), 1u);
    EXPECT_EQ(lines("Got finger touched.", 3), 1u);
    EXPECT_EQ(zvp_wdf_power_references(device_), 0);
}

// Mode 1: a one-second window after the start and after each wake.
TEST_F(ZvCaptureFixture, ModeOnePollsOneSecondAfterEachWake) {
    set_capture_mode(1);
    zvp_wdf_io_request* r = capture();
    run(1100);
    EXPECT_EQ(finger_queries(), 21u);
    run(5000);
    EXPECT_EQ(finger_queries(), 21u) << "no polling while suspended";

    zvp_event_set(ctx_.m_hCaptureWakeEvent);  // as the display coming on does
    run(1100);
    EXPECT_EQ(finger_queries(), 42u);
    EXPECT_EQ(lines("Finger poll timeout after 1050 ms, entering suspend.", 2), 2u);

    touch_.set_link_suspended(true);
    touch_.place("left-index", vr_quality::smudged);
    run(0);
    ASSERT_TRUE(result(r).completed);
    EXPECT_EQ(result(r).output[156], VR_IMAGE_POOR_QUALITY);
}

// After the host concluded a match the thread waits up to 1.5 s for the
// request to go away before it talks to the MCU at all.
TEST_F(ZvCaptureFixture, ConcludedMatchHoldsOffTheMcu) {
    ctx_.m_MatchSucceeded.store(1);
    zvp_wdf_io_request* r = capture();
    run(700);
    EXPECT_TRUE(reader_.transfers().empty());
    cancel(r);
    run(10);
    ASSERT_TRUE(result(r).completed);
    EXPECT_EQ(result(r).status, STATUS_CANCELLED);
    EXPECT_TRUE(reader_.transfers().empty()) << "no MCU exchange";
    EXPECT_EQ(ctx_.m_MatchSucceeded.load(), 0);
    EXPECT_EQ(lines("Capture request was canceled. Exiting capture thread. (Request=0x", 2), 1u);

    // Not cancelled: after the hold the thread suspends at once (the match
    // is concluded) and consumes the flag.
    ctx_.m_MatchSucceeded.store(1);
    const uint64_t t0 = now();
    r = capture();
    run(1490);
    EXPECT_TRUE(reader_.transfers().empty());
    run(20);
    EXPECT_EQ(sent(), (std::vector<std::vector<uint8_t>>{{0x82, 0x78}}));
    EXPECT_EQ(lines("Finger poll timeout after 0 ms, entering suspend."), 1u);
    EXPECT_EQ(ctx_.m_MatchSucceeded.load(), 0);
    EXPECT_GE(now() - t0, 1500u);
}

// Polling without end (mode 2): only the first capture after a concluded
// match is held; the hold consumes the flag, so the capture after it polls
// at once and takes a touch that comes straight away.
TEST_F(ZvCaptureFixture, PollingWithoutEndHoldsOnlyTheFirstCaptureAfterAMatch) {
    set_capture_mode(2);
    ctx_.m_MatchSucceeded.store(1);
    zvp_wdf_io_request* first = capture();
    run(ZV_CAPTURE_MATCH_HOLD_MS - 10);
    EXPECT_TRUE(reader_.transfers().empty());
    run(20);
    EXPECT_EQ(finger_queries(), 1u);
    EXPECT_EQ(ctx_.m_MatchSucceeded.load(), 0);
    touch_.place("right-index");
    run(ZV_CAPTURE_POLL_INTERVAL_MS);
    ASSERT_TRUE(result(first).completed) << all_lines();
    touch_.lift();

    reader_.clear_transfers();
    zvp_wdf_io_request* second = capture();
    EXPECT_EQ(finger_queries(), 1u) << "polled at once";
    touch_.place("right-index");
    run(ZV_CAPTURE_POLL_INTERVAL_MS);
    ASSERT_TRUE(result(second).completed) << all_lines();
    EXPECT_EQ(result(second).status, STATUS_SUCCESS);
}

// Identify then enroll: the enroll waits for a touch of its own (the
// identify's touch is never taken as an enroll touch); enroll then identify:
// the identify starts from a cleared finger status. The product clears the
// finger status at the start of every capture (leave_fdt 0), as the virtual
// reader's own does.
TEST_F(ZvCaptureFixture, PurposeRulesBetweenIdentifyAndEnroll) {
    features_.leave_fdt = 0;
    zvp_wdf_io_request* identify = capture(capture_params{ZV_PURPOSE_IDENTIFY});
    touch_.place("right-index");
    run(50);
    ASSERT_TRUE(result(identify).completed);
    touch_.lift();

    reader_.clear_transfers();
    zvp_wdf_io_request* enroll = capture(capture_params{ZV_PURPOSE_ENROLL});
    run(0);
    EXPECT_FALSE(result(enroll).completed) << "the identify's touch does not count for the enroll";
    EXPECT_EQ(sent(), (std::vector<std::vector<uint8_t>>{{0x82, 0x78}, {0x80, 0x02, 0x01}}));
    touch_.set_purpose(vr_touch_purpose::enroll);
    touch_.set_enroll_remaining(3);
    touch_.place("left-index");
    run(ZV_CAPTURE_POLL_INTERVAL_MS);
    ASSERT_TRUE(result(enroll).completed);
    EXPECT_EQ(result(enroll).status, STATUS_SUCCESS);
    EXPECT_EQ(result(enroll).output[ZV_CAPTURE_STATE_OFFSET + 1], 2) << "the enroll step ran on the new touch";
    EXPECT_EQ(ctx_.m_LastCapturePurpose, ZV_PURPOSE_ENROLL);
    touch_.lift();

    reader_.clear_transfers();
    zvp_wdf_io_request* again = capture(capture_params{ZV_PURPOSE_IDENTIFY});
    run(100);
    EXPECT_FALSE(result(again).completed) << "the enroll's touch was cleared";
    const auto wire = sent();
    ASSERT_GE(wire.size(), 3u);
    EXPECT_EQ(wire[0], (std::vector<uint8_t>{0x82, 0x78}));  // enroll then identify
    EXPECT_EQ(wire[1], (std::vector<uint8_t>{0x82, 0x78}));  // every capture's start
    EXPECT_EQ(wire[2], (std::vector<uint8_t>{0x80, 0x02, 0x01}));
    EXPECT_EQ(ctx_.m_LastCapturePurpose, ZV_PURPOSE_IDENTIFY);
}

TEST_F(ZvCaptureFixture, UncertainTransportWhileSuspendedEndsTheCaptureNotReady) {
    set_capture_mode(1);
    zvp_wdf_io_request* r = capture();
    run(2000);
    ASSERT_EQ(lines("Waiting for a wake event to start capturing..."), 1u);
    reader_.clear_transfers();
    zv_MarkTransportTransactionUncertain(&ctx_, ZV_XACT_REASON_READ_FAILURE, false);
    run(0);
    ASSERT_TRUE(result(r).completed);
    EXPECT_EQ(result(r).status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(result(r).information, 0u);
    EXPECT_TRUE(reader_.transfers().empty());
    EXPECT_EQ(lines("XACT_REJECTED operation=CaptureThread"), 1u);
    EXPECT_EQ(ctx_.m_CaptureActive.load(), 0);
}

// Release of the hardware ends a waiting capture before the transport goes:
// the request is answered not ready and the thread is gone.
TEST_F(ZvCaptureFixture, ReleaseEndsTheCaptureAndItsThread) {
    set_capture_mode(1);
    zvp_wdf_io_request* r = capture();
    run(2000);
    zv_CaptureRelease(&ctx_);
    EXPECT_EQ(result(r).status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(ctx_.m_hCaptureThread, nullptr);
    EXPECT_EQ(lines("Capture request ended while suspended. Exiting capture thread."), 1u);
    EXPECT_EQ(zvp_wdf_power_references(device_), 0);
}

}  // namespace
