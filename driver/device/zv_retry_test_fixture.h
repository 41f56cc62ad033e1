// Test fixture of the retry worker and the power transitions: the driver
// hosted against the virtual reader (with the MCU's commands) behind a link
// that checks every reset, on the virtual clock. Log lines carry the virtual
// tick at which they were written, so schedules are checked to the
// millisecond.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "vr_mcu.h"
#include "vr_reader.h"
#include "zv_bringup.h"
#include "zv_cmd_func.h"
#include "zv_device_context.h"
#include "zv_device_testing.h"
#include "zv_frame.h"
#include "zv_handshake.h"
#include "zv_ioctl.h"
#include "zv_mutex_object.h"
#include "zv_power_callbacks.h"
#include "zv_retry.h"
#include "zv_session.h"
#include "zv_usb_obj.h"
#include "zv_xact_gate.h"
#include "zvp_driver_host.h"
#include "zvp_sync.h"
#include "zvp_testing.h"

// The reader behind a link that checks, at every pipe or port reset, that the
// resetting thread holds the command lock and the device a power reference.
class checked_link final : public zvp_usb_function {
public:
    explicit checked_link(vr_reader& r) : r_(r) {}
    zvp_wdf_device* device = nullptr;
    std::atomic<uint32_t> resets{0}, unguarded{0};
    std::atomic<uint32_t> encrypted_out{0};  // OUT transfers of encrypted packets

    zvp_usb_description describe() override { return r_.describe(); }
    NTSTATUS bulk_out(uint8_t ep, const uint8_t* d, uint32_t n, uint32_t t, uint32_t* m) override {
        if (n && d[0] == ZV_FRAME_HEAD_ENCRYPTED) ++encrypted_out;
        return r_.bulk_out(ep, d, n, t, m);
    }
    NTSTATUS bulk_in(uint8_t ep, uint8_t* d, uint32_t n, uint32_t t, uint32_t* m) override {
        return r_.bulk_in(ep, d, n, t, m);
    }
    NTSTATUS abort_pipe(uint8_t ep) override { return r_.abort_pipe(ep); }
    NTSTATUS reset_pipe(uint8_t ep) override {
        check();
        return r_.reset_pipe(ep);
    }
    NTSTATUS reset_port() override {
        check();
        return r_.reset_port();
    }
    NTSTATUS io_target(uint8_t ep, bool start) override { return r_.io_target(ep, start); }
    void power_lost() override { r_.power_lost(); }
    void power_restored() override { r_.power_restored(); }
    bool take_reenumeration_request() override { return r_.take_reenumeration_request(); }

private:
    void check() {
        ++resets;
        if (zv_CommandMutex().owner_for_testing() == 0 || zvp_wdf_power_references(device) <= 0) ++unguarded;
    }
    vr_reader& r_;
};

class RetryWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        zv_reset_driver_state_for_testing();
        zv_log_set_capture_for_testing([this](uint8_t, const std::string& text) {
            const uint64_t tick = zvp_tick_ms();
            std::lock_guard<std::mutex> g(m_);
            lines_.push_back({tick, text});
        });
        ASSERT_EQ(host_.load_entry(&DriverEntry), STATUS_SUCCESS);
    }
    void TearDown() override {
        host_.unload();
        zv_log_set_capture_for_testing(nullptr);
        zvp_usb_reset_faults();
    }

    // Brought up with time running by itself; manual time afterwards unless
    // the scenario keeps it (several threads that all wait on the clock).
    void bring_up(bool manual = true) {
        link_.device = nullptr;
        ASSERT_EQ(host_.add_device(&link_, &device_), STATUS_SUCCESS);
        link_.device = device_;
        ASSERT_EQ(host_.start_device(device_), STATUS_SUCCESS);
        if (manual) env_.clock().set_auto_advance(false);
    }
    DEVICE_CONTEXT* ctx() { return zv_DeviceContextOfDevice(device_); }
    uint32_t session_state() {
        std::lock_guard<zv_session_lock_t> g(ctx()->m_SessionLock);
        return ctx()->m_Session.state;
    }
    std::vector<uint64_t> ticks(const std::string& needle) {
        std::lock_guard<std::mutex> g(m_);
        std::vector<uint64_t> out;
        for (const auto& l : lines_)
            if (l.text.find(needle) != std::string::npos) out.push_back(l.tick);
        return out;
    }
    size_t count(const std::string& needle) { return ticks(needle).size(); }
    void clear_lines() {
        std::lock_guard<std::mutex> g(m_);
        lines_.clear();
    }
    std::string all() {
        std::lock_guard<std::mutex> g(m_);
        std::string s;
        for (const auto& l : lines_)
            if (l.text.find("] V ") == std::string::npos && l.text.find("] D ") == std::string::npos)
                s += std::to_string(l.tick) + " " + l.text + "\n";
        return s;
    }
    NTSTATUS usb_status() {
        std::vector<uint8_t> out(64);
        size_t info = 0;
        return host_.device_control(device_, IOCTL_BIOMETRIC_GET_USB_STATUS, nullptr, 0, out.data(), out.size(), &info);
    }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    vr_reader reader_;
    vr_mcu mcu_{reader_};  // the MCU's commands (the USB status the requests ask for)
    checked_link link_{reader_};
    zvp_driver_host host_;
    zvp_wdf_device* device_ = nullptr;

private:
    struct line {
        uint64_t tick;
        std::string text;
    };
    std::mutex m_;
    std::vector<line> lines_;
};

// A request that runs on its own platform thread (a participant of the clock).
struct async_call {
    std::atomic<bool> done{false};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    uint64_t finished_at = 0;
    zvp_thread* thread = nullptr;
    ~async_call() { zvp_thread_close(thread); }
};
