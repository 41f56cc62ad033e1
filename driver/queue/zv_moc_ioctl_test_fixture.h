// Test fixture of the pass-through, maintenance and notification requests:
// the driver hosted in-process (its entry point linked in) against a virtual
// reader with the MCU vocabulary, the touch model and the template store,
// brought up to an ACTIVE session (or into the bootloader). Requests go
// through the host's queue and the real dispatch. After each test it checks
// the wire: no classified command ever left the host in a plaintext frame.
#pragma once
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vr_mcu.h"
#include "vr_moc.h"
#include "vr_reader.h"
#include "vr_touch.h"
#include "zv_bringup.h"
#include "zv_classified.h"
#include "zv_cmd_func.h"
#include "zv_device_context.h"
#include "zv_ioctl.h"
#include "zv_log.h"
#include "zv_log_capture_testing.h"
#include "zv_retry.h"
#include "zv_settings.h"
#include "zv_transport_shared.h"
#include "zvp_driver_host.h"
#include "zvp_testing.h"
#include "zvp_usb.h"

struct zv_ioctl_answer {
    NTSTATUS status;
    size_t information;
    std::vector<uint8_t> output;  // the caller's buffer after the call (its whole length)
};

class ZvMocIoctlFixture : public ::testing::Test {
protected:
    void SetUp() override {
        zv_log_reset_for_testing();
        // Every level reaches the capture: level-1 lines are behaviour here.
        zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "fplog", 1);
        zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, kZvComponent.level_value, 0);
        zv_transport_shared_reset_for_testing();
        zv_cmd_state_reset_for_testing();
        zv_retry_reset_for_testing();
        zvp_usb_reset_faults();
        reader_.config().key_seed = 11;
        log_.emplace();
        vr_moc_attach(moc_, touch_);
        ASSERT_EQ(host_.load_entry(&DriverEntry), STATUS_SUCCESS);
    }
    void TearDown() override {
        expect_no_classified_plaintext();
        host_.unload();
        log_.reset();
        zvp_usb_reset_faults();
    }

    // Adds and starts the device; a bootloader reader stays without a session.
    void bring_up() {
        ASSERT_EQ(host_.add_device(&reader_, &device_), STATUS_SUCCESS);
        ASSERT_EQ(host_.start_device(device_), STATUS_SUCCESS) << log_->all();
        reader_.clear_transfers();
        log_->clear();
    }

    zv_ioctl_answer call(uint32_t code, const std::vector<uint8_t>& input, size_t output_length) {
        zv_ioctl_answer a{0, 0, std::vector<uint8_t>(output_length, 0xCC)};
        a.status = host_.device_control(device_, code, input.empty() ? nullptr : input.data(), input.size(),
                                        a.output.empty() ? nullptr : a.output.data(), a.output.size(), &a.information);
        return a;
    }

    DEVICE_CONTEXT* ctx() { return zv_DeviceContextOfDevice(device_); }
    void set_session_state(uint32_t state) {
        std::lock_guard<zv_session_lock_t> g(ctx()->m_SessionLock);
        ctx()->m_Session.state = state;
    }
    // Commands the reader received through the secure session, in order.
    std::vector<uint8_t> secure_commands() {
        std::vector<uint8_t> v;
        for (const auto& c : reader_.secure_commands()) v.push_back(c.cmd);
        return v;
    }
    std::vector<std::vector<uint8_t>> out_frames() {
        std::vector<std::vector<uint8_t>> v;
        for (const auto& t : reader_.transfers())
            if (t.dir == vr_dir::out) v.push_back(t.bytes);
        return v;
    }
    size_t count(const std::string& needle, int level = -1) { return log_->count(needle, level); }
    std::string all() { return log_->all(); }
    void clear_lines() { log_->clear(); }

    void expect_no_classified_plaintext() {
        for (const auto& t : reader_.transfers()) {
            if (t.dir != vr_dir::out || t.bytes.size() < 4 || t.bytes[0] != VR_HEAD_PLAINTEXT) continue;
            if (reader_.config().in_bootloader) continue;  // a bootloader knows no session
            EXPECT_FALSE(zv_IsClassifiedCommand(t.bytes[3]))
                << "classified command 0x" << std::hex << int(t.bytes[3]) << " left in plaintext";
        }
        // The reader's own judgement too: its classification table, zero and retired keys.
        if (!reader_.config().in_bootloader) {
            EXPECT_TRUE(reader_.wire_violations().empty()) << reader_.wire_report();
        }
    }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    vr_reader reader_;
    vr_mcu mcu_{reader_};
    vr_touch touch_{reader_};
    vr_moc moc_{reader_, vr_moc_state{.enroll_touches = 2, .seed = 5}};
    zvp_driver_host host_;
    zvp_wdf_device* device_ = nullptr;

private:
    std::optional<zv_log_capture> log_;
};
