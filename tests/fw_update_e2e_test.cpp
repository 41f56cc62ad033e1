// Firmware update end to end: the driver hosted against the virtual reader,
// whose MCU restarts (and re-enumerates) at every switch between its
// application and its bootloader; the host's settle() plays the bus.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vr_mcu.h"
#include "vr_reader.h"
#include "zv_bringup.h"
#include "zv_device_context.h"
#include "zv_fw_update.h"
#include "zv_log.h"
#include "zv_log_capture_testing.h"
#include "zv_retry.h"
#include "zv_session.h"
#include "zv_settings.h"
#include "zv_transport_shared.h"
#include "zvp_driver_host.h"
#include "zvp_testing.h"

namespace {

const std::string kEmbedded = "KX5833_APP_KX4210_A78A_USB_DEC_SV0.1_6671";
const std::string kOlder = "KX5833_APP_KX4210_A78A_USB_DEC_SV0.1_6600";
constexpr uint16_t kAutoUpdate = 0x0E02;  // a product row with auto_fw
constexpr uint16_t kNoAutoUpdate = 0x0E01;

// One reader with its MCU and bootloader.
struct reader_set {
    vr_reader reader;
    vr_mcu mcu{reader};
    explicit reader_set(uint16_t pid, std::string app = kOlder, bool bootloader = false) {
        reader.config().pid = pid;
        reader.config().app_version = std::move(app);
        reader.config().in_bootloader = bootloader;
    }
    vr_bootloader& boot() { return mcu.bootloader(); }
    size_t commands(uint8_t cmd) {
        size_t n = 0;
        for (uint8_t c : reader.commands()) n += c == cmd;
        return n;
    }
};

class FwUpdateE2E : public ::testing::Test {
protected:
    void SetUp() override {
        zv_log_reset_for_testing();
        // Level 1 and up reach the capture (the update's result line is level 1).
        zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "fplog", 1);
        zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, kZvComponent.level_value, 1);
        zv_transport_shared_reset_for_testing();
        zv_retry_reset_for_testing();
        zv_FwResetForTesting();
        zvp_usb_reset_faults();
        log_.emplace();
        ASSERT_EQ(host_.load_entry(&DriverEntry), STATUS_SUCCESS);
    }
    void TearDown() override {
        host_.unload();
        log_.reset();
        zvp_usb_reset_faults();
    }

    // Adds and starts a device on the reader, then lets the bus follow its
    // restarts. Returns the device that is there at the end.
    zvp_wdf_device* bring_up(reader_set& r, size_t* reenumerations = nullptr) {
        zvp_wdf_device* d = nullptr;
        EXPECT_EQ(host_.add_device(&r.reader, &d), STATUS_SUCCESS);
        EXPECT_EQ(host_.start_device(d), STATUS_SUCCESS);
        const size_t n = host_.settle();
        if (reenumerations) *reenumerations = n;
        return host_.devices().empty() ? nullptr : host_.devices().back();
    }
    static DEVICE_CONTEXT* ctx(zvp_wdf_device* d) { return zv_DeviceContextOfDevice(d); }
    static uint32_t session_state(zvp_wdf_device* d) {
        std::lock_guard<zv_session_lock_t> g(ctx(d)->m_SessionLock);
        return ctx(d)->m_Session.state;
    }
    size_t count(const std::string& needle, int level = -1) { return log_->count(needle, level); }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    zvp_driver_host host_;
    std::optional<zv_log_capture> log_;
};

TEST_F(FwUpdateE2E, OlderApplicationIsUpdatedThroughTheBootloaderAndComesBackActive) {
    reader_set r(kAutoUpdate);
    size_t restarts = 0;
    zvp_wdf_device* d = bring_up(r, &restarts);
    ASSERT_NE(d, nullptr);
    // Application -> bootloader -> application, each a restart the bus followed.
    EXPECT_EQ(restarts, 2u);
    EXPECT_EQ(count("Change to bootlader mode ...", 5), 1u);
    EXPECT_EQ(count("Bootloader (IAP) detected via version probe; skipping KEX.", 3), 1u);
    EXPECT_EQ(count("Update fw is done.", 2), 1u);
    // The third bring-up runs the new application in an ACTIVE session.
    EXPECT_EQ(r.reader.config().app_version, kEmbedded);
    EXPECT_EQ(r.boot().state().completed, 1u);
    EXPECT_EQ(session_state(d), ZV_SESSION_ACTIVE);
    EXPECT_EQ(ctx(d)->m_SensorStatus.load(), ZV_SENSOR_STATUS_READY);
    EXPECT_EQ(ctx(d)->m_VersionInfo.mcu_version, kEmbedded);
    EXPECT_EQ(count("Update fw: Update is not required.", 2), 1u);
    EXPECT_TRUE(r.reader.wire_violations().empty()) << r.reader.wire_report();

    // The next bring-up checks again and finds nothing to do.
    zvp_wdf_device* again = nullptr;
    ASSERT_EQ(host_.reenumerate(d, &again), STATUS_SUCCESS);
    EXPECT_EQ(host_.settle(), 0u);
    EXPECT_EQ(count("Update fw: Update is not required.", 2), 2u);
    EXPECT_EQ(r.commands(0x39), 1u);  // one download in all
    EXPECT_EQ(session_state(again), ZV_SESSION_ACTIVE);
}

TEST_F(FwUpdateE2E, PowerLostAtTheFirstAMiddleOrTheFinalPacketIsCompletedByTheNextBringUp) {
    for (const uint32_t at : {1u, 100u, 207u}) {
        zv_FwResetForTesting();
        log_->clear();
        reader_set r(kAutoUpdate, kOlder, true);
        r.boot().faults().power_lost_at_packet = at;
        size_t restarts = 0;
        zvp_wdf_device* d = bring_up(r, &restarts);
        ASSERT_NE(d, nullptr) << at;
        EXPECT_EQ(restarts, 0u) << at;  // a reader without power restarts nothing
        // The bring-up does not report success, and the reader keeps its
        // application while the half-written download keeps it in its
        // bootloader.
        EXPECT_EQ(ctx(d)->m_SensorStatus.load(), ZV_SENSOR_STATUS_FAILURE) << at;
        EXPECT_EQ(count("zv_FirmwareUpdate return 0xc00000b5.", 1), 1u) << at;
        EXPECT_TRUE(r.boot().state().download_pending) << at;
        EXPECT_EQ(r.boot().state().packets, at - 1) << at;
        EXPECT_EQ(r.reader.config().app_version, kOlder) << at;
        EXPECT_TRUE(r.reader.config().in_bootloader) << at;

        // Power comes back: the MCU boots into its bootloader, the bus
        // enumerates it, and that bring-up downloads the whole image.
        r.boot().power_restore();
        EXPECT_EQ(host_.settle(), 2u) << at;
        d = host_.devices().back();
        EXPECT_EQ(r.boot().state().packets, at - 1 + 207u) << at;
        EXPECT_EQ(r.boot().state().completed, 1u) << at;
        EXPECT_FALSE(r.boot().state().download_pending) << at;
        EXPECT_EQ(r.reader.config().app_version, kEmbedded) << at;
        EXPECT_EQ(session_state(d), ZV_SESSION_ACTIVE) << at;
        EXPECT_EQ(count("Update fw: Update is not required.", 2), 1u) << at;
        // Only the bring-up of the new application reached a session.
        EXPECT_EQ(count("Transport session ACTIVE: traffic now encrypted.", 3), 1u) << at;
        EXPECT_TRUE(r.reader.wire_violations().empty()) << r.reader.wire_report();
        host_.remove_device(d);
    }
}

TEST_F(FwUpdateE2E, ABootloaderWhoseTextAlsoNamesAnApplicationGetsTheDownload) {
    reader_set r(kAutoUpdate, kOlder, true);
    r.reader.config().boot_version = "KX5833_IAP_KX4210_APP_LOADER_SV1.0_0107";
    zvp_wdf_device* d = bring_up(r);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(r.boot().state().completed, 1u);
    EXPECT_EQ(r.reader.config().app_version, kEmbedded);
    EXPECT_EQ(session_state(d), ZV_SESSION_ACTIVE);
    EXPECT_TRUE(r.reader.wire_violations().empty()) << r.reader.wire_report();
}

TEST_F(FwUpdateE2E, AFailedDownloadRollsBackAndTheNextBringUpUpdatesAgain) {
    // Twice in one process: the new application running clears the failures
    // of the first round, so the second round's failure does not reach the
    // limit.
    for (int round = 1; round <= 2; ++round) {
        log_->clear();
        reader_set r(kAutoUpdate, kOlder, true);
        r.boot().faults().lose_answer_at_packet = 3;
        zvp_wdf_device* d = bring_up(r);
        ASSERT_NE(d, nullptr) << round;
        // Lost answer -> the MCU is told to leave -> it rolls back to the
        // older application -> that bring-up sends it into the bootloader ->
        // a whole download -> the new application.
        EXPECT_EQ(r.boot().state().rollbacks, 1u) << round;
        EXPECT_EQ(r.boot().state().completed, 1u) << round;
        EXPECT_EQ(r.commands(0x39), 2u) << round;
        EXPECT_EQ(count("zv_FirmwareUpdate return 0xc00000b5.", 1), 1u) << round;
        EXPECT_EQ(r.reader.config().app_version, kEmbedded) << round;
        EXPECT_EQ(session_state(d), ZV_SESSION_ACTIVE) << round;
        host_.remove_device(d);
    }
}

TEST_F(FwUpdateE2E, ABootloaderThatNeverBringsTheNewApplicationIsNotRestartedForEver) {
    struct Case {
        const char* name;
        bool refuse;  // else every download is answered as done and nothing is flashed
    };
    for (const Case& c : {Case{"refuses every verification", true}, Case{"claims success without flashing", false}}) {
        zv_FwResetForTesting();
        log_->clear();
        reader_set r(kAutoUpdate);
        if (c.refuse) {
            r.reader.set_out_observer([&r](const vr_transfer& t) {
                if (t.bytes.size() > 3 && t.bytes[0] == 0x02 && t.bytes[3] == 0x39)
                    r.boot().faults().refuse_verification = 0x0A;
            });
            r.boot().faults().refuse_verification = 0x0A;
        } else {
            r.boot().faults().claim_without_flashing = true;
        }
        size_t restarts = 0;
        zvp_wdf_device* d = bring_up(r, &restarts);
        r.reader.set_out_observer(nullptr);
        ASSERT_NE(d, nullptr) << c.name;
        // Three rounds of application -> bootloader -> download -> application,
        // then the older application stays and comes up ready.
        EXPECT_EQ(r.commands(0x39), 3u) << c.name;
        EXPECT_EQ(restarts, 6u) << c.name;
        EXPECT_EQ(count("Update fw: the last 3 downloads failed; the running firmware stays.", 4), 1u) << c.name;
        EXPECT_EQ(r.reader.config().app_version, kOlder) << c.name;
        EXPECT_EQ(session_state(d), ZV_SESSION_ACTIVE) << c.name;
        EXPECT_EQ(ctx(d)->m_SensorStatus.load(), ZV_SENSOR_STATUS_READY) << c.name;
        host_.remove_device(d);
    }
}

TEST_F(FwUpdateE2E, BypassAndProductsWithoutAutomaticUpdateSkipItAndAnotherChipIsRefused) {
    const std::string other_app = "KX5833_APP_KX9999_A78A_USB_DEC_SV0.1_6600";
    const std::string other_boot = "KX5833_IAP_KX9999_A78A_USB_BOOT_SV1.0_0107";
    struct Case {
        const char* name;
        uint16_t pid;
        uint32_t bypass;
        std::string app;
        bool bootloader;
        size_t unknown_mcu_lines;
    };
    const Case cases[] = {
        {"no auto_fw, older application", kNoAutoUpdate, 0, kOlder, false, 0},
        {"no auto_fw, bootloader", kNoAutoUpdate, 0, kOlder, true, 0},
        {"bypass, older application", kAutoUpdate, 1, kOlder, false, 0},
        {"bypass, bootloader", kAutoUpdate, 1, kOlder, true, 0},
        {"other chip, application", kAutoUpdate, 0, other_app, false, 3},  // every bounded attempt refuses
        {"other chip, bootloader", kAutoUpdate, 0, kOlder, true, 1},
    };
    for (const Case& c : cases) {
        zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "FwCheckByPass", c.bypass);
        reader_set r(c.pid, c.app, c.bootloader);
        if (c.bootloader && c.unknown_mcu_lines) r.reader.config().boot_version = other_boot;
        log_->clear();
        size_t restarts = 0;
        zvp_wdf_device* d = bring_up(r, &restarts);
        ASSERT_NE(d, nullptr) << c.name;
        EXPECT_EQ(restarts, 0u) << c.name;
        EXPECT_EQ(r.commands(0x32) + r.commands(0x33) + r.commands(0x39), 0u) << c.name;
        EXPECT_TRUE(r.mcu.state().bootloader_requests.empty()) << c.name;
        EXPECT_EQ(r.reader.config().app_version, c.app) << c.name;
        EXPECT_EQ(r.reader.config().in_bootloader, c.bootloader) << c.name;
        EXPECT_EQ(count("Update fw: Unknow MCU.", 5), c.unknown_mcu_lines) << c.name;
        EXPECT_EQ(ctx(d)->m_SensorStatus.load(), c.bootloader ? ZV_SENSOR_STATUS_FAILURE : ZV_SENSOR_STATUS_READY)
            << c.name;
        host_.remove_device(d);
    }
}

}  // namespace
