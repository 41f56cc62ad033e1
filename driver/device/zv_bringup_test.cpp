/*
 * Tests of device bring-up and release, with the driver loaded in-process through DriverEntry and
 * run against a virtual reader. Each test resets the shared log, transport, retry and USB-fault
 * state, then captures every log line with its level. It brings a device up through the host's add
 * and start, which runs zrWbioDevicePrepareHardware. It then checks context fields, counts
 * captured lines and inspects the command bytes the reader received. A final test checks the
 * product-feature table on its own, with no device.
 */
#include "zv_bringup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "vr_reader.h"
#include "zv_device_context.h"
#include "zv_log.h"
#include "zv_product_features.h"
#include "zv_retry.h"
#include "zv_session.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"
#include "zvp_driver_host.h"
#include "zvp_testing.h"

namespace {

// The driver hosted in-process against a virtual reader.
class BringupTest : public ::testing::Test {
protected:
    // The resets come first because these modules keep process-wide state that would otherwise
    // carry over from the previous test. The capture callback takes m_ because driver threads,
    // such as the anti-touch thread, can log at the same moment as the test thread.
    void SetUp() override {
        zv_log_reset_for_testing();
        zv_transport_shared_reset_for_testing();
        zv_retry_reset_for_testing();
        zvp_usb_reset_faults();
        zv_log_set_capture_for_testing([this](uint8_t level, const std::string& line) {
            std::lock_guard<std::mutex> g(m_);
            lines_.push_back({level, line});
        });
        ASSERT_EQ(host_.load_entry(&DriverEntry), STATUS_SUCCESS);
    }
    // Unloading before the capture is detached means lines logged while the driver shuts down are
    // still recorded.
    void TearDown() override {
        host_.unload();
        zv_log_set_capture_for_testing(nullptr);
        zvp_usb_reset_faults();
    }

    // A start fails only when the USB target cannot be opened, so every other fault must be read
    // from context state and log lines, not from this status.
    NTSTATUS bring_up() {
        NTSTATUS st = host_.add_device(&reader_, &device_);
        if (!NT_SUCCESS(st)) return st;
        return host_.start_device(device_);
    }
    DEVICE_CONTEXT* ctx() { return zv_DeviceContextOfDevice(device_); }
    // Reads the state under the same session lock the driver uses, because the retry worker or the
    // release path may be changing it.
    uint32_t session_state() {
        std::lock_guard<zv_session_lock_t> g(ctx()->m_SessionLock);
        return ctx()->m_Session.state;
    }
    size_t count(const std::string& needle, int level = -1) {
        std::lock_guard<std::mutex> g(m_);
        size_t n = 0;
        for (const auto& l : lines_)
            if ((level < 0 || l.level == level) && l.line.find(needle) != std::string::npos) ++n;
        return n;
    }
    std::string all() {
        std::lock_guard<std::mutex> g(m_);
        std::string s;
        for (const auto& l : lines_) s += l.line + "\n";
        return s;
    }
    // Counts the 0xB0 bytes in the reader's command log, so a second handshake (for example from
    // the retry worker) shows up as a count of 2.
    size_t key_exchanges() {
        size_t n = 0;
        for (uint8_t c : reader_.commands()) n += c == 0xB0;
        return n;
    }

    // The clock moves forward on its own whenever code waits, so the probe's timeout passes
    // without real time. The release test switches this off to hold its armed timer.
    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    vr_reader reader_;
    zvp_driver_host host_;
    zvp_wdf_device* device_ = nullptr;

private:
    struct captured {
        uint8_t level;
        std::string line;
    };
    std::mutex m_;
    std::vector<captured> lines_;
};

// The firmware version is what follows the last underscore, "6671"; the substring "APP" sends the
// probe down the handshake path.
TEST_F(BringupTest, ApplicationEndsActiveReadyWithVersionBlock) {
    reader_.config().app_version = "KX5833_APP_KX4210_A78A_USB_DEC_SV0.1_6671";
    ASSERT_EQ(bring_up(), STATUS_SUCCESS) << all();
    EXPECT_EQ(session_state(), ZV_SESSION_ACTIVE);
    EXPECT_EQ(ctx()->m_SensorStatus.load(), ZV_SENSOR_STATUS_READY);
    EXPECT_EQ(ctx()->m_BootloaderMode.load(), 0);
    EXPECT_STREQ(ctx()->m_VersionInfo.driver_version, "5.7.9901.7653");
    EXPECT_STRNE(ctx()->m_VersionInfo.mcu_version, "");
    EXPECT_EQ(ctx()->m_Features, zv_FindProductFeatures(0x0E01));
    EXPECT_EQ(zv_retry_calls_for_testing(ctx()).kex_retry, 0u);
    EXPECT_EQ(count("APP firmware probe response received; proceeding to KEX. Version: "
                    "'KX5833_APP_KX4210_A78A_USB_DEC_SV0.1_6671'",
                    2),
              1u);
    EXPECT_EQ(count("Transport session ACTIVE: traffic now encrypted.", 3), 1u);
    EXPECT_EQ(count("Device init complete, ready for IOCTL.", 3), 1u);
    EXPECT_EQ(count("PID=0x0E01, ProductFeatures=found", 2), 1u);
    EXPECT_EQ(count("SensorType: 01, McuType: 01."), 1u);  // the table reaches the USB object
    // Epoch, d0 and round are all 0 here because preparation runs before D0 entry. D0 entry later
    // raises the epoch and d0 to 1, as checked at the end of this test.
    EXPECT_EQ(count("KEX_TIMING phase=POWER_ACQUIRE_END source=prepare elapsed_ms=0 duration_ms=0 status=0x00000000 "
                    "epoch=0 d0=0 round=0",
                    2),
              1u);
    // Every power reference taken during preparation, including the one held by run_handshake, has
    // been released again.
    EXPECT_EQ(zvp_wdf_power_references(device_), 0);
    // MCU initialisation ran after the handshake, in order.
    std::vector<uint8_t> cmds = reader_.commands();
    // at returns the index of the first occurrence of a command byte, so these checks compare the
    // order in which each command was first sent.
    auto at = [&](uint8_t c) { return std::find(cmds.begin(), cmds.end(), c) - cmds.begin(); };
    EXPECT_LT(at(0xB0), at(0x34));
    EXPECT_LT(at(0x34), at(0x82));
    // The framework saw what device creation asked for.
    zvp_guid g{};
    bool has_ref = true;
    ASSERT_TRUE(zvp_wdf_device_interface(device_, 0, &g, &has_ref));
    EXPECT_EQ(std::memcmp(&g, &ZV_GUID_DEVINTERFACE_BIOMETRIC_READER, sizeof g), 0);
    EXPECT_FALSE(has_ref);
    zvp_wdf_device_state s;
    zvp_wdf_pnp_capabilities c;
    ASSERT_TRUE(zvp_wdf_device_get_device_state(device_, &s));
    ASSERT_TRUE(zvp_wdf_device_get_pnp_capabilities(device_, &c));
    EXPECT_EQ(s.not_disableable, ZVP_TRI_FALSE);
    EXPECT_EQ(s.disabled, ZVP_TRI_DEFAULT);
    EXPECT_EQ(c.removable, ZVP_TRI_FALSE);
    EXPECT_EQ(c.address, 0xFFFFFFFFu);
    EXPECT_EQ(c.ui_number, 0xFFFFFFFFu);
    // D0 entry after preparation opened the power epoch.
    EXPECT_EQ(ctx()->m_PowerEpoch.load(), 1u);
    EXPECT_EQ(ctx()->m_D0Ready.load(), 1u);
}

// "ZV_IAP_APP_2" contains both markers; because IAP is checked first it counts as bootloader, with
// firmware "2". In "ZVFP_TEST_" the last underscore is the final character, so
// store_probe_versions never writes firmware_version.
TEST_F(BringupTest, ProbeTextDecidesBootloaderAndFirmwareVersion) {
    struct {
        std::string text;
        bool bootloader;
        const char* firmware;
    } cases[] = {
        {"KX5833_APP_KX4210_A78A_USB_DEC_SV0.1_6671", false, "6671"},
        {"KX5833_IAP_KX4210_A78A_USB_DEC_SV0.1_6671", true, "6671"},
        {"ZV_IAP_APP_2", true, "2"},  // IAP is tested first
        {"ZVFP_TEST_", false, ""},    // nothing after the last underscore
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        vr_reader reader;
        reader.config().in_bootloader = c.bootloader;
        (c.bootloader ? reader.config().boot_version : reader.config().app_version) = c.text;
        zvp_wdf_device* d = nullptr;
        ASSERT_EQ(host_.add_device(&reader, &d), STATUS_SUCCESS);
        ASSERT_EQ(host_.start_device(d), STATUS_SUCCESS);
        DEVICE_CONTEXT* x = zv_DeviceContextOfDevice(d);
        EXPECT_EQ(x->m_BootloaderMode.load(), c.bootloader ? 1 : 0);
        EXPECT_STREQ(x->m_VersionInfo.firmware_version, c.firmware);
        EXPECT_EQ(std::string(x->m_VersionInfo.mcu_version).substr(0, c.text.size()), c.text);
        host_.remove_device(d);
    }
}

// In bootloader mode result stays STATUS_DEVICE_NOT_READY, which gives sensor status 6. The retry
// worker is only armed when not in bootloader mode, and run_handshake is skipped, so no KEX_TIMING
// line is logged.
TEST_F(BringupTest, BootloaderSkipsHandshakeAndRetry) {
    reader_.config().in_bootloader = true;
    ASSERT_EQ(bring_up(), STATUS_SUCCESS);
    EXPECT_EQ(ctx()->m_SensorStatus.load(), ZV_SENSOR_STATUS_FAILURE);
    EXPECT_EQ(ctx()->m_BootloaderMode.load(), 1);
    EXPECT_EQ(key_exchanges(), 0u);
    EXPECT_EQ(session_state(), ZV_SESSION_IDLE);
    EXPECT_EQ(zv_retry_calls_for_testing(ctx()).kex_retry, 0u);
    EXPECT_EQ(count("Bootloader (IAP) detected via version probe; skipping KEX. Version: '" +
                        reader_.config().boot_version + "'",
                    3),
              1u);
    EXPECT_EQ(count("KEX_TIMING"), 0u);
}

TEST_F(BringupTest, SilentProbeStillRunsTheHandshake) {
    // A failed probe makes probe_firmware return false, so the device is treated as application
    // firmware and the handshake still runs.
    reader_.faults().drop_answer = 1;  // the application drops the plaintext probe
    const uint64_t t0 = zvp_tick_ms();
    ASSERT_EQ(bring_up(), STATUS_SUCCESS);
    EXPECT_GE(zvp_tick_ms() - t0, 1000u);  // the probe waited out its second
    // clang-format off
    EXPECT_EQ(count("Version probe failed (0xC00000B5); APP firmware drops non-KEX plaintext per spec (firmware transport_sec.c:732). Attempting KEX as fallback.", 4), 1u);
    // clang-format on
    EXPECT_EQ(key_exchanges(), 1u);
    EXPECT_EQ(session_state(), ZV_SESSION_ACTIVE);
    EXPECT_EQ(ctx()->m_SensorStatus.load(), ZV_SENSOR_STATUS_READY);
    EXPECT_STREQ(ctx()->m_VersionInfo.driver_version, "5.7.9901.7653");
}

// The short key makes zv_TransportKeyExchange fail. Because the retry timer exists and the device
// is not a bootloader, zv_StartKexRetry is called exactly once.
TEST_F(BringupTest, FailedHandshakeLeavesFailureAndArmsRetry) {
    reader_.faults().kex_short_key = 1;
    ASSERT_EQ(bring_up(), STATUS_SUCCESS);
    EXPECT_EQ(ctx()->m_SensorStatus.load(), ZV_SENSOR_STATUS_FAILURE);
    EXPECT_NE(session_state(), ZV_SESSION_ACTIVE);
    EXPECT_EQ(zv_retry_calls_for_testing(ctx()).kex_retry, 1u);
    EXPECT_EQ(count("Transport KEX failed (0x", 5), 1u) << all();
    EXPECT_EQ(count("Check MCU workable"), 0u);  // no MCU initialisation
}

// With the timer creation fault, create_retry_timer leaves m_KexRetryTimer null, and the retry
// branch is skipped even though the handshake failed. STATUS_NO_MEMORY appears in the log as
// 0xC0000017.
TEST_F(BringupTest, FailedHandshakeWithoutTimerStartsNoRetry) {
    zvp_usb_fault(ZVP_FAULT_TIMER_CREATE, 1, STATUS_NO_MEMORY);
    reader_.faults().kex_short_key = 1;
    ASSERT_EQ(bring_up(), STATUS_SUCCESS);
    EXPECT_EQ(ctx()->m_KexRetryTimer, nullptr);
    EXPECT_EQ(ctx()->m_SensorStatus.load(), ZV_SENSOR_STATUS_FAILURE);
    EXPECT_EQ(zv_retry_calls_for_testing(ctx()).kex_retry, 0u);
    EXPECT_EQ(
        count("WdfTimerCreate (KEX retry) failed (0xC0000017); retry worker disabled for this device lifetime.", 5),
        1u);
}

// An empty interface list makes usb->Init fail, and its status is returned as the start's result
// before any other setup happens.
TEST_F(BringupTest, UsbTargetFailureFailsTheStart) {
    reader_.config().interfaces = std::vector<std::vector<zvp_usb_pipe_info>>{};
    ASSERT_EQ(host_.add_device(&reader_, &device_), STATUS_SUCCESS);
    EXPECT_EQ(host_.start_device(device_), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(host_.started(device_));
    EXPECT_EQ(count("UsbTarget init failed.", 5), 1u);
    EXPECT_EQ(ctx()->m_UsbObj, nullptr);  // the framework's release ran DeInit
}

TEST_F(BringupTest, ReleaseTearsDownAndLeavesNothingRunning) {
    ASSERT_EQ(bring_up(), STATUS_SUCCESS);
    ASSERT_EQ(session_state(), ZV_SESSION_ACTIVE);
    DEVICE_CONTEXT* c = ctx();
    // Auto-advance is switched off so the 250 ms timer cannot fire before the stop cancels it.
    env_.clock().set_auto_advance(false);          // the armed timer must wait for its time
    zvp_wdf_timer_start(c->m_KexRetryTimer, 250);  // as the retry worker would
    c->m_RetryRunning.store(1);
    // Together with the two flags set here, this reference makes the device look like a running
    // retry worker owns it. stop_retry_worker must then restart the queue, clear m_RetryRunning
    // and drop this reference, leaving the count at 0.
    ASSERT_EQ(zvp_wdf_power_reference(device_, false), STATUS_SUCCESS);
    c->m_RetryPowerRefHeld.store(1);

    // A PnP stop: D0 exit, release; the context stays for inspection.
    host_.stop_device(device_);
    EXPECT_EQ(c->m_Session.state, ZV_SESSION_TEARDOWN);
    EXPECT_EQ(c->m_SensorStatus.load(), ZV_SENSOR_STATUS_NONE);
    EXPECT_EQ(c->m_SurpriseRemoved.load(), 1);
    EXPECT_EQ(c->m_RetryRunning.load(), 0u);
    EXPECT_EQ(c->m_RetryPowerRefHeld.load(), 0u);
    EXPECT_EQ(c->m_UsbObj, nullptr);
    EXPECT_EQ(c->m_hCaptureWakeEvent, nullptr);
    EXPECT_EQ(zvp_wdf_device_active_timers(device_), 0u);
    EXPECT_EQ(zvp_wdf_power_references(device_), 0);
    EXPECT_EQ(count("Device DeInit: releasing resources.", 2), 1u);
    // A second of clock time passes with no firing, which shows the timer was stopped rather than
    // just not yet due.
    env_.clock().advance_ms(1000);
    EXPECT_EQ(zvp_wdf_timer_fired_count(c->m_KexRetryTimer), 0u);

    // The second release runs stop_retry_worker and DeInit again, on a context whose USB object
    // and events are already gone.
    host_.remove_device(device_);           // a second release finds nothing left to free
    EXPECT_EQ(env_.clock().waiters(), 0u);  // no timer thread or other waiter left
}

// create_retry_timer returns early when a timer already exists, so a restart keeps the same timer.
// m_SurpriseRemoved is set to 1 by the release and is expected to read 0 again after preparation.
TEST_F(BringupTest, PreparationRunsAgainAfterARelease) {
    ASSERT_EQ(bring_up(), STATUS_SUCCESS);
    zvp_wdf_timer* timer = ctx()->m_KexRetryTimer;
    host_.stop_device(device_);
    ASSERT_EQ(host_.start_device(device_), STATUS_SUCCESS);
    EXPECT_EQ(ctx()->m_KexRetryTimer, timer);  // the device's timer is reused
    EXPECT_EQ(ctx()->m_SurpriseRemoved.load(), 0);
    EXPECT_EQ(ctx()->m_PowerEpoch.load(), 1u);  // a fresh context counts from the new D0 entry
    EXPECT_EQ(ctx()->m_SensorStatus.load(), ZV_SENSOR_STATUS_READY);
    EXPECT_EQ(session_state(), ZV_SESSION_ACTIVE);
}

// Each row is checked: flag columns hold 0 or 1, sensor is 1 to 3, mcu is at most 1, and PIDs are
// unique. A lookup by PID must return that exact row, and an unknown PID such as 0xFFFF returns
// null.
TEST(ProductFeatures, TableFollowsTheColumnMeanings) {
    ASSERT_EQ(zv_ProductFeaturesCount(), 14u);
    std::vector<uint16_t> pids;
    for (size_t i = 0; i < zv_ProductFeaturesCount(); ++i) {
        const zv_product_features_t* r = zv_ProductFeaturesRow(i);
        SCOPED_TRACE(r->pid);
        for (uint8_t flag : {r->auto_fw, r->ms_wake, r->atc_en, r->led_en, r->leave_fdt}) EXPECT_LE(flag, 1);
        EXPECT_GE(r->sensor, 1);
        EXPECT_LE(r->sensor, 3);
        EXPECT_LE(r->mcu, 1);
        EXPECT_EQ(std::count(pids.begin(), pids.end(), r->pid), 0);
        pids.push_back(r->pid);
        EXPECT_EQ(zv_FindProductFeatures(r->pid), r);
    }
    EXPECT_NE(zv_FindProductFeatures(0x0E01), nullptr);
    EXPECT_EQ(zv_FindProductFeatures(0xFFFF), nullptr);
}

}  // namespace
