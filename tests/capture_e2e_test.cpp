// Captures through the shipped driver library: a user-mode handle opened by
// the biometric reader interface sends the capture request, the driver's
// queue dispatches it to the capture, and the reader's touch model decides
// what the capture sees. Time runs on the auto-advancing virtual clock
// (bring-up sleeps on the caller's thread).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vr_mcu.h"
#include "vr_reader.h"
#include "vr_touch.h"
#include "zv_settings.h"
#include "zvp_clock.h"
#include "zvp_devctl.h"
#include "zvp_driver_host.h"
#include "zvp_sync.h"
#include "zvp_testing.h"

namespace {

constexpr zvp_guid kReaderInterface = {0xE2B5183A, 0x99EA, 0x4CC3, {0xAD, 0x6B, 0x80, 0xCA, 0x8D, 0x71, 0x5B, 0x80}};
constexpr uint32_t kCaptureData = 0x00440014;

zvp_test_environment::options auto_time() {
    zvp_test_environment::options o;
    o.auto_advance = true;
    return o;
}

class CaptureEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(host_.load_library(ZV_DRIVER_LIBRARY_PATH), STATUS_SUCCESS) << host_.last_error();
        ASSERT_EQ(host_.add_device(&reader_, &device_), STATUS_SUCCESS);
        ASSERT_EQ(host_.start_device(device_), STATUS_SUCCESS);
        ASSERT_EQ(zvp_device_open(kReaderInterface, 0, &handle_), 0);
        ov_.event = zvp_event_create(true, false, nullptr);
        in_[4] = 2;  // identify
        in_[6] = 0x1B;
        in_[8] = 0x01;
        in_[9] = 0x04;
        in_[28] = 0x01;
    }
    void TearDown() override {
        if (handle_) zvp_device_close(handle_);
        host_.unload();
        zvp_event_close(ov_.event);
    }
    int32_t start_capture() {
        return zvp_device_io_control(handle_, kCaptureData, in_, sizeof in_, out_.data(),
                                     static_cast<uint32_t>(out_.size()), nullptr, &ov_);
    }

    zvp_test_environment env_{auto_time()};
    vr_reader reader_;
    vr_mcu mcu_{reader_};
    vr_touch touch_{reader_};
    zvp_driver_host host_;
    zvp_wdf_device* device_ = nullptr;
    zvp_device_handle* handle_ = nullptr;
    zvp_overlapped ov_;
    uint8_t in_[32] = {};
    std::vector<uint8_t> out_ = std::vector<uint8_t>(162, 0xCC);
};

// The display is off (no notification said otherwise), so the capture
// suspends at once and the device idles; a touch wakes the USB link, the
// device comes back to D0 and the capture takes the touch.
TEST_F(CaptureEndToEnd, ATouchWakesTheIdleDeviceAndCompletesTheCapture) {
    touch_.force_image_state(vr_touch_purpose::verify, vr_image_state{0x00, 0x2A});
    ASSERT_EQ(start_capture(), ERROR_IO_PENDING);
    zvp_sleep_ms(3000);
    uint32_t n = 0;
    EXPECT_EQ(zvp_device_overlapped_result(handle_, &ov_, &n, false), ERROR_IO_INCOMPLETE);
    ASSERT_EQ(host_.power_down(device_, ZVP_WDF_POWER_DEVICE_D2, ZVP_POWER_ACTION_NONE), STATUS_SUCCESS);
    touch_.set_link_suspended(true);
    touch_.on_remote_wake([this] { host_.power_up(device_, ZVP_WDF_POWER_DEVICE_D2); });

    touch_.place("right-index");
    ASSERT_EQ(zvp_device_overlapped_result(handle_, &ov_, &n, true), 0);
    EXPECT_EQ(touch_.view().wakes, 1u);
    EXPECT_EQ(n, 158u);
    EXPECT_EQ(out_[156], 0x00);
    EXPECT_EQ(out_[157], 0x2A);
    EXPECT_EQ(out_[160], 0xCC) << "nothing past the byte count comes back";
}

TEST_F(CaptureEndToEnd, ACancelledCaptureEndsWithinTwoSecondsAndTheNextOneWorks) {
    ASSERT_EQ(start_capture(), ERROR_IO_PENDING);
    zvp_sleep_ms(1234);
    const uint64_t t0 = zvp_tick_ms();
    EXPECT_EQ(zvp_device_cancel_io(handle_, &ov_), 0);
    uint32_t n = 0;
    EXPECT_EQ(zvp_device_overlapped_result(handle_, &ov_, &n, true), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(ov_.status, STATUS_CANCELLED);
    EXPECT_LE(zvp_tick_ms() - t0, 2000u);
    EXPECT_EQ(out_[0], 0xCC) << "a cancelled capture returns no bytes";

    // Polling without end whatever the display does.
    zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "captureMode", 3);
    ASSERT_EQ(start_capture(), ERROR_IO_PENDING);
    zvp_sleep_ms(500);
    touch_.place("left-thumb");
    EXPECT_EQ(zvp_device_overlapped_result(handle_, &ov_, &n, true), 0);
    EXPECT_EQ(n, 158u);
}

// Removal purges the queue: the pending capture is cancelled, its thread
// ends with the device, and nothing is left waiting on the clock.
TEST_F(CaptureEndToEnd, RemovalCancelsThePendingCapture) {
    ASSERT_EQ(start_capture(), ERROR_IO_PENDING);
    zvp_sleep_ms(500);
    zvp_device_handle* h = handle_;
    handle_ = nullptr;
    host_.surprise_remove(device_);
    uint32_t n = 0;
    const int32_t rc = zvp_device_overlapped_result(h, &ov_, &n, true);
    EXPECT_TRUE(rc == ERROR_OPERATION_ABORTED || rc == ERROR_NOT_READY) << rc;
    zvp_device_close(h);
    host_.unload();
    EXPECT_EQ(env_.clock().waiters(), 0u);
}

}  // namespace
