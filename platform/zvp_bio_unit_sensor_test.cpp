// The unit host's use of a library's sensor adapter against a scripted
// adapter table: each step's failure ends the attach or the capture there,
// and only an attached adapter is detached.
#include "zvp_bio_unit_sensor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zvp_clock.h"
#include "zvp_sync.h"

namespace {

struct scripted_sensor {
    static inline std::vector<std::string> calls;
    static inline HRESULT attach = S_OK, connect = S_OK, start = S_OK, finish = S_OK, push = S_OK;
    static inline std::vector<uint32_t> payload_sizes;  // of each connect's parameters
    static inline uint8_t answer[64];
    // Set: the start hands over this block (its event set: the capture has
    // completed); null: the start completes with nothing to wait on.
    static inline zvp_overlapped* pending = nullptr;
    static inline std::function<void()> during_push;    // the engine's turn
    static inline std::function<void()> during_cancel;  // inside the adapter's cancel
    static inline std::mutex calls_lock;                // cancels come from other threads

    static HRESULT Attach(PWINBIO_PIPELINE) { return log("attach", attach); }
    static HRESULT Detach(PWINBIO_PIPELINE) { return log("detach", S_OK); }
    static HRESULT QueryStatus(PWINBIO_PIPELINE, WINBIO_SENSOR_STATUS* s) {
        *s = WINBIO_SENSOR_READY;
        return log("status", S_OK);
    }
    static HRESULT StartCapture(PWINBIO_PIPELINE, WINBIO_BIR_PURPOSE, PWINBIO_OVERLAPPED* ov) {
        *ov = pending;
        return log("start", start);
    }
    static HRESULT FinishCapture(PWINBIO_PIPELINE, WINBIO_REJECT_DETAIL* d) {
        *d = 5;
        return log("finish", finish);
    }
    static HRESULT PushDataToEngine(PWINBIO_PIPELINE, WINBIO_BIR_PURPOSE, WINBIO_BIR_DATA_FLAGS,
                                    WINBIO_REJECT_DETAIL* d) {
        *d = 6;
        if (during_push) during_push();
        return log("push", push);
    }
    static HRESULT ConnectSecure(PWINBIO_PIPELINE, const WINBIO_SECURE_CONNECTION_PARAMS* params,
                                 WINBIO_SECURE_CONNECTION_DATA** data) {
        payload_sizes.push_back(params->PayloadSize);
        const uint32_t size = params->Flags & WINBIO_SCP_FLAG_RECONNECT ? 52 : 60;
        std::memset(answer, 0x3C, sizeof answer);
        std::memcpy(answer, &size, 4);
        *data = SUCCEEDED(connect) ? reinterpret_cast<WINBIO_SECURE_CONNECTION_DATA*>(answer) : nullptr;
        return log("connect", connect);
    }
    static HRESULT Cancel(PWINBIO_PIPELINE) {
        if (during_cancel) std::exchange(during_cancel, nullptr)();
        return log("cancel", S_OK);
    }
    static HRESULT log(const char* name, HRESULT hr) {
        std::lock_guard<std::mutex> g(calls_lock);
        calls.emplace_back(name);
        return hr;
    }
    static void reset() {
        calls.clear();
        payload_sizes.clear();
        attach = connect = start = finish = push = S_OK;
        pending = nullptr;
        during_push = nullptr;
        during_cancel = nullptr;
    }
};

class ZvpBioUnitSensor : public ::testing::Test {
protected:
    void SetUp() override {
        scripted_sensor::reset();
        table_.Attach = &scripted_sensor::Attach;
        table_.Detach = &scripted_sensor::Detach;
        table_.QueryStatus = &scripted_sensor::QueryStatus;
        table_.StartCapture = &scripted_sensor::StartCapture;
        table_.FinishCapture = &scripted_sensor::FinishCapture;
        table_.PushDataToEngine = &scripted_sensor::PushDataToEngine;
        table_.ConnectSecure = &scripted_sensor::ConnectSecure;
        table_.Cancel = &scripted_sensor::Cancel;
        sensor_.table = &table_;
    }
    WINBIO_SENSOR_INTERFACE table_{};
    zvp_bio_library_sensor sensor_;
    WINBIO_PIPELINE pipe_{};
};

using calls = std::vector<std::string>;

TEST_F(ZvpBioUnitSensor, AttachStopsAtAFailureAndDetachesOnlyWhatAttached) {
    struct {
        HRESULT attach, connect;
        calls expected;  // attach, then detach
    } cases[] = {
        {S_OK, S_OK, {"attach", "connect", "connect", "detach"}},
        {E_FAIL, S_OK, {"attach"}},
        {S_OK, WINBIO_E_INVALID_DEVICE_STATE, {"attach", "connect", "detach"}},
    };
    for (const auto& c : cases) {
        scripted_sensor::reset();
        scripted_sensor::attach = c.attach;
        scripted_sensor::connect = c.connect;
        const HRESULT hr = zvp_bio_library_sensor_attach(&pipe_, &sensor_);
        EXPECT_EQ(hr, FAILED(c.attach) ? c.attach : c.connect);
        zvp_bio_library_sensor_detach(&pipe_, &sensor_);
        EXPECT_EQ(scripted_sensor::calls, c.expected);
    }
    // The successful run: a connect (header, random, key), then a reconnect
    // (header, random), each answer copied whole.
    scripted_sensor::reset();
    ASSERT_EQ(zvp_bio_library_sensor_attach(&pipe_, &sensor_), S_OK);
    EXPECT_EQ(scripted_sensor::payload_sizes, (std::vector<uint32_t>{105, 40}));
    EXPECT_EQ(sensor_.connection.connect.size(), 60u);
    EXPECT_EQ(sensor_.connection.reconnect.size(), 52u);
    zvp_bio_library_sensor_detach(&pipe_, &sensor_);
    EXPECT_TRUE(sensor_.connection.connect.empty());
}

TEST_F(ZvpBioUnitSensor, CaptureStopsAtTheFirstFailure) {
    struct {
        HRESULT start, finish, push;
        HRESULT expected;
        calls expected_calls;
    } cases[] = {
        {S_OK, S_OK, S_OK, S_OK, {"status", "start", "finish", "push"}},
        {WINBIO_E_DEVICE_BUSY, S_OK, S_OK, WINBIO_E_DEVICE_BUSY, {"status", "start"}},
        {S_OK, WINBIO_E_BAD_CAPTURE, S_OK, WINBIO_E_BAD_CAPTURE, {"status", "start", "finish"}},
        {S_OK, S_OK, WINBIO_E_NO_CAPTURE_DATA, WINBIO_E_NO_CAPTURE_DATA, {"status", "start", "finish", "push"}},
    };
    for (const auto& c : cases) {
        scripted_sensor::reset();
        scripted_sensor::start = c.start;
        scripted_sensor::finish = c.finish;
        scripted_sensor::push = c.push;
        zvp_bio_touch touch;
        EXPECT_EQ(zvp_bio_library_sensor_capture(&pipe_, &sensor_, WINBIO_PURPOSE_IDENTIFY, nullptr, &touch),
                  c.expected);
        EXPECT_EQ(touch.capture, c.expected);
        EXPECT_EQ(scripted_sensor::calls, c.expected_calls);
    }
}

// The framework's cancel reaches the adapter only while the capture pends:
// the adapter's cancel ends every call in flight on the sensor handle, so a
// cancel that comes once the capture is over must not cut the engine's
// exchanges with the reader short (an identify on the MCU would fail and be
// counted as a failed match).
TEST_F(ZvpBioUnitSensor, ACancelReachesTheAdapterOnlyWhileTheCapturePends) {
    zvp_overlapped ov;
    ov.event = zvp_event_create(true, true, nullptr);
    ASSERT_NE(ov.event, nullptr);
    scripted_sensor::pending = &ov;
    auto cancel = [this] { EXPECT_EQ(zvp_bio_library_sensor_cancel(&pipe_, &sensor_), S_OK); };
    cancel();  // before the capture
    scripted_sensor::during_push = cancel;
    zvp_bio_touch touch;
    EXPECT_EQ(zvp_bio_library_sensor_capture(&pipe_, &sensor_, WINBIO_PURPOSE_IDENTIFY, cancel, &touch), S_OK);
    cancel();  // after it
    EXPECT_EQ(scripted_sensor::calls, (calls{"status", "start", "cancel", "finish", "push"}));
    zvp_event_close(ov.event);
}

// A capture that completes while a cancel runs inside the adapter goes on
// only once that cancel is done (the adapter's cancel would otherwise cut
// the engine's exchange after the capture short), and a second cancel
// meanwhile stays out of the adapter.
TEST_F(ZvpBioUnitSensor, ACaptureCompletingDuringACancelWaitsForItAndASecondCancelStaysOut) {
    zvp_virtual_clock clock;
    zvp_clock_install(&clock);
    zvp_overlapped ov;
    ov.event = zvp_event_create(true, false, nullptr);
    ASSERT_NE(ov.event, nullptr);
    scripted_sensor::pending = &ov;
    auto cancel = [this] { EXPECT_EQ(zvp_bio_library_sensor_cancel(&pipe_, &sensor_), S_OK); };
    size_t capture_waiting = 0;
    scripted_sensor::during_cancel = [&] {
        zvp_event_set(ov.event);  // the capture completes now
        std::thread(cancel).join();
        capture_waiting = clock.settled_waiters(2000);
    };
    std::thread canceller;
    std::thread capture([&] {
        zvp_clock_participant in_time;
        zvp_bio_touch touch;
        EXPECT_EQ(zvp_bio_library_sensor_capture(
                      &pipe_, &sensor_, WINBIO_PURPOSE_IDENTIFY, [&] { canceller = std::thread(cancel); }, &touch),
                  S_OK);
    });
    capture.join();
    canceller.join();
    EXPECT_EQ(capture_waiting, 1u) << "the capture went on during the cancel";
    EXPECT_EQ(scripted_sensor::calls, (calls{"status", "start", "cancel", "finish", "push"}));
    zvp_clock_install(nullptr);
    zvp_event_close(ov.event);
}

}  // namespace
