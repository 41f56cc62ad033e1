// The sensor adapter's capture entries against the scripted driver: status,
// attributes, the format and size learnt by the first capture, finish, push,
// cancel and detach.
#include <gtest/gtest.h>

#include <thread>

#include "zv_sensor_testing.h"
#include "zvp_sync.h"

namespace {

TEST_F(ZvSensor, InterfaceTableAndItsFixedAnswers) {
    EXPECT_EQ(sensor_->Version.MajorVersion, 6);
    EXPECT_EQ(sensor_->Version.MinorVersion, 0);
    EXPECT_EQ(sensor_->Type, WINBIO_ADAPTER_TYPE_SENSOR);
    EXPECT_EQ(sensor_->Size, 280u);
    const WINBIO_UUID id = {0xa545298c, 0xec34, 0x4306, {0x84, 0x12, 0x83, 0x12, 0x5d, 0xca, 0xfa, 0xe1}};
    EXPECT_EQ(std::memcmp(&sensor_->AdapterId, &id, sizeof id), 0);
    auto** entries = reinterpret_cast<void**>(&sensor_->Attach);
    for (int i = 0; i < 31; ++i) EXPECT_NE(entries[i], nullptr) << i;
    EXPECT_TRUE(logged("Implementing SensorAdapter interface version 6.0"));

    EXPECT_EQ(sensor_->Attach(&pipe_), WINBIO_E_INVALID_DEVICE_STATE);  // already attached
    EXPECT_EQ(sensor_->SetMode(&pipe_, 1), S_OK);
    EXPECT_EQ(sensor_->SetIndicatorStatus(&pipe_, 1), E_NOTIMPL);
    EXPECT_EQ(sensor_->ControlUnit(&pipe_, 0, nullptr, 0, nullptr, 0, nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(sensor_->StartCaptureEx(&pipe_, 1, nullptr, 0, 0, nullptr), E_NOTIMPL);
    for (uint32_t event : {4u, 10u, 18u}) EXPECT_EQ(sensor_->NotifyPowerChange(&pipe_, event), S_OK);
    EXPECT_EQ(sensor_->NotifyPowerChange(&pipe_, 7), E_INVALIDARG);
    EXPECT_TRUE(logged("PBT_APMRESUMEAUTOMATIC"));

    std::vector<uint8_t> info(WINBIO_EXTENDED_SENSOR_INFO_SIZE, 0xCC);
    auto* ext = reinterpret_cast<WINBIO_EXTENDED_SENSOR_INFO*>(info.data());
    EXPECT_EQ(sensor_->QueryExtendedInfo(&pipe_, ext, WINBIO_EXTENDED_SENSOR_INFO_SIZE - 1), E_INVALIDARG);
    EXPECT_EQ(sensor_->QueryExtendedInfo(&pipe_, ext, WINBIO_EXTENDED_SENSOR_INFO_SIZE), S_OK);
    EXPECT_EQ(ext->GenericSensorCapabilities, 0x701u);
    EXPECT_EQ(ext->Factor, WINBIO_TYPE_FINGERPRINT);
    EXPECT_EQ(ext->Specific[0], 0u);
    EXPECT_TRUE(logged("'SensorAdapterSetMode, (0x0)' leave("));

    WINBIO_SENSOR_STATUS st = 0;
    EXPECT_EQ(sensor_->QueryStatus(&pipe_, &st), S_OK);
    EXPECT_EQ(st, WINBIO_SENSOR_READY);
    EXPECT_EQ(sensor_->Reset(&pipe_), S_OK);
    driver_->reset_status = static_cast<uint32_t>(WINBIO_E_DEVICE_BUSY);
    EXPECT_EQ(sensor_->Reset(&pipe_), WINBIO_E_DEVICE_FAILURE);
}

TEST_F(ZvSensor, StartCaptureRefusesANotReadySensorBeforeAnyCapture) {
    struct {
        uint32_t status;
        HRESULT expected;
    } cases[] = {{WINBIO_SENSOR_BUSY, WINBIO_E_DEVICE_BUSY},
                 {WINBIO_SENSOR_FAILURE, WINBIO_E_INVALID_DEVICE_STATE},
                 {WINBIO_SENSOR_NOT_CALIBRATED, WINBIO_E_INVALID_DEVICE_STATE}};
    for (const auto& c : cases) {
        driver_->status = c.status;
        PWINBIO_OVERLAPPED ov = nullptr;
        EXPECT_EQ(sensor_->StartCapture(&pipe_, WINBIO_PURPOSE_VERIFY, &ov), c.expected) << c.status;
        EXPECT_EQ(ov, nullptr);
    }
    EXPECT_EQ(driver_->count(ZV_IOCTL_CAPTURE_DATA), 0u);
    EXPECT_EQ(driver_->count(ZV_IOCTL_GET_SENSOR_STATUS), 4u);  // not calibrated asks twice
    PWINBIO_OVERLAPPED ov = nullptr;
    EXPECT_EQ(sensor_->StartCapture(&pipe_, WINBIO_NO_PURPOSE_AVAILABLE, &ov), E_INVALIDARG);
}

// The format and the size are learnt by the first capture and kept.
TEST_F(ZvSensor, FormatAndSizeAreLearntOnce) {
    struct {
        WINBIO_REGISTERED_FORMAT preferred;
        WINBIO_REGISTERED_FORMAT listed;  // the sensor's one supported format
        WINBIO_REGISTERED_FORMAT used;
        uint32_t count = 0;  // the format count the sensor claims; 0: the one it lists
    } cases[] = {
        {{ZV_FORMAT_OWNER, ZV_FORMAT_TYPE}, {ZV_FORMAT_OWNER, ZV_FORMAT_TYPE}, {ZV_FORMAT_OWNER, ZV_FORMAT_TYPE}},
        {{0x0101, 0x0202}, {ZV_FORMAT_OWNER, ZV_FORMAT_TYPE}, {ZV_FORMAT_OWNER, ZV_FORMAT_TYPE}},
        {{0x0009, 0x0007}, {0x0009, 0x0007}, {0x0009, 0x0007}},
        // A forged count is read only as far as the attributes returned.
        {{0x0101, 0x0202}, {ZV_FORMAT_OWNER, ZV_FORMAT_TYPE}, {ZV_FORMAT_OWNER, ZV_FORMAT_TYPE}, 0xFFFFFFFF}};
    for (const auto& c : cases) {
        ASSERT_EQ(sensor_->Detach(&pipe_), S_OK);
        ASSERT_EQ(sensor_->Attach(&pipe_), S_OK);
        driver_->captures.clear();
        driver_->capture_lengths.clear();
        driver_->codes.clear();
        fake_engine::preferred = c.preferred;
        driver_->formats = {c.listed};
        driver_->format_count = c.count;
        for (int round = 0; round < 2; ++round) {
            start_pending(WINBIO_PURPOSE_ENROLL);
            EXPECT_EQ(complete(capture_answer(WINBIO_SENSOR_ACCEPT, 142)), S_OK);
        }
        EXPECT_EQ(driver_->count(ZV_IOCTL_GET_ATTRIBUTES), 1u);
        ASSERT_EQ(driver_->capture_lengths, (std::vector<uint32_t>{4, 162, 162}));
        WINBIO_CAPTURE_PARAMETERS params;
        std::memcpy(&params, driver_->captures.back().data(), sizeof params);
        EXPECT_EQ(params.PayloadSize, 32u);
        EXPECT_EQ(params.Purpose, WINBIO_PURPOSE_ENROLL);
        EXPECT_EQ(params.Format.Owner, c.used.Owner);
        EXPECT_EQ(params.Format.Type, c.used.Type);
        EXPECT_EQ(params.Flags, WINBIO_DATA_FLAG_RAW);
    }
}

// A capture answered with the size alone grows the buffer; the next capture
// sends the size asked for.
TEST_F(ZvSensor, AFourByteAnswerIsABadCaptureAndTheNextUsesTheSize) {
    start_pending();
    std::vector<uint8_t> size_only(4);
    put32(size_only, 0, 300);
    EXPECT_EQ(complete(size_only), WINBIO_E_BAD_CAPTURE);
    EXPECT_TRUE(logged("Bad caputre."));
    start_pending();
    EXPECT_EQ(driver_->capture_lengths.back(), 300u);
    EXPECT_EQ(complete(capture_answer(WINBIO_SENSOR_ACCEPT, 200)), S_OK);
}

// A capture the driver completes before the request returns (a finger
// already down at the capture thread's first poll, a size answer) is handed
// over like a pending one: the overlapped block with its event set, and
// finish capture reads the result. Only a refusal in the header fails the
// start.
TEST_F(ZvSensor, ACaptureCompletedAtOnceIsFinishedLikeAPendingOne) {
    start_pending();  // learns the size; the second capture pends
    ASSERT_EQ(complete(capture_answer(WINBIO_SENSOR_ACCEPT, 142)), S_OK);
    std::vector<uint8_t> size_only(4);
    put32(size_only, 0, 300);
    std::vector<uint8_t> refusal = capture_answer(WINBIO_SENSOR_READY, 0);
    put32(refusal, WINBIO_CAPTURE_DATA_STATUS, static_cast<uint32_t>(WINBIO_E_UNSUPPORTED_DATA_TYPE));
    struct {
        std::vector<uint8_t> answer;
        HRESULT started, finished;
        bool pushed;  // the sample reached the engine
    } cases[] = {{capture_answer(WINBIO_SENSOR_ACCEPT, 142), S_OK, S_OK, true},
                 {size_only, S_OK, WINBIO_E_BAD_CAPTURE, false},
                 {refusal, WINBIO_E_UNSUPPORTED_DATA_TYPE, S_OK, false}};
    for (const auto& c : cases) {
        driver_->capture_at_once = c.answer;
        fake_engine::accepted.clear();
        PWINBIO_OVERLAPPED ov = nullptr;
        EXPECT_EQ(sensor_->StartCapture(&pipe_, WINBIO_PURPOSE_IDENTIFY, &ov), c.started) << c.answer.size();
        if (FAILED(c.started)) {
            EXPECT_EQ(ov, nullptr);
            continue;
        }
        ASSERT_NE(ov, nullptr);
        EXPECT_EQ(zvp_event_wait(ov->event, 0), ZVP_WAIT_OBJECT_0);
        WINBIO_REJECT_DETAIL detail = 0;
        EXPECT_EQ(sensor_->FinishCapture(&pipe_, &detail), c.finished) << c.answer.size();
        if (SUCCEEDED(c.finished)) {
            EXPECT_EQ(sensor_->PushDataToEngine(&pipe_, WINBIO_PURPOSE_IDENTIFY, 0, &detail), S_OK);
        }
        EXPECT_EQ(!fake_engine::accepted.empty(), c.pushed);
    }
    // The size answer grew the buffer for the captures after it.
    EXPECT_EQ(driver_->capture_lengths, (std::vector<uint32_t>{4, 162, 162, 162, 300}));
}

// A driver answering a capture at once with too little: a header whose size
// points past the bytes returned, a header cut short, no bytes at all. The
// start hands the block over, finish refuses the answer, nothing of it is
// exported or pushed, a cancel after it finds nothing to cancel, and the
// next capture pends as usual.
TEST_F(ZvSensor, AShortAnswerCompletedAtOnceIsRefusedAtFinish) {
    start_pending();
    ASSERT_EQ(complete(capture_answer(WINBIO_SENSOR_ACCEPT, 142)), S_OK);
    std::vector<uint8_t> lying = capture_answer(WINBIO_SENSOR_ACCEPT, 4);
    put32(lying, WINBIO_CAPTURE_DATA_SIZE, 140);
    std::vector<uint8_t> cut = capture_answer(WINBIO_SENSOR_ACCEPT, 0);
    cut.resize(WINBIO_CAPTURE_DATA_SENSOR_STATUS + 4);
    struct {
        std::vector<uint8_t> answer;
        HRESULT finished;
    } cases[] = {{lying, WINBIO_E_BAD_CAPTURE}, {cut, WINBIO_E_BAD_CAPTURE}, {{}, WINBIO_E_INVALID_DEVICE_STATE}};
    for (const auto& c : cases) {
        driver_->capture_at_once = c.answer;
        driver_->empty_at_once = c.answer.empty();
        PWINBIO_OVERLAPPED ov = nullptr;
        ASSERT_EQ(sensor_->StartCapture(&pipe_, WINBIO_PURPOSE_IDENTIFY, &ov), S_OK) << c.answer.size();
        ASSERT_NE(ov, nullptr);
        EXPECT_EQ(zvp_event_wait(ov->event, 0), ZVP_WAIT_OBJECT_0);
        EXPECT_EQ(sensor_->Cancel(&pipe_), S_OK);
        WINBIO_REJECT_DETAIL detail = 0;
        EXPECT_EQ(sensor_->FinishCapture(&pipe_, &detail), c.finished) << c.answer.size();
        WINBIO_BIR* copy = nullptr;
        size_t size = 0;
        EXPECT_EQ(sensor_->ExportSensorData(&pipe_, &copy, &size), WINBIO_E_NO_CAPTURE_DATA) << c.answer.size();
        EXPECT_NE(sensor_->PushDataToEngine(&pipe_, WINBIO_PURPOSE_IDENTIFY, 0, &detail), S_OK);
        EXPECT_TRUE(fake_engine::accepted.empty());
    }
    driver_->capture_at_once.clear();
    driver_->empty_at_once = false;
    start_pending();
    EXPECT_EQ(complete(capture_answer(WINBIO_SENSOR_ACCEPT, 142)), S_OK);
    // Completed at once and never finished: the detach in TearDown does not wait for it.
    driver_->capture_at_once = capture_answer(WINBIO_SENSOR_ACCEPT, 142);
    PWINBIO_OVERLAPPED ov = nullptr;
    EXPECT_EQ(sensor_->StartCapture(&pipe_, WINBIO_PURPOSE_IDENTIFY, &ov), S_OK);
}

// A forged size answer, first or later, does not make the adapter allocate
// or send a buffer of that size: the capture fails as an invalid device
// state and the buffer it had stays in use.
TEST_F(ZvSensor, AnOutOfRangeSizeAnswerIsRefused) {
    constexpr uint32_t kForged = 2u << 20;
    driver_->capture_need = kForged;
    PWINBIO_OVERLAPPED ov = nullptr;
    EXPECT_EQ(sensor_->StartCapture(&pipe_, WINBIO_PURPOSE_IDENTIFY, &ov), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(ov, nullptr);
    driver_->capture_need = 162;
    start_pending();
    std::vector<uint8_t> size_only(4);
    put32(size_only, 0, kForged);
    EXPECT_EQ(complete(size_only), WINBIO_E_INVALID_DEVICE_STATE);
    start_pending();
    EXPECT_EQ(driver_->capture_lengths, (std::vector<uint32_t>{4, 4, 162, 162}));
    EXPECT_EQ(complete(capture_answer(WINBIO_SENSOR_ACCEPT, 142)), S_OK);
}

// The first capture's size answer: a size under the capture header still
// gets a buffer of at least 24 bytes; an answer that is not 4 bytes is a
// failure, and no capture is sent.
TEST_F(ZvSensor, TheFirstSizeAnswerIsCheckedAndRoundedUp) {
    driver_->capture_need = 8;
    start_pending();
    EXPECT_EQ(driver_->capture_lengths, (std::vector<uint32_t>{4, 24}));
    ASSERT_EQ(sensor_->Detach(&pipe_), S_OK);
    ASSERT_EQ(sensor_->Attach(&pipe_), S_OK);
    driver_->pending.clear();
    driver_->capture_lengths.clear();
    for (uint32_t length : {0u, 3u}) {
        driver_->size_answer_length = length;
        PWINBIO_OVERLAPPED ov = nullptr;
        EXPECT_TRUE(FAILED(sensor_->StartCapture(&pipe_, WINBIO_PURPOSE_IDENTIFY, &ov))) << length;
        EXPECT_EQ(ov, nullptr);
    }
    EXPECT_EQ(driver_->capture_lengths, (std::vector<uint32_t>{4, 4}));
}

TEST_F(ZvSensor, FinishMapsTheSensorStatusAndPushHandsTheSampleOver) {
    struct {
        uint32_t sensor_status;
        HRESULT expected;
    } cases[] = {{WINBIO_SENSOR_ACCEPT, S_OK},
                 {WINBIO_SENSOR_REJECT, WINBIO_E_BAD_CAPTURE},
                 {WINBIO_SENSOR_BUSY, WINBIO_E_DEVICE_BUSY},
                 {WINBIO_SENSOR_FAILURE, WINBIO_E_INVALID_DEVICE_STATE}};
    for (const auto& c : cases) {
        start_pending(WINBIO_PURPOSE_VERIFY);
        WINBIO_REJECT_DETAIL detail = 0;
        EXPECT_EQ(complete(capture_answer(c.sensor_status, 142, 7), &detail), c.expected) << c.sensor_status;
        EXPECT_EQ(detail, 7u);
        fake_engine::accepted.clear();
        WINBIO_REJECT_DETAIL pushed = 0;
        const HRESULT push = sensor_->PushDataToEngine(&pipe_, WINBIO_PURPOSE_VERIFY, 0, &pushed);
        if (c.sensor_status == WINBIO_SENSOR_ACCEPT) {
            EXPECT_EQ(push, S_OK);
            const auto a = capture_answer(WINBIO_SENSOR_ACCEPT, 142);
            EXPECT_EQ(fake_engine::accepted, std::vector<uint8_t>(a.begin() + 20, a.end()));
            EXPECT_EQ(fake_engine::purpose, WINBIO_PURPOSE_VERIFY);
            WINBIO_BIR* copy = nullptr;
            size_t size = 0;
            ASSERT_EQ(sensor_->ExportSensorData(&pipe_, &copy, &size), S_OK);
            EXPECT_EQ(size, 142u);
            EXPECT_EQ(std::memcmp(copy, a.data() + 20, size), 0);
            std::free(copy);
        } else {
            EXPECT_TRUE(fake_engine::accepted.empty());
            EXPECT_EQ(push, c.sensor_status == WINBIO_SENSOR_REJECT ? WINBIO_E_BAD_CAPTURE : WINBIO_E_NO_CAPTURE_DATA);
        }
    }
}

// A capture-data size that points past the bytes the driver returned is
// refused by finish, export and push alike: nothing past them is read.
TEST_F(ZvSensor, CaptureDataSizePastTheBytesReturnedIsRefused) {
    start_pending();
    std::vector<uint8_t> lying = capture_answer(WINBIO_SENSOR_ACCEPT, 4);
    put32(lying, WINBIO_CAPTURE_DATA_SIZE, 140);  // 20 + 140 fits the buffer, not the 24 bytes returned
    EXPECT_EQ(complete(lying), WINBIO_E_BAD_CAPTURE);
    WINBIO_BIR* copy = nullptr;
    size_t size = 0;
    EXPECT_EQ(sensor_->ExportSensorData(&pipe_, &copy, &size), WINBIO_E_NO_CAPTURE_DATA);
    EXPECT_EQ(copy, nullptr);
    WINBIO_REJECT_DETAIL detail = 0;
    EXPECT_NE(sensor_->PushDataToEngine(&pipe_, WINBIO_PURPOSE_IDENTIFY, 0, &detail), S_OK);
    EXPECT_TRUE(fake_engine::accepted.empty());

    start_pending();
    put32(lying, WINBIO_CAPTURE_DATA_SIZE, 5000);  // past the buffer itself
    EXPECT_EQ(complete(lying), WINBIO_E_BAD_CAPTURE);
    EXPECT_EQ(sensor_->ExportSensorData(&pipe_, &copy, &size), WINBIO_E_NO_CAPTURE_DATA);
    EXPECT_NE(sensor_->PushDataToEngine(&pipe_, WINBIO_PURPOSE_IDENTIFY, 0, &detail), S_OK);
    EXPECT_TRUE(fake_engine::accepted.empty());

    start_pending();
    lying.resize(WINBIO_CAPTURE_DATA_HEADER - 1);  // the size field cut short, the header incomplete
    EXPECT_EQ(complete(lying), WINBIO_E_BAD_CAPTURE);
    EXPECT_EQ(sensor_->ExportSensorData(&pipe_, &copy, &size), WINBIO_E_NO_CAPTURE_DATA);
    EXPECT_NE(sensor_->PushDataToEngine(&pipe_, WINBIO_PURPOSE_IDENTIFY, 0, &detail), S_OK);
    EXPECT_TRUE(fake_engine::accepted.empty());
}

// A start that fails leaves nothing of the previous capture for export or
// push: the engine never gets an earlier sample as if it were this touch.
// A careless framework: the capture entries out of order, a second start
// while one pends, a cancel without a sensor handle.
TEST_F(ZvSensor, CaptureEntriesOutOfOrder) {
    WINBIO_REJECT_DETAIL detail = 7;
    EXPECT_TRUE(FAILED(sensor_->FinishCapture(&pipe_, &detail)));  // nothing started
    EXPECT_EQ(detail, 0u);
    EXPECT_EQ(sensor_->PushDataToEngine(&pipe_, WINBIO_PURPOSE_IDENTIFY, 0, &detail), WINBIO_E_NO_CAPTURE_DATA);
    WINBIO_BIR* copy = nullptr;
    size_t size = 0;
    EXPECT_EQ(sensor_->ExportSensorData(&pipe_, &copy, &size), WINBIO_E_NO_CAPTURE_DATA);

    start_pending();
    PWINBIO_OVERLAPPED ov = nullptr;
    EXPECT_TRUE(FAILED(sensor_->StartCapture(&pipe_, WINBIO_PURPOSE_IDENTIFY, &ov)));
    EXPECT_EQ(ov, nullptr);
    EXPECT_EQ(driver_->pending.size(), 1u);  // the second never reached the driver
    EXPECT_EQ(complete(capture_answer(WINBIO_SENSOR_ACCEPT, 142)), S_OK);
    EXPECT_EQ(sensor_->PushDataToEngine(&pipe_, WINBIO_PURPOSE_IDENTIFY, 0, &detail), S_OK);
    EXPECT_EQ(fake_engine::accepted.size(), 142u);

    WINBIO_PIPELINE no_handle = pipe_;
    no_handle.SensorHandle = nullptr;
    EXPECT_EQ(sensor_->Cancel(&no_handle), WINBIO_E_INVALID_DEVICE_STATE);
}

// A detach while a capture pends returns only once the driver completed the
// cancelled request, however late: the request never writes into a freed
// context.
TEST_F(ZvSensor, DetachWaitsForALateCancel) {
    start_pending();
    driver_->hold_cancels = true;
    std::atomic<bool> completed{false};
    bool completed_when_detached = false;
    std::thread framework([&] {
        EXPECT_EQ(sensor_->Detach(&pipe_), S_OK);
        completed_when_detached = completed.load();
    });
    std::shared_ptr<zvp_devctl_call> call;
    {
        std::unique_lock<std::mutex> lk(driver_->m);
        driver_->cancel_cv.wait(lk, [&] { return !driver_->cancelled.empty(); });
        call = driver_->cancelled.front();
    }
    completed = true;
    call->finish(STATUS_CANCELLED, 0, nullptr);
    framework.join();
    EXPECT_TRUE(completed_when_detached);
    driver_->pending.clear();
}

TEST_F(ZvSensor, AFailedStartLeavesNoEarlierSampleBehind) {
    start_pending();
    ASSERT_EQ(complete(capture_answer(WINBIO_SENSOR_ACCEPT, 142)), S_OK);
    driver_->status = WINBIO_SENSOR_BUSY;
    PWINBIO_OVERLAPPED ov = nullptr;
    ASSERT_EQ(sensor_->StartCapture(&pipe_, WINBIO_PURPOSE_IDENTIFY, &ov), WINBIO_E_DEVICE_BUSY);
    WINBIO_REJECT_DETAIL detail = 0;
    EXPECT_EQ(sensor_->PushDataToEngine(&pipe_, WINBIO_PURPOSE_IDENTIFY, 0, &detail), WINBIO_E_NO_CAPTURE_DATA);
    EXPECT_TRUE(fake_engine::accepted.empty());
    WINBIO_BIR* copy = nullptr;
    size_t size = 0;
    EXPECT_EQ(sensor_->ExportSensorData(&pipe_, &copy, &size), WINBIO_E_NO_CAPTURE_DATA);
    EXPECT_EQ(copy, nullptr);
}

TEST_F(ZvSensor, CancelEndsAPendingCaptureAndIsQuietWithNone) {
    EXPECT_EQ(sensor_->Cancel(&pipe_), S_OK);
    EXPECT_TRUE(logged("Cannot find a request to cancel"));
    start_pending();
    EXPECT_EQ(sensor_->Cancel(&pipe_), S_OK);
    EXPECT_TRUE(logged("request cancel success"));
    WINBIO_REJECT_DETAIL detail = 9;
    EXPECT_EQ(sensor_->FinishCapture(&pipe_, &detail), WINBIO_E_CANCELED);
    EXPECT_EQ(detail, 0u);
    driver_->pending.clear();
    // A detach while a capture pends cancels it first.
    start_pending();
    EXPECT_EQ(sensor_->Detach(&pipe_), S_OK);
    driver_->pending.clear();
}

// The framework's cancel thread against the driver completing the capture:
// either outcome is whole (success with the sample, or cancelled), and the
// buffer is never written after finish returned.
TEST_F(ZvSensor, CancelRacingACompletingCapture) {
    for (int round = 0; round < 20; ++round) {
        start_pending();
        auto call = driver_->take();
        const auto answer = capture_answer(WINBIO_SENSOR_ACCEPT, 142);
        std::thread canceller([&] { sensor_->Cancel(&pipe_); });
        call->finish(STATUS_SUCCESS, answer.size(), answer.data());
        canceller.join();
        WINBIO_REJECT_DETAIL detail = 0;
        const HRESULT hr = sensor_->FinishCapture(&pipe_, &detail);
        EXPECT_TRUE(hr == S_OK || hr == WINBIO_E_CANCELED) << std::hex << hr;
    }
}

}  // namespace
