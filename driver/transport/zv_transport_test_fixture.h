// Test fixture of the transport: a fresh machine (virtual clock, system root),
// a virtual reader attached to a framework device, an opened ZV_USB_OBJ with a
// session record, the transport's process-wide state reset, and every log
// line captured.
#pragma once
#include <gtest/gtest.h>

#include <optional>

#include <mutex>
#include <string>
#include <vector>

#include "vr_reader.h"
#include "zv_device_context.h"
#include "zv_log.h"
#include "zv_log_capture_testing.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"
#include "zvp_testing.h"
#include "zvp_usb.h"

class ZvTransportFixture : public ::testing::Test {
protected:
    void SetUp() override {
        zv_log_reset_for_testing();
        zv_transport_shared_reset_for_testing();
        zvp_usb_reset_faults();
        log_.emplace();
        device_ = zvp_wdf_device_create_for_usb(&reader_);
        // The device context the gate and the retry worker find through the
        // framework device (its own session record is not the one used here).
        zvp_wdf_device_set_context(device_, &ctx_);
        ASSERT_EQ(usb_.Init(device_), STATUS_SUCCESS);
        usb_.m_Session = &session_;
        usb_.m_SessionLock = &session_lock_;
        reader_.clear_transfers();
        clear_lines();
    }

    void TearDown() override {
        usb_.DeInit();
        zvp_wdf_device_delete(device_);
        log_.reset();
        zvp_usb_reset_faults();
    }

    void set_state(zv_session_state s) { session_.state = s; }

    // Lines containing needle (at the given level, or any level for -1).
    size_t count_lines(const std::string& needle, int level = -1) { return log_->count(needle, level); }
    size_t error_lines() { return log_->at_level(5); }
    std::string all_lines() { return log_->all(); }
    void clear_lines() { log_->clear(); }
    size_t transfers(vr_dir dir) {
        size_t n = 0;
        for (const auto& t : reader_.transfers()) n += t.dir == dir;
        return n;
    }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    vr_reader reader_;
    zvp_wdf_device* device_ = nullptr;
    DEVICE_CONTEXT ctx_;
    ZV_USB_OBJ usb_;
    zv_transport_session_t session_;
    zv_session_lock_t session_lock_;

private:
    std::optional<zv_log_capture> log_;
};
