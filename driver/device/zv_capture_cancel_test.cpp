// Cancelling a capture at each step of its thread: the request completes
// cancelled within 2 s of virtual time even when the thread is stuck, it is
// completed exactly once, and a thread that comes back late writes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "zv_capture_test_fixture.h"
#include "zv_mutex_object.h"

namespace {

struct cancel_case {
    const char* step;
    std::function<void(ZvCaptureFixture&)> arrange;  // before the capture
    capture_params params;
    uint64_t cancel_at;  // ms after the capture started
    bool mcu_locked;     // the test holds the command lock: the thread is stuck in an MCU exchange
};

class ZvCaptureCancel : public ZvCaptureFixture, public ::testing::WithParamInterface<cancel_case> {};

TEST_P(ZvCaptureCancel, CompletesCancelledWithinTwoSecondsAndOnlyOnce) {
    const cancel_case& c = GetParam();
    if (c.arrange) c.arrange(*this);
    std::optional<zv_command_lock_guard> mcu;
    if (c.mcu_locked) mcu.emplace();
    zvp_wdf_io_request* r = capture(c.params);
    run(c.cancel_at);
    ASSERT_FALSE(result(r).completed) << all_lines();

    touch_.place("right-index");  // a finger now would be the sample, if anything still wrote it
    cancel(r);
    const uint64_t cancelled_at = now();
    if (c.mcu_locked) {
        run(ZV_CAPTURE_CANCEL_WAIT_MS - 1);
        EXPECT_FALSE(result(r).completed);
    }
    run(c.mcu_locked ? 1 : ZV_CAPTURE_POLL_INTERVAL_MS);
    const zvp_wdf_request_result res = result(r);
    ASSERT_TRUE(res.completed) << all_lines();
    EXPECT_EQ(res.status, STATUS_CANCELLED);
    EXPECT_EQ(res.information, 0u);
    EXPECT_LE(now() - cancelled_at, ZV_CAPTURE_CANCEL_WAIT_MS);
    EXPECT_EQ(lines("<<<<< CaptureDateEvtRequestCancel 0x", 2), 1u);
    EXPECT_EQ(ctx_.m_AtcCommand.load(), 0) << "anti-touch disable posted";
    EXPECT_EQ(lines("did not exit within 2s"), c.mcu_locked ? 1u : 0u);

    // The stuck thread comes back after the request is gone: whatever it
    // does now, the cancelled request's buffer stays as it was.
    std::vector<uint8_t> before(res.output, res.output + ZV_CAPTURE_DATA_REQUIRED);
    mcu.reset();
    run(ZV_CAPTURE_POLL_INTERVAL_MS);
    const zvp_wdf_request_result after = result(r);
    EXPECT_EQ(after.completions, 1u);
    EXPECT_EQ(std::memcmp(after.output, before.data(), before.size()), 0);

    // The next capture starts once the old thread is gone, and works.
    touch_.lift();
    zvp_wdf_io_request* next = capture();
    touch_.place("left-index");
    run(ZV_CAPTURE_POLL_INTERVAL_MS);
    EXPECT_EQ(result(next).status, STATUS_SUCCESS) << all_lines();
    EXPECT_EQ(result(next).information, 158u);
    EXPECT_EQ(zvp_wdf_power_references(device_), 0);
}

capture_params enroll_params() {
    capture_params p;
    p.purpose = ZV_PURPOSE_ENROLL;
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ZvCaptureCancel,
    ::testing::Values(
        cancel_case{"match_hold", [](ZvCaptureFixture& f) { f.ctx_.m_MatchSucceeded.store(1); }, {}, 300, false},
        cancel_case{"poll_sleep", nullptr, {}, 120, false},
        cancel_case{"suspended", [](ZvCaptureFixture& f) { f.set_capture_mode(1); }, {}, 1500, false},
        // Stuck in the MCU exchanges: the start's finger-status clear, a
        // finger query, the image-state read of an enroll right after an
        // identify (no query first).
        cancel_case{"start_clear", [](ZvCaptureFixture& f) { f.features_.leave_fdt = 0; }, {}, 0, true},
        cancel_case{"finger_query", nullptr, {}, 0, true},
        cancel_case{"image_read", [](ZvCaptureFixture& f) { f.ctx_.m_LastCapturePurpose = ZV_PURPOSE_IDENTIFY; },
                    enroll_params(), 0, true}),
    [](const ::testing::TestParamInfo<cancel_case>& info) { return std::string(info.param.step); });

TEST_F(ZvCaptureFixture, LateImageStateAfterACancelWritesNothing) {
    ctx_.m_LastCapturePurpose = ZV_PURPOSE_IDENTIFY;
    std::optional<zv_command_lock_guard> mcu(std::in_place);
    touch_.place("right-index");
    zvp_wdf_io_request* r = capture(enroll_params());
    cancel(r);
    run(ZV_CAPTURE_CANCEL_WAIT_MS);
    ASSERT_EQ(result(r).status, STATUS_CANCELLED);
    mcu.reset();
    run(0);
    EXPECT_EQ(lines("OnCaptureDone: request already cancelled, skipping writes.", 2), 1u) << all_lines();
    EXPECT_EQ(lines("Algo Enroll/Verify Result"), 1u) << "the MCU did answer";
    const zvp_wdf_request_result res = result(r);
    EXPECT_EQ(res.completions, 1u);
    // The header of an accepted capture and nothing of the sample.
    std::vector<uint8_t> header(ZV_CAPTURE_DATA_REQUIRED, 0);
    header[0] = 24;
    header[8] = ZV_WINBIO_SENSOR_FAILURE;
    EXPECT_EQ(std::vector<uint8_t>(res.output, res.output + ZV_CAPTURE_DATA_REQUIRED), header);
}

TEST_F(ZvCaptureFixture, CancelBeforeTheRequestIsMarkedCompletesItWithoutAThread) {
    std::vector<uint8_t> in(ZV_CAPTURE_PARAMETERS_SIZE, 0);
    in[4] = ZV_PURPOSE_IDENTIFY;
    in[6] = 0x1B;
    in[8] = 0x01;
    in[9] = 0x04;
    in[28] = 0x01;
    zvp_wdf_io_request* r = zvp_wdf_request_create_for_testing(queue_, IOCTL_BIOMETRIC_CAPTURE_DATA, in.data(),
                                                               in.size(), ZV_CAPTURE_DATA_REQUIRED);
    zvp_wdf_request_cancel_for_testing(r);
    OnCaptureData(r, &ctx_);
    EXPECT_EQ(result(r).status, STATUS_CANCELLED);
    EXPECT_EQ(result(r).completions, 1u);
    EXPECT_EQ(ctx_.m_PendingRequest, nullptr);
    EXPECT_EQ(ctx_.m_hCaptureThread, nullptr);
    zvp_wdf_request_delete_for_testing(r);
}

// Many captures, cancelled at varying points or completed by a finger: every
// request completes exactly once, nothing leaks (the sanitizer builds check)
// and nothing hangs.
TEST_F(ZvCaptureFixture, ThousandCaptureAndCancelCycles) {
    set_capture_mode(1);
    features_.leave_fdt = 0;                  // every capture starts from a cleared finger status
    const uint64_t points[] = {0, 60, 1100};  // starting, polling, suspended
    size_t cancelled = 0;
    for (int i = 0; i < 1000; ++i) {
        zvp_wdf_io_request* r = capture();
        run(points[i % 3]);
        if (i % 7 == 0) {
            touch_.set_link_suspended(true);
            touch_.place("f");
            run(ZV_CAPTURE_POLL_INTERVAL_MS);
            touch_.lift();
        } else {
            cancel(r);
            run(ZV_CAPTURE_POLL_INTERVAL_MS);
            ++cancelled;
        }
        const zvp_wdf_request_result res = result(r);
        ASSERT_TRUE(res.completed) << i << "\n" << all_lines();
        ASSERT_EQ(res.completions, 1u) << i;
        ASSERT_EQ(res.status, i % 7 == 0 ? STATUS_SUCCESS : STATUS_CANCELLED) << i;
        if (i % 50 == 0) log_clear();
    }
    EXPECT_EQ(cancelled, 857u);
    EXPECT_EQ(zvp_wdf_power_references(device_), 0);
    EXPECT_EQ(ctx_.m_PendingRequest, nullptr);
}

}  // namespace
