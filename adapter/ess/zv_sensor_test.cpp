// The sensor adapter against a scripted driver behind the sensor handle: the
// status answers, the attributes, the size answer of a first capture, pending
// captures the test completes or cancels, and the connect-secure answer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "zv_log.h"
#include "zv_sensor.h"
#include "zvp_devctl_channel.h"
#include "zvp_testing.h"

namespace {

void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(&v[at], &x, 4); }

struct scripted_driver : zvp_devctl_channel {
    std::mutex m;
    uint32_t status = WINBIO_SENSOR_READY;
    std::vector<WINBIO_REGISTERED_FORMAT> formats = {{ZV_FORMAT_OWNER, ZV_FORMAT_TYPE}};
    uint32_t capture_need = 162;
    uint32_t size_answer_length = 4;  // bytes of the size answer actually returned
    uint32_t format_count = 0;        // the attributes' format count; 0: formats.size()
    NTSTATUS connect_status = STATUS_SUCCESS;
    uint32_t reset_status = 0;   // the status word of the reset's blank payload
    bool hold_connects = false;  // connects kept for the test to complete
    std::condition_variable connect_cv;
    std::vector<std::shared_ptr<zvp_devctl_call>> held_connects;
    // Cancels kept for the test to complete (a driver that completes them later).
    bool hold_cancels = false;
    std::condition_variable cancel_cv;
    std::vector<std::shared_ptr<zvp_devctl_call>> cancelled;
    std::vector<uint32_t> codes;                 // every call, in order
    std::vector<uint32_t> capture_lengths;       // output length of each capture
    std::vector<std::vector<uint8_t>> captures;  // input of each capture
    std::deque<std::shared_ptr<zvp_devctl_call>> pending;
    std::vector<uint8_t> connect_input;
    std::vector<uint8_t> connect_answer;  // bytes the connect returns

    void submit(const std::shared_ptr<zvp_devctl_call>& call) override {
        std::vector<uint8_t> out;
        {
            std::lock_guard<std::mutex> lk(m);
            codes.push_back(call->code);
            auto* in = static_cast<const uint8_t*>(call->input);
            switch (call->code) {
                case ZV_IOCTL_GET_SENSOR_STATUS:
                    out.assign(WINBIO_DIAGNOSTICS_SIZE, 0);
                    put32(out, 0, WINBIO_DIAGNOSTICS_SIZE);
                    put32(out, 8, status);
                    break;
                case ZV_IOCTL_GET_ATTRIBUTES:
                    out.assign(WINBIO_SENSOR_ATTRIBUTES_SIZE, 0);
                    put32(out, WINBIO_SENSOR_ATTRIBUTES_FORMAT_COUNT,
                          format_count ? format_count : static_cast<uint32_t>(formats.size()));
                    for (size_t i = 0; i < formats.size(); ++i)
                        std::memcpy(&out[WINBIO_SENSOR_ATTRIBUTES_FORMATS + 4 * i], &formats[i], 4);
                    break;
                case ZV_IOCTL_CAPTURE_DATA:
                    captures.emplace_back(in, in + call->input_length);
                    capture_lengths.push_back(call->output_length);
                    if (call->output_length < capture_need) {
                        out.assign(4, 0);
                        put32(out, 0, capture_need);
                        out.resize(size_answer_length);
                        break;
                    }
                    pending.push_back(call);
                    return;
                case ZV_IOCTL_RESET:
                    out.assign(WINBIO_BLANK_PAYLOAD_SIZE, 0);
                    put32(out, 0, WINBIO_BLANK_PAYLOAD_SIZE);
                    put32(out, 4, reset_status);
                    break;
                case ZV_IOCTL_CONNECT_SECURE:
                    connect_input.assign(in, in + call->input_length);
                    if (hold_connects) {
                        held_connects.push_back(call);
                        connect_cv.notify_all();
                        return;
                    }
                    if (connect_status != STATUS_SUCCESS) {
                        call->finish(connect_status, 0, nullptr);
                        return;
                    }
                    out = connect_answer;
                    break;
                default:
                    break;
            }
        }
        call->finish(STATUS_SUCCESS, out.size(), out.data());
    }
    void cancel(const std::shared_ptr<zvp_devctl_call>& call) override {
        {
            std::lock_guard<std::mutex> lk(m);
            if (hold_cancels) {
                cancelled.push_back(call);
                cancel_cv.notify_all();
                return;
            }
        }
        call->finish(STATUS_CANCELLED, 0, nullptr);
    }
    size_t count(uint32_t code) {
        std::lock_guard<std::mutex> lk(m);
        return static_cast<size_t>(std::count(codes.begin(), codes.end(), code));
    }
    std::shared_ptr<zvp_devctl_call> take() {
        std::lock_guard<std::mutex> lk(m);
        auto c = pending.front();
        pending.pop_front();
        return c;
    }
};

// A completed capture's answer: the header, then `record` bytes of record.
std::vector<uint8_t> capture_answer(uint32_t sensor_status, uint32_t record, uint32_t reject = 0) {
    std::vector<uint8_t> a(WINBIO_CAPTURE_DATA_HEADER + record, 0);
    put32(a, 0, static_cast<uint32_t>(a.size()));
    put32(a, WINBIO_CAPTURE_DATA_SENSOR_STATUS, sensor_status);
    put32(a, WINBIO_CAPTURE_DATA_REJECT, reject);
    put32(a, WINBIO_CAPTURE_DATA_SIZE, record);
    for (uint32_t i = 0; i < record; ++i) a[WINBIO_CAPTURE_DATA_HEADER + i] = static_cast<uint8_t>(i + 1);
    return a;
}

struct fake_engine {
    static inline WINBIO_REGISTERED_FORMAT preferred{ZV_FORMAT_OWNER, ZV_FORMAT_TYPE};
    static inline std::vector<uint8_t> accepted;
    static inline WINBIO_BIR_PURPOSE purpose = 0;
    static HRESULT QueryPreferredFormat(PWINBIO_PIPELINE, WINBIO_REGISTERED_FORMAT* f, WINBIO_UUID* v) {
        *f = preferred;
        *v = {};
        return S_OK;
    }
    static HRESULT AcceptSampleData(PWINBIO_PIPELINE, WINBIO_BIR* bir, size_t size, WINBIO_BIR_PURPOSE p,
                                    WINBIO_REJECT_DETAIL* detail) {
        auto* b = reinterpret_cast<uint8_t*>(bir);
        accepted.assign(b, b + size);
        purpose = p;
        *detail = 0;
        return S_OK;
    }
};

class ZvSensor : public ::testing::Test {
protected:
    static constexpr zvp_guid kGuid = {0x5E150A12, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

    void SetUp() override {
        zv_log_reset_for_testing();
        zv_log_set_capture_for_testing([this](uint8_t, const std::string& line) {
            std::lock_guard<std::mutex> lk(log_m_);
            log_.push_back(line);
        });
        driver_ = std::make_shared<scripted_driver>();
        token_ = zvp_devctl_publish(kGuid, driver_);
        ASSERT_EQ(zvp_device_open(kGuid, 0, &handle_), 0);
        ASSERT_EQ(WbioQuerySensorInterface(&sensor_), S_OK);
        engine_.QueryPreferredFormat = &fake_engine::QueryPreferredFormat;
        engine_.AcceptSampleData = &fake_engine::AcceptSampleData;
        fake_engine::preferred = {ZV_FORMAT_OWNER, ZV_FORMAT_TYPE};
        fake_engine::accepted.clear();
        pipe_.SensorHandle = handle_;
        pipe_.SensorInterface = sensor_;
        pipe_.EngineInterface = &engine_;
        ASSERT_EQ(sensor_->Attach(&pipe_), S_OK);
    }
    void TearDown() override {
        if (pipe_.SensorContext) {
            EXPECT_EQ(sensor_->Detach(&pipe_), S_OK);
        }
        zvp_device_close(handle_);
        zvp_devctl_withdraw(token_);
        zv_log_set_capture_for_testing(nullptr);
    }

    // Starts a capture that pends at the driver.
    void start_pending(WINBIO_BIR_PURPOSE purpose = WINBIO_PURPOSE_IDENTIFY) {
        PWINBIO_OVERLAPPED ov = nullptr;
        ASSERT_EQ(sensor_->StartCapture(&pipe_, purpose, &ov), S_OK);
        ASSERT_NE(ov, nullptr);
    }
    // Completes the pending capture with `answer` and finishes it.
    HRESULT complete(const std::vector<uint8_t>& answer, WINBIO_REJECT_DETAIL* detail = nullptr) {
        driver_->take()->finish(STATUS_SUCCESS, answer.size(), answer.data());
        WINBIO_REJECT_DETAIL d = 0;
        HRESULT hr = sensor_->FinishCapture(&pipe_, &d);
        if (detail) *detail = d;
        return hr;
    }
    bool logged(const std::string& text) {
        std::lock_guard<std::mutex> lk(log_m_);
        for (const auto& l : log_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    std::shared_ptr<scripted_driver> driver_;
    uint64_t token_ = 0;
    zvp_device_handle* handle_ = nullptr;
    WINBIO_SENSOR_INTERFACE* sensor_ = nullptr;
    WINBIO_ENGINE_INTERFACE engine_{};
    WINBIO_PIPELINE pipe_{};
    std::mutex log_m_;
    std::vector<std::string> log_;
};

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

TEST_F(ZvSensor, ConnectSecureChecksTheAnswerAndCopiesOnlyWhatWasPassed) {
    auto answer = [](uint32_t returned, uint32_t size_field) {
        std::vector<uint8_t> a(returned, 0x5A);
        if (returned >= 4) std::memcpy(a.data(), &size_field, 4);
        return a;
    };
    struct {
        std::vector<uint8_t> driver_answer;
        HRESULT expected;
    } cases[] = {{answer(52, 52), S_OK},
                 {answer(19, 19), WINBIO_E_INVALID_DEVICE_STATE},
                 {answer(52, 53), WINBIO_E_INVALID_DEVICE_STATE},
                 {answer(52, 0), WINBIO_E_INVALID_DEVICE_STATE}};
    // A reconnect's parameters: the 8-byte header and the random, 40 bytes,
    // followed in memory by bytes that are not the caller's.
    std::vector<uint8_t> memory(ZV_SECURE_CONNECTION_PARAMS, 0xEE);
    WINBIO_SECURE_CONNECTION_PARAMS header{40, 1, WINBIO_SCP_FLAG_RECONNECT};
    std::memcpy(memory.data(), &header, sizeof header);
    for (size_t i = 8; i < 40; ++i) memory[i] = static_cast<uint8_t>(i);
    for (const auto& c : cases) {
        driver_->connect_answer = c.driver_answer;
        WINBIO_SECURE_CONNECTION_DATA* data = nullptr;
        EXPECT_EQ(
            sensor_->ConnectSecure(&pipe_, reinterpret_cast<WINBIO_SECURE_CONNECTION_PARAMS*>(memory.data()), &data),
            c.expected);
        EXPECT_EQ(data != nullptr, c.expected == S_OK);
        if (data) {
            EXPECT_EQ(data->Size, 52u);
        }
        ASSERT_EQ(driver_->connect_input.size(), ZV_SECURE_CONNECTION_PARAMS);
        EXPECT_TRUE(std::equal(memory.begin(), memory.begin() + 40, driver_->connect_input.begin()));
        EXPECT_EQ(std::vector<uint8_t>(driver_->connect_input.begin() + 40, driver_->connect_input.end()),
                  std::vector<uint8_t>(ZV_SECURE_CONNECTION_PARAMS - 40, 0));
    }
    EXPECT_TRUE(logged("SensorAdapterConnectSecure: Invalid bytesReturned=19 (buf=3360)"));
    EXPECT_TRUE(logged("SensorAdapterConnectSecure: Invalid ConnectionData->Size=53, BytesReturned=52, Buf=3360"));
    WINBIO_SECURE_CONNECTION_DATA* data = nullptr;
    EXPECT_EQ(sensor_->ConnectSecure(&pipe_, nullptr, &data), E_POINTER);
    WINBIO_PIPELINE detached{};
    EXPECT_EQ(sensor_->ConnectSecure(&detached, &header, &data), WINBIO_E_INVALID_DEVICE_STATE);
}

// A parameter block too short for what it asks (its header; a reconnect's
// random; a connect's random and key) is refused before the driver: the
// zeroes standing in for the missing bytes would go to the MCU as the host's
// random or key. A driver failure comes back as its HRESULT with no data.
TEST_F(ZvSensor, ConnectSecureRefusesAShortBlockAndPassesOnADriverFailure) {
    WINBIO_SECURE_CONNECTION_DATA* data = nullptr;
    struct {
        uint32_t payload_size;
        uint16_t flags;
    } cases[] = {{7, 0}, {7, WINBIO_SCP_FLAG_RECONNECT}, {39, WINBIO_SCP_FLAG_RECONNECT}, {40, 0}, {104, 0}};
    std::vector<uint8_t> params(ZV_SECURE_CONNECTION_PARAMS, 0x11);
    WINBIO_SECURE_CONNECTION_PARAMS header{};
    for (const auto& c : cases) {
        header = {c.payload_size, 1, c.flags};
        std::memcpy(params.data(), &header, sizeof header);
        EXPECT_EQ(
            sensor_->ConnectSecure(&pipe_, reinterpret_cast<WINBIO_SECURE_CONNECTION_PARAMS*>(params.data()), &data),
            E_INVALIDARG)
            << c.payload_size;
    }
    EXPECT_EQ(driver_->count(ZV_IOCTL_CONNECT_SECURE), 0u);

    header = {static_cast<uint32_t>(ZV_SECURE_CONNECTION_PARAMS), 1, 0};
    std::memcpy(params.data(), &header, sizeof header);
    driver_->connect_status = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(sensor_->ConnectSecure(&pipe_, reinterpret_cast<WINBIO_SECURE_CONNECTION_PARAMS*>(params.data()), &data),
              zvp_hresult_from_error(ERROR_NOT_READY));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(driver_->count(ZV_IOCTL_CONNECT_SECURE), 1u);
}

// Two pipelines of the process connect at once: the second waits until the
// first has its answer checked, so it never clears or refills the shared
// buffer under the first.
TEST_F(ZvSensor, ASecondConnectWaitsUntilTheFirstIsDone) {
    WINBIO_PIPELINE second = pipe_;
    second.SensorContext = nullptr;
    ASSERT_EQ(sensor_->Attach(&second), S_OK);
    std::vector<uint8_t> params(ZV_SECURE_CONNECTION_PARAMS, 0);
    const WINBIO_SECURE_CONNECTION_PARAMS header{40, 1, WINBIO_SCP_FLAG_RECONNECT};
    std::memcpy(params.data(), &header, sizeof header);
    const auto* in = reinterpret_cast<const WINBIO_SECURE_CONNECTION_PARAMS*>(params.data());
    driver_->hold_connects = true;
    auto held = [&](size_t n) {
        std::unique_lock<std::mutex> lk(driver_->m);
        driver_->connect_cv.wait(lk, [&] { return driver_->held_connects.size() >= n; });
        return driver_->held_connects[n - 1];
    };
    auto answer = [](uint8_t fill) {
        std::vector<uint8_t> a(52, fill);
        const uint32_t size = 52;
        std::memcpy(a.data(), &size, 4);
        return a;
    };

    const size_t idle = env_.clock().waiters();
    HRESULT first = E_FAIL, later = E_FAIL;
    WINBIO_SECURE_CONNECTION_DATA* data1 = nullptr;
    WINBIO_SECURE_CONNECTION_DATA* data2 = nullptr;
    std::thread a([&] { first = sensor_->ConnectSecure(&pipe_, in, &data1); });
    auto call1 = held(1);
    ASSERT_TRUE(env_.clock().wait_for_waiters(idle + 1));
    std::thread b([&] { later = sensor_->ConnectSecure(&second, in, &data2); });
    ASSERT_TRUE(env_.clock().wait_for_waiters(idle + 2));  // the second is blocked somewhere
    EXPECT_EQ(driver_->count(ZV_IOCTL_CONNECT_SECURE), 1u) << "the second connect reached the driver";
    const auto a1 = answer(0xA1);
    call1->finish(STATUS_SUCCESS, a1.size(), a1.data());
    a.join();
    auto call2 = held(2);
    const auto a2 = answer(0xB2);
    call2->finish(STATUS_SUCCESS, a2.size(), a2.data());
    b.join();
    EXPECT_EQ(first, S_OK);
    EXPECT_EQ(later, S_OK);
    ASSERT_NE(data2, nullptr);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(data2)[20], 0xB2);
    EXPECT_EQ(sensor_->Detach(&second), S_OK);
}

}  // namespace
