// Test fixture of the handshake and the encrypted send path: a fresh machine
// (virtual clock, system root), a virtual reader with its secure side, a
// framework device carrying a device context whose USB object is opened on
// the reader and shares the context's session record, and every log line
// captured. After each test it checks the reader's transfer record: no
// classified command ever left in a plaintext frame.
#pragma once
#include <gtest/gtest.h>

#include <optional>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vr_reader.h"
#include "vr_secure_session.h"
#include "zv_classified.h"
#include "zv_device_context.h"
#include "zv_device_testing.h"
#include "zv_handshake.h"
#include "zv_log.h"
#include "zv_log_capture_testing.h"
#include "zv_mutex_object.h"
#include "zv_retry.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"
#include "zvp_clock.h"
#include "zvp_testing.h"
#include "zvp_usb.h"

class ZvSecureFixture : public ::testing::Test {
protected:
    void SetUp() override {
        zv_log_reset_for_testing();
        zv_transport_shared_reset_for_testing();
        zv_retry_reset_for_testing();
        zvp_usb_reset_faults();
        log_.emplace();
        device_ = zvp_wdf_device_create_for_usb(&reader_);
        ASSERT_EQ(zv_wire_device_for_testing(ctx_, device_), STATUS_SUCCESS);
        usb_ = ctx_.m_UsbObj.get();
        reader_.clear_transfers();
        clear_lines();
    }

    void TearDown() override {
        expect_no_classified_plaintext();
        usb_->DeInit();
        ctx_.m_UsbObj.reset();
        zvp_wdf_device_delete(device_);
        log_.reset();
        zvp_usb_reset_faults();
    }

    // Fail-closed, asserted on the wire by the reader alone: over every OUT
    // transfer since the reader was made (clearing its record does not reset
    // the check), no classified command in plaintext by the reader's own
    // table, and no packet sealed under zero or retired keys.
    void expect_no_classified_plaintext() { EXPECT_TRUE(reader_.wire_violations().empty()) << reader_.wire_report(); }

    // KEX followed by KC against the reader.
    NTSTATUS handshake() {
        NTSTATUS st = zv_TransportKeyExchange(&ctx_, nullptr, nullptr);
        return NT_SUCCESS(st) ? zv_TransportKeyConfirm(&ctx_) : st;
    }

    uint32_t state() {
        std::lock_guard<zv_session_lock_t> g(ctx_.m_SessionLock);
        return ctx_.m_Session.state;
    }
    uint32_t generation() {
        std::lock_guard<zv_session_lock_t> g(ctx_.m_SessionLock);
        return ctx_.m_Session.generation;
    }
    bool keys_wiped() {
        std::lock_guard<zv_session_lock_t> g(ctx_.m_SessionLock);
        const auto& s = ctx_.m_Session;
        auto zero = [](const uint8_t* p, size_t n) {
            for (size_t i = 0; i < n; ++i)
                if (p[i]) return false;
            return true;
        };
        return zero(&s.keys[0][0], sizeof s.keys) && zero(s.host_public_key, sizeof s.host_public_key) &&
               zero(s.mcu_public_key, sizeof s.mcu_public_key);
    }
    // The session's keys in the reader's layout (same order, same sizes).
    vr_session_keys session_keys() {
        vr_session_keys k;
        static_assert(sizeof k == sizeof ctx_.m_Session.keys);
        std::lock_guard<zv_session_lock_t> g(ctx_.m_SessionLock);
        std::memcpy(&k, ctx_.m_Session.keys, sizeof k);
        return k;
    }

    std::vector<vr_transfer> out_transfers() {
        std::vector<vr_transfer> v;
        for (auto& t : reader_.transfers())
            if (t.dir == vr_dir::out) v.push_back(std::move(t));
        return v;
    }

    size_t count_lines(const std::string& needle, int level = -1) { return log_->count(needle, level); }
    size_t error_lines() { return log_->at_level(5); }
    std::string all_lines() { return log_->all(); }
    void clear_lines() { log_->clear(); }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    vr_reader reader_;
    zvp_wdf_device* device_ = nullptr;
    DEVICE_CONTEXT ctx_;
    ZV_USB_OBJ* usb_ = nullptr;

private:
    std::optional<zv_log_capture> log_;
};
