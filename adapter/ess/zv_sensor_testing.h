// Test support for the sensor adapter: a scripted driver behind the sensor
// handle (the status answers, the attributes, the size answer of a first
// capture, pending captures the test completes or cancels, and the
// connect-secure answer), a stand-in engine, and the fixture that attaches
// the adapter to a pipeline over them.
#pragma once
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

// Stands in for the device-control driver behind the sensor handle, a scoring engine, and the
// pipeline the sensor adapter attaches to, so tests can script each answer and check what the
// adapter sent. The driver answers each call under one mutex, by its control code: the status,
// attribute, reset and connect answers come from its fields, and a capture either gets a size
// answer, completes at once, or waits in a queue until the test finishes it. The fake engine keeps
// what the adapter hands it in static fields. The fixture publishes the driver under a fixed GUID,
// opens it, fills the pipeline and attaches the adapter; TearDown undoes these steps in reverse
// order. put32 writes host byte order and needs at least four bytes of room from at.
inline void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { std::memcpy(&v[at], &x, 4); }

struct scripted_driver : zvp_devctl_channel {
    std::mutex m;
    uint32_t status = WINBIO_SENSOR_READY;
    std::vector<WINBIO_REGISTERED_FORMAT> formats = {{ZV_FORMAT_OWNER, ZV_FORMAT_TYPE}};
    // A capture whose output length is below this gets only the size answer: with an output length
    // of 100, it gets 4 bytes holding 162.
    uint32_t capture_need = 162;
    uint32_t size_answer_length = 4;  // bytes of the size answer actually returned
    uint32_t format_count = 0;        // the attributes' format count; 0: formats.size()
    // When not empty, a capture with room for the answer completes at once
    // with these bytes instead of pending.
    std::vector<uint8_t> capture_at_once;
    bool empty_at_once = false;  // completes at once with no bytes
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
        // The answer is built while m is held, but the call is finished after the lock is
        // released, so completion code runs without holding the driver's mutex.
        std::vector<uint8_t> out;
        {
            std::lock_guard<std::mutex> lk(m);
            codes.push_back(call->code);
            auto* in = static_cast<const uint8_t*>(call->input);
            switch (call->code) {
                case ZV_IOCTL_GET_SENSOR_STATUS:
                    // The status answer carries its own size at offset 0 and the status word at
                    // offset 8; every other byte stays zero.
                    out.assign(WINBIO_DIAGNOSTICS_SIZE, 0);
                    put32(out, 0, WINBIO_DIAGNOSTICS_SIZE);
                    put32(out, 8, status);
                    break;
                case ZV_IOCTL_GET_ATTRIBUTES:
                    out.assign(WINBIO_SENSOR_ATTRIBUTES_SIZE, 0);
                    // A nonzero format_count lets the count disagree with the formats actually
                    // written, while the loop still copies every entry of formats.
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
                        // Truncates or zero-pads the 4-byte answer: a size_answer_length of 2
                        // returns only the first two bytes of capture_need.
                        out.resize(size_answer_length);
                        break;
                    }
                    // When empty_at_once is set and capture_at_once is empty, the capture succeeds
                    // with zero bytes.
                    if (!capture_at_once.empty() || empty_at_once) {
                        out = capture_at_once;
                        break;
                    }
                    // The call returns unfinished; the test completes it later through take().
                    pending.push_back(call);
                    return;
                case ZV_IOCTL_RESET:
                    out.assign(WINBIO_BLANK_PAYLOAD_SIZE, 0);
                    put32(out, 0, WINBIO_BLANK_PAYLOAD_SIZE);
                    put32(out, 4, reset_status);
                    break;
                case ZV_IOCTL_CONNECT_SECURE:
                    connect_input.assign(in, in + call->input_length);
                    // A held connect returns unfinished after waking any waiter on connect_cv, so
                    // the test can finish it with any status.
                    if (hold_connects) {
                        held_connects.push_back(call);
                        connect_cv.notify_all();
                        return;
                    }
                    // A failing status ends the call with no bytes, and connect_answer is ignored.
                    if (connect_status != STATUS_SUCCESS) {
                        call->finish(connect_status, 0, nullptr);
                        return;
                    }
                    out = connect_answer;
                    break;
                // Codes not listed here succeed with an empty answer.
                default:
                    break;
            }
        }
        call->finish(STATUS_SUCCESS, out.size(), out.data());
    }
    void cancel(const std::shared_ptr<zvp_devctl_call>& call) override {
        {
            std::lock_guard<std::mutex> lk(m);
            // A held cancel leaves the call open for the test; otherwise it ends with
            // STATUS_CANCELLED outside the lock.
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
    // Pops the oldest pending capture. Call this only when a capture is pending, because front on
    // an empty deque is undefined.
    std::shared_ptr<zvp_devctl_call> take() {
        std::lock_guard<std::mutex> lk(m);
        auto c = pending.front();
        pending.pop_front();
        return c;
    }
};

// A completed capture's answer: the header, then `record` bytes of record.
inline std::vector<uint8_t> capture_answer(uint32_t sensor_status, uint32_t record, uint32_t reject = 0) {
    // The total size is written at offset 0. A record of 3 gives the header plus three bytes
    // holding 1, 2, 3, so tests can check exactly which bytes reached the engine.
    std::vector<uint8_t> a(WINBIO_CAPTURE_DATA_HEADER + record, 0);
    put32(a, 0, static_cast<uint32_t>(a.size()));
    put32(a, WINBIO_CAPTURE_DATA_SENSOR_STATUS, sensor_status);
    put32(a, WINBIO_CAPTURE_DATA_REJECT, reject);
    put32(a, WINBIO_CAPTURE_DATA_SIZE, record);
    for (uint32_t i = 0; i < record; ++i) a[WINBIO_CAPTURE_DATA_HEADER + i] = static_cast<uint8_t>(i + 1);
    return a;
}

struct fake_engine {
    // These static fields outlive each test. SetUp resets preferred and accepted, but purpose
    // keeps the last value passed in.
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
        // Keeps exactly size bytes, starting at the BIR the adapter built.
        accepted.assign(b, b + size);
        purpose = p;
        *detail = 0;
        return S_OK;
    }
};

class ZvSensor : public ::testing::Test {
protected:
    static constexpr zvp_guid kGuid = {0x5E150A12, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

    // Log capture is installed first so Attach's lines are seen. The driver is published before
    // the device is opened under the same GUID, and the engine entries are filled before Attach
    // reads them. A failing ASSERT returns from SetUp, skipping the rest.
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
        // Detaches only while the pipeline still holds a sensor context, which is not the case if
        // Attach failed or the test already detached.
        if (pipe_.SensorContext) {
            EXPECT_EQ(sensor_->Detach(&pipe_), S_OK);
        }
        zvp_device_close(handle_);
        zvp_devctl_withdraw(token_);
        // Capture is removed last, so lines logged during Detach and close still reach log_.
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
        // Finishes the oldest pending capture with answer, then lets the adapter finish. detail
        // receives the reject detail only when it is non-null.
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

    // Declared first, so it is constructed before every other member and destroyed after them.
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
