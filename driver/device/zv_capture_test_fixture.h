// Test fixture of capture requests and the capture thread: a device context
// wired as bring-up wires it, with an active session against a virtual reader
// whose sensor is the touch model, a default queue for hand-made requests,
// the capture wake event, and a virtual clock that only the test moves.
//
// Captures start on the test thread (OnCaptureData returns once the request
// is pending); cancels run on a platform thread of their own, as a caller's
// cancel does, so the test keeps moving time while they wait.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vr_mcu.h"
#include "vr_reader.h"
#include "vr_touch.h"
#include "zv_capture.h"
#include "zv_cmd_func.h"
#include "zv_device_context.h"
#include "zv_device_testing.h"
#include "zv_handshake.h"
#include "zv_ioctl.h"
#include "zv_log.h"
#include "zv_log_capture_testing.h"
#include "zv_power_callbacks.h"
#include "zv_retry.h"
#include "zv_settings.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"
#include "zv_xact_gate.h"
#include "zvp_clock.h"
#include "zvp_sync.h"
#include "zvp_testing.h"
#include "zvp_usb.h"
#include "zvp_wdf.h"

struct capture_params {
    uint8_t purpose = ZV_PURPOSE_IDENTIFY;
    uint16_t owner = 0x001B;
    uint16_t type = 0x0401;
    uint8_t flags = 0x01;
    size_t input_length = ZV_CAPTURE_PARAMETERS_SIZE;
    size_t output_length = ZV_CAPTURE_DATA_REQUIRED;
};

class ZvCaptureFixture : public ::testing::Test {
public:
    void SetUp() override {
        zv_reset_driver_state_for_testing();
        log_.emplace();
        env_.clock().advance_ms(10000);
        reader_.config().key_seed = 7;
        device_ = zvp_wdf_device_create_for_usb(&reader_);
        ASSERT_EQ(zv_wire_device_for_testing(ctx_, device_), STATUS_SUCCESS);
        zv_TransportNoteD0Entry(&ctx_);
        ASSERT_EQ(zv_TransportKeyExchange(&ctx_, nullptr, nullptr), STATUS_SUCCESS) << log_->all();
        ASSERT_EQ(zv_TransportKeyConfirm(&ctx_), STATUS_SUCCESS) << log_->all();
        ASSERT_EQ(zvp_wdf_queue_create_default(device_, &refuse, &queue_), STATUS_SUCCESS);
        ctx_.m_hCaptureWakeEvent = zvp_event_create(true, false, nullptr);
        ctx_.m_SystemAwake.store(1);
        ctx_.m_Features = &features_;
        ctx_.m_VersionInfo.resolution_x = 80;
        ctx_.m_VersionInfo.resolution_y = 64;
        // A touch on a suspended link wakes the device: the framework restarts
        // self-managed I/O, which wakes the capture thread.
        touch_.on_remote_wake([this] { zrWbioDeviceSelfManagedIoRestart(device_); });
        env_.clock().set_auto_advance(false);
        double_completions_ = zvp_wdf_request_double_completions();
        reader_.clear_transfers();
        log_->clear();
    }

    void TearDown() override {
        env_.clock().set_auto_advance(true);  // a thread still in its poll interval finishes it
        zv_CaptureRelease(&ctx_);
        for (zvp_thread* t : cancels_) zvp_thread_close(t);
        EXPECT_EQ(zvp_wdf_request_double_completions(), double_completions_) << "a request completed twice";
        for (zvp_wdf_io_request* r : requests_) zvp_wdf_request_delete_for_testing(r);
        zvp_event_close(ctx_.m_hCaptureWakeEvent);
        ctx_.m_hCaptureWakeEvent = nullptr;
        ctx_.m_UsbObj->DeInit();
        zvp_wdf_device_set_context(device_, nullptr);
        zvp_wdf_device_delete(device_);
        log_.reset();
        zv_log_close();
        zv_log_reset_for_testing();
        zvp_usb_reset_faults();
    }

    static void refuse(zvp_wdf_queue*, zvp_wdf_io_request* r, size_t, size_t, uint32_t) {
        zvp_wdf_request_complete(r, STATUS_NOT_SUPPORTED, 0);
    }

    // A capture request handed to OnCaptureData on this thread; a thread it
    // starts has run up to its first wait when this returns.
    zvp_wdf_io_request* capture(const capture_params& p = {}) {
        std::vector<uint8_t> in(std::max<size_t>(p.input_length, ZV_CAPTURE_PARAMETERS_SIZE), 0);
        in[4] = p.purpose;
        in[6] = static_cast<uint8_t>(p.owner);
        in[7] = static_cast<uint8_t>(p.owner >> 8);
        in[8] = static_cast<uint8_t>(p.type);
        in[9] = static_cast<uint8_t>(p.type >> 8);
        in[28] = p.flags;
        zvp_wdf_io_request* r = zvp_wdf_request_create_for_testing(queue_, IOCTL_BIOMETRIC_CAPTURE_DATA, in.data(),
                                                                   p.input_length, p.output_length);
        requests_.push_back(r);
        OnCaptureData(r, &ctx_);
        run(0);
        return r;
    }
    zvp_wdf_request_result result(zvp_wdf_io_request* r) { return zvp_wdf_request_result_for_testing(r); }
    uint32_t out32(zvp_wdf_io_request* r, size_t at) {
        uint32_t v;
        std::memcpy(&v, result(r).output + at, 4);
        return v;
    }
    // The caller's cancel, on a thread of its own.
    void cancel(zvp_wdf_io_request* r) {
        cancels_.push_back(zvp_thread_start([r] { zvp_wdf_request_cancel_for_testing(r); }));
        run(0);
    }

    // Moves virtual time; every platform thread has run up to its next wait
    // when this returns.
    void run(uint64_t ms) { env_.clock().advance_ms(ms); }
    uint64_t now() { return zvp_tick_ms(); }
    void set_capture_mode(uint32_t mode) {
        zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "captureMode", mode);
    }

    // MCU commands since the last clear, command byte then payload.
    std::vector<std::vector<uint8_t>> sent() {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& c : reader_.secure_commands()) {
            std::vector<uint8_t> b{c.cmd};
            b.insert(b.end(), c.payload.begin(), c.payload.end());
            out.push_back(std::move(b));
        }
        return out;
    }
    size_t sent_count(const std::vector<uint8_t>& command) {
        size_t n = 0;
        for (const auto& c : sent()) n += c == command;
        return n;
    }
    size_t finger_queries() { return sent_count({0x80, 0x02, 0x01}); }
    size_t status_clears() { return sent_count({0x82, 0x78}); }
    size_t lines(const std::string& needle, int level = -1) { return log_->count(needle, level); }
    std::string all_lines() { return log_->all(); }
    void log_clear() { log_->clear(); }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    vr_reader reader_;
    vr_mcu mcu_{reader_};
    vr_touch touch_{reader_};
    zvp_wdf_device* device_ = nullptr;
    zvp_wdf_queue* queue_ = nullptr;
    DEVICE_CONTEXT ctx_;
    // leave_fdt 1: no finger-status clear at the start of a capture.
    zv_product_features_t features_{0x0E01, 0, 1, 0, 0, 0, 1, 1, 0};

private:
    std::optional<zv_log_capture> log_;
    std::vector<zvp_wdf_io_request*> requests_;
    std::vector<zvp_thread*> cancels_;
    uint64_t double_completions_ = 0;
};
