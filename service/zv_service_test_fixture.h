// Test support: the service's code in this process beside a driver host
// running the shipped driver, whose readers sit on a USB bus of the device
// tree. Time runs on the auto-advancing virtual clock, so the health
// monitor's polling costs nothing. Debug lines are on.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "vr_mcu.h"
#include "vr_reader.h"
#include "zv_health_monitor.h"
#include "zv_log_capture_testing.h"
#include "zv_settings.h"
#include "zvp_driver_host.h"
#include "zvp_testing.h"
#include "zvp_usb_bus.h"

// A reader with its MCU model, of the given USB vendor.
struct reader_unit {
    explicit reader_unit(uint16_t vid = 0x6E3A) { reader.config().vid = vid; }
    vr_reader reader;
    vr_mcu mcu{reader};
};

class ServiceWithReaders : public ::testing::Test {
protected:
    void SetUp() override {
        zvp_devtree_reset();
        zv_log_reset_for_testing();
        // Debug lines on: the scan's device and status lines are checked.
        zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "fplog", 1);
        zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "srvclevel", 0);
        zv_log_init();
        ASSERT_EQ(host_.load_library(ZV_DRIVER_LIBRARY_PATH), STATUS_SUCCESS);
        bus_ = std::make_unique<zvp_usb_bus>(host_);
        zv_health_monitor_init();
    }
    void TearDown() override {
        zv_health_monitor_term();
        bus_.reset();
        host_.unload();
        zvp_devtree_reset();
        zv_log_close();
        zv_log_reset_for_testing();
    }

    reader_unit& add_reader(uint16_t vid = 0x6E3A) { return readers_.emplace_back(vid); }
    // A reader whose device cannot start (no interfaces) until healed.
    static void break_start(reader_unit& u) {
        u.reader.config().interfaces = std::vector<std::vector<zvp_usb_pipe_info>>{};
    }
    static void heal_start(reader_unit& u) { u.reader.config().interfaces.reset(); }
    zvp_devnode_state node(const std::string& id) {
        zvp_devnode_state s;
        EXPECT_TRUE(bus_->node_state(id, &s)) << id;
        return s;
    }
    bool started(const std::string& id) { return (node(id).status & ZVP_DN_STARTED) != 0; }
    // The tree's changes as "disable <id>" / "enable <id>".
    std::vector<std::string> changes() {
        std::vector<std::string> out;
        for (const auto& c : bus_->history())
            out.push_back(c.what + (c.instance_id.empty() ? "" : " " + c.instance_id));
        return out;
    }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    zv_log_capture log_;
    std::deque<reader_unit> readers_;  // outlive the host's devices
    zvp_driver_host host_;
    std::unique_ptr<zvp_usb_bus> bus_;
};
