// Capture requests answered at once (busy, buffers, size negotiation,
// unsupported parameters) and the capture data of a completed capture.
#include <gtest/gtest.h>

#include "zv_capture_test_fixture.h"

namespace {

TEST_F(ZvCaptureFixture, RequestsThatCannotBeCapturedAreAnsweredAtOnce) {
    struct Case {
        const char* what;
        capture_params p;
        NTSTATUS status;
        size_t information;
        uint32_t payload_size;  // first 4 bytes of the output
        uint32_t hresult;
        uint32_t sensor_status;
    };
    auto with = [](auto change) {
        capture_params p;
        change(p);
        return p;
    };
    const Case cases[] = {
        {"purpose 0", with([](auto& p) { p.purpose = 0; }), 0, 24, 24, ZV_WINBIO_E_UNSUPPORTED_PURPOSE, 3},
        {"purpose 3", with([](auto& p) { p.purpose = 3; }), 0, 24, 24, ZV_WINBIO_E_UNSUPPORTED_PURPOSE, 3},
        {"format type", with([](auto& p) { p.type = 0x0402; }), 0, 24, 24, ZV_WINBIO_E_UNSUPPORTED_DATA_FORMAT, 3},
        {"format owner", with([](auto& p) { p.owner = 0x001C; }), 0, 24, 24, ZV_WINBIO_E_UNSUPPORTED_DATA_FORMAT, 3},
        {"flags 0x22", with([](auto& p) { p.flags = 0x22; }), 0, 24, 24, ZV_WINBIO_E_UNSUPPORTED_DATA_TYPE, 3},
        {"flags 0x10", with([](auto& p) { p.flags = 0x10; }), 0, 24, 24, ZV_WINBIO_E_UNSUPPORTED_DATA_TYPE, 3},
        {"flags 0", with([](auto& p) { p.flags = 0; }), 0, 24, 24, ZV_WINBIO_E_UNSUPPORTED_DATA_TYPE, 3},
        // The purpose is checked first: the first failure is the one reported.
        {"all wrong", with([](auto& p) { p.purpose = 0, p.type = 0, p.flags = 0; }), 0, 24, 24,
         ZV_WINBIO_E_UNSUPPORTED_PURPOSE, 3},
        {"output 100", with([](auto& p) { p.output_length = 100; }), 0, 4, 162, 0, 0},
        {"output 4", with([](auto& p) { p.output_length = 4; }), 0, 4, 162, 0, 0},
        {"output 3", with([](auto& p) { p.output_length = 3; }), STATUS_BUFFER_TOO_SMALL, 0, 0, 0, 0},
        {"input 31", with([](auto& p) { p.input_length = 31; }), STATUS_BUFFER_TOO_SMALL, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        zvp_wdf_io_request* r = capture(c.p);
        const zvp_wdf_request_result res = result(r);
        ASSERT_TRUE(res.completed) << c.what;
        EXPECT_EQ(res.status, c.status) << c.what;
        EXPECT_EQ(res.information, c.information) << c.what;
        if (c.p.output_length >= 4) {
            EXPECT_EQ(out32(r, 0), c.payload_size) << c.what;
        }
        if (c.information == 24) {
            EXPECT_EQ(out32(r, 4), c.hresult) << c.what;
            EXPECT_EQ(out32(r, 8), c.sensor_status) << c.what;
            EXPECT_EQ(out32(r, 16), 0u) << c.what;
        }
        EXPECT_EQ(ctx_.m_PendingRequest, nullptr) << c.what;
        EXPECT_EQ(ctx_.m_hCaptureThread, nullptr) << c.what << ": no thread for an answered request";
    }
    EXPECT_EQ(lines("Does not support purpose: 0."), 2u);
    EXPECT_EQ(lines("Insufficient cache.", 0), 2u);
    EXPECT_EQ(lines("OnCaptureData WdfRequestRetrieveInputBuffer failed(c0000023)."), 1u);
    EXPECT_EQ(lines("OnCaptureData WdfRequestRetrieveOutputBuffer failed(c0000023)."), 1u);
    EXPECT_TRUE(sent().empty());
}

TEST_F(ZvCaptureFixture, ASecondCaptureWhileOneIsPendingIsBusyAndLeavesTheFirstAlone) {
    capture_params audit;
    audit.purpose = ZV_PURPOSE_AUDIT;
    audit.flags = 0x80;
    zvp_wdf_io_request* first = capture(audit);
    run(100);
    EXPECT_FALSE(result(first).completed);
    EXPECT_EQ(lines("Capture Data Purpose: WINBIO_PURPOSE_AUDIT.(128)", 2), 1u);

    zvp_wdf_io_request* second = capture();
    EXPECT_TRUE(result(second).completed);
    EXPECT_EQ(result(second).status, static_cast<NTSTATUS>(ZV_WINBIO_E_DEVICE_BUSY));
    EXPECT_EQ(result(second).information, 0u);
    EXPECT_EQ(lines("Already have a pending capture request, directly completed.", 4), 1u);

    touch_.place("right-index");
    run(50);
    EXPECT_TRUE(result(first).completed);
    EXPECT_EQ(result(first).status, STATUS_SUCCESS);
}

// A caller's capture is cancelled right after it was accepted, and the next
// caller's capture is accepted, before the first one's buffers are taken;
// taking them then fails. That failure belongs to the cancelled request: the
// next caller's capture stays pending and completes with its own finger.
TEST_F(ZvCaptureFixture, AFailureOfACancelledCaptureLeavesTheNextCallersCaptureAlone) {
    zvp_wdf_io_request* next = nullptr;
    zv_CaptureAfterAcceptForTesting([&](zvp_wdf_io_request* first) {
        zv_CaptureAfterAcceptForTesting(nullptr);
        zvp_wdf_request_cancel_for_testing(first);  // no thread yet: completes at once
        next = capture();
    });
    capture_params short_input;
    short_input.input_length = 8;
    zvp_wdf_io_request* first = capture(short_input);
    zv_CaptureAfterAcceptForTesting(nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(result(first).status, STATUS_CANCELLED);
    EXPECT_EQ(result(first).completions, 1u);
    EXPECT_FALSE(result(next).completed) << all_lines();
    EXPECT_EQ(ctx_.m_PendingRequest, next);

    run(100);
    EXPECT_FALSE(result(next).completed);
    touch_.place("right-index");
    run(ZV_CAPTURE_POLL_INTERVAL_MS);
    ASSERT_TRUE(result(next).completed) << all_lines();
    EXPECT_EQ(result(next).status, STATUS_SUCCESS);
    EXPECT_EQ(result(next).information, 158u);
    EXPECT_EQ(result(next).completions, 1u);
}

// The same when the first request was completed by a release of the device
// rather than cancelled: it is no longer the pending one, and its failure
// touches neither it again nor the request pending now.
TEST_F(ZvCaptureFixture, AFailureOfAReleasedCaptureLeavesTheNextCallersCaptureAlone) {
    zvp_wdf_io_request* next = nullptr;
    zv_CaptureAfterAcceptForTesting([&](zvp_wdf_io_request*) {
        zv_CaptureAfterAcceptForTesting(nullptr);
        zv_CaptureRelease(&ctx_);
        next = capture();
    });
    capture_params short_input;
    short_input.input_length = 8;
    zvp_wdf_io_request* first = capture(short_input);
    zv_CaptureAfterAcceptForTesting(nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(result(first).status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(result(first).completions, 1u);
    // Whatever the released device answers the next caller, it is not the
    // first request's short-buffer failure.
    if (result(next).completed) {
        EXPECT_NE(result(next).status, STATUS_BUFFER_TOO_SMALL) << all_lines();
    }
    EXPECT_LE(result(next).completions, 1u);
}

// A finger gives the capture data with the MCU's two state bytes at 156.
TEST_F(ZvCaptureFixture, ACompletedCaptureCarriesTheImageStateInItsRecord) {
    touch_.set_purpose(vr_touch_purpose::enroll);
    touch_.set_enroll_remaining(4);
    zvp_wdf_io_request* r = capture(capture_params{ZV_PURPOSE_ENROLL});
    touch_.place("left-thumb");
    run(50);
    const zvp_wdf_request_result res = result(r);
    ASSERT_TRUE(res.completed) << all_lines();
    EXPECT_EQ(res.status, STATUS_SUCCESS);
    EXPECT_EQ(res.information, 158u);

    struct Field {
        size_t offset;
        size_t size;
        uint64_t value;
    };
    const Field fields[] = {
        {0, 4, 158},          {4, 4, 0},        {8, 4, 1},
        {12, 4, 0},           {16, 4, 138},     {20, 4, 48},
        {24, 4, 32},          {28, 4, 40},      {32, 4, 80},
        {36, 4, 18},          {40, 4, 120},     {44, 4, 0},
        {48, 4, 0},           {52, 8, 0},       {84, 8, 0},
        {92, 2, 0x001B},      {94, 2, 0x0401},  {96, 2, 0x001B},
        {98, 2, 0x0401},      {100, 8, 40},     {108, 4, 0x46495200},
        {112, 4, 0x30313000}, {116, 2, 0x001B}, {118, 2, 0x0401},
        {120, 2, 1},          {122, 2, 31},     {124, 2, 508},
        {126, 2, 508},        {128, 2, 508},    {130, 2, 508},
        {132, 1, 1},          {133, 1, 2},      {134, 1, 8},
        {135, 1, 0},          {136, 4, 0},      {140, 4, 18},
        {144, 2, 80},         {146, 2, 64},     {148, 1, 2},
        {149, 1, 1},          {150, 1, 1},      {151, 1, 254},
        {152, 1, 2},          {153, 3, 0},      {156, 1, 0x00},  // result: ok
        {157, 1, 3},                                             // detail: touches still needed
    };
    for (const Field& f : fields) {
        uint64_t v = 0;
        for (size_t i = 0; i < f.size; ++i) v |= static_cast<uint64_t>(res.output[f.offset + i]) << (8 * i);
        EXPECT_EQ(v, f.value) << "offset " << f.offset;
    }
    EXPECT_EQ(res.output[108], 0x00);  // the format identifier as a little-endian value
    EXPECT_EQ(res.output[109], 0x52);
    EXPECT_EQ(lines("Algo Enroll/Verify Result = (0x00, 0x03).", 2), 1u);
    EXPECT_EQ(lines("Capture done: SensorStatus=1, PayloadSize=158.", 3), 1u);
    EXPECT_EQ(ctx_.m_LastCapturePurpose, ZV_PURPOSE_ENROLL);
}

}  // namespace
