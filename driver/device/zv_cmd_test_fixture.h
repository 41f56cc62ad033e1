// Test fixture of the MCU commands: a device context wired as bring-up wires
// it (framework device context, USB object, session and its lock, power
// epoch, D0), a virtual reader with the MCU vocabulary, and a real session
// made by the handshake against the reader's own secure layer. The reader
// records each command it decrypted, so tests compare exact command bytes.
#pragma once
#include <gtest/gtest.h>

#include <optional>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vr_mcu.h"
#include "vr_reader.h"
#include "zv_cmd_func.h"
#include "zv_device_context.h"
#include "zv_device_testing.h"
#include "zv_handshake.h"
#include "zv_log.h"
#include "zv_log_capture_testing.h"
#include "zv_retry.h"
#include "zv_settings.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"
#include "zv_xact_gate.h"
#include "zvp_testing.h"
#include "zvp_usb.h"

class ZvCmdFixture : public ::testing::Test {
protected:
    void SetUp() override {
        zv_reset_driver_state_for_testing();
        log_.emplace();
        env_.clock().advance_ms(10000);  // ticks well away from 0
        reader_.config().key_seed = 7;
        device_ = zvp_wdf_device_create_for_usb(&reader_);
        ASSERT_EQ(zv_wire_device_for_testing(ctx_, device_), STATUS_SUCCESS);
        zv_TransportNoteD0Entry(&ctx_);
        ASSERT_EQ(zv_TransportKeyExchange(&ctx_, nullptr, nullptr), STATUS_SUCCESS) << all_lines();
        ASSERT_EQ(zv_TransportKeyConfirm(&ctx_), STATUS_SUCCESS) << all_lines();
        ASSERT_EQ(ctx_.m_Session.state, ZV_SESSION_ACTIVE);
        reader_.clear_transfers();
        clear_lines();
    }

    void TearDown() override {
        zv_SetFirmwareUpdateForTesting(nullptr);
        usb()->DeInit();
        zvp_wdf_device_set_context(device_, nullptr);
        zvp_wdf_device_delete(device_);
        log_.reset();
        zv_log_close();
        zv_log_reset_for_testing();
        zvp_usb_reset_faults();
    }

    ZV_USB_OBJ* usb() { return ctx_.m_UsbObj.get(); }

    // What reached the MCU since the last clear: command byte then payload.
    std::vector<std::vector<uint8_t>> sent() {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& c : reader_.secure_commands()) {
            std::vector<uint8_t> b{c.cmd};
            b.insert(b.end(), c.payload.begin(), c.payload.end());
            out.push_back(std::move(b));
        }
        return out;
    }
    // Every OUT transfer must be an encrypted packet: no command of this
    // vocabulary ever travels as plaintext.
    bool all_out_encrypted() {
        for (const auto& t : reader_.transfers())
            if (t.dir == vr_dir::out && (t.bytes.empty() || t.bytes[0] != 0x03)) return false;
        return true;
    }
    void clear_wire() { reader_.clear_transfers(); }
    bool gate_open() { return ctx_.m_XactUncertainReason.load() == 0; }

    size_t count_lines(const std::string& needle, int level = -1) { return log_->count(needle, level); }
    size_t error_lines() { return log_->at_level(5); }
    std::string all_lines() { return log_->all(); }
    void clear_lines() { log_->clear(); }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    vr_reader reader_;
    vr_mcu mcu_{reader_};
    zvp_wdf_device* device_ = nullptr;
    DEVICE_CONTEXT ctx_;

private:
    std::optional<zv_log_capture> log_;
};
