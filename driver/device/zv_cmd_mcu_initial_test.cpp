// MCU initialisation: what it asks the MCU, the six milestone lines, the copy
// into the device context, the power reference, and the bounded firmware
// update loop.
#include <gtest/gtest.h>

#include <cstring>

#include "zv_cmd_test_fixture.h"
#include "zvp_clock.h"

namespace {

using bytes = std::vector<uint8_t>;

// Scripted firmware update: returns the results in turn, the last one for
// ever, and notes the power references held while it runs.
struct update_script {
    std::vector<NTSTATUS> results;
    uint32_t calls = 0;
    // Stays at -1 until the script first runs; after that it holds the power reference count seen
    // on the latest call, which the update-step test expects to be 1, showing the update ran while
    // zv_McuInitial held its reference.
    int32_t refs_seen = -1;
    zvp_wdf_device* device = nullptr;
};
update_script g_script;

NTSTATUS scripted_update(void*, ZV_USB_OBJ*) {
    g_script.refs_seen = zvp_wdf_power_references(g_script.device);
    // The index stops at the last entry, so {fail, 1} fails on the first call and returns 1 from
    // then on, while {fail} fails on every call; results must hold at least one entry.
    const size_t i = std::min<size_t>(g_script.calls++, g_script.results.size() - 1);
    return g_script.results[i];
}

class McuInitial : public ZvCmdFixture {
protected:
    void SetUp() override {
        ZvCmdFixture::SetUp();
        // g_script is global and outlives each test, so it is reset here and pointed at this
        // test's device before any script runs.
        g_script = {};
        g_script.device = device_;
        // This only prepares the product row; zv_McuInitial sees it only once a test points
        // ctx_.m_Features at features_.
        features_.auto_fw = 1;
    }
    void script(std::vector<NTSTATUS> results) {
        g_script.results = std::move(results);
        // The override stays installed until TearDown puts nullptr back.
        zv_SetFirmwareUpdateForTesting(scripted_update);
    }
    // Writes FwCheckByPass, or removes it (absent reads as 0).
    static void set_bypass(std::optional<uint32_t> v) {
        zvp_reg_key* key = nullptr;
        // On failure, ASSERT_EQ returns from set_bypass only, and the test goes on to record the
        // failure.
        ASSERT_EQ(zvp_reg_create_key(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, ZVP_KEY_WRITE, &key), ERROR_SUCCESS);
        if (v)
            zvp_reg_set_value(key, "FwCheckByPass", ZVP_REG_DWORD, &*v, sizeof *v);
        else
            zvp_reg_delete_value(key, "FwCheckByPass");
        zvp_reg_close_key(key);
    }
    size_t version_reads() {
        size_t n = 0;
        // Counts commands made of the lone byte 0x30: one when the update step is skipped, two
        // when run_firmware_update reads the version before zv_McuInitial reads it again.
        for (const auto& c : sent()) n += c == bytes{0x30};
        return n;
    }
    zv_product_features_t features_{};
};

TEST_F(McuInitial, ReadsVersionsLogsThemAndCopiesTheBlock) {
    reader_.config().app_version = "ZV_FP_APP_2.1.7";
    EXPECT_EQ(ZV_CMD_FUNC::zv_McuInitial(&ctx_), STATUS_SUCCESS);
    // The fixture sets no product row, so the update step is skipped and only the version,
    // algorithm and sensor queries go out, in that order.
    EXPECT_EQ(sent(), (std::vector<bytes>{{0x30}, {0x3C}, {0x80, 0x03, 0x01}, {0x80, 0x04, 0x01}, {0x80, 0x05, 0x01}}));
    const char* lines[] = {"Driver version    : 5.7.9901.7653\n",   "Firmware version  : 2.1.7\n",
                           "Encrypt version   : ZV_FP_APP_2.1.7\n", "Algorithm version : ZV_ALGO_3.2.1\n",
                           "Sensor resolution : 80 x 64\n",         "Sensor ID         : 0x5a21\n"};
    // Level 3 is where the milestone lines land; on a mismatch the whole captured log is printed.
    for (const char* l : lines) EXPECT_EQ(count_lines(l, 3), 1u) << l << all_lines();
    const zv_version_info_t v = zv_GetVersionBlock();
    // A byte-for-byte match shows the context holds the same block as the process-wide copy.
    EXPECT_EQ(std::memcmp(&ctx_.m_VersionInfo, &v, sizeof v), 0);
    EXPECT_STREQ(ctx_.m_VersionInfo.firmware_version, "2.1.7");
    // Zero once the call returns means the reference taken for bring-up was released.
    EXPECT_EQ(zvp_wdf_power_references(device_), 0);
    EXPECT_EQ(count_lines("automatic update"), 0u);  // no product row: no update step
}

TEST_F(McuInitial, FirmwareUpdateStepFollowsTheRowTheSettingAndItsResults) {
    const NTSTATUS fail = STATUS_INTERNAL_ERROR;
    struct Case {
        const char* name;
        bool row;
        uint8_t auto_fw;
        std::optional<uint32_t> bypass;
        std::vector<NTSTATUS> results;
        uint32_t calls;
        uint64_t update_ms;  // virtual time of the update step
    };
    const Case cases[] = {
        {"no row", false, 1, std::nullopt, {0}, 0, 0},
        {"row without auto_fw", true, 0, std::nullopt, {0}, 0, 0},
        {"bypass set", true, 1, 1u, {0}, 0, 0},
        {"bypass 0", true, 1, 0u, {0}, 1, 50 + 700},
        {"nothing to do", true, 1, std::nullopt, {0}, 1, 50 + 700},
        {"bootloader entered", true, 1, std::nullopt, {1}, 1, 50 + 700},
        {"fails once", true, 1, std::nullopt, {fail, 1}, 2, 50 + 2 * 700},
        {"fails for ever",
         true,
         1,
         std::nullopt,
         {fail},
         ZV_FW_UPDATE_MAX_ATTEMPTS,
         50 + ZV_FW_UPDATE_MAX_ATTEMPTS * 700},
    };
    for (const auto& c : cases) {
        set_bypass(c.bypass);
        features_.auto_fw = c.auto_fw;
        ctx_.m_Features = c.row ? &features_ : nullptr;
        script(c.results);
        // script() replaces only the results, so the call count is zeroed here for each case.
        g_script.calls = 0;
        clear_wire();
        clear_lines();
        const uint64_t t0 = zvp_tick_ms();
        EXPECT_EQ(ZV_CMD_FUNC::zv_McuInitial(&ctx_), STATUS_SUCCESS) << c.name;
        EXPECT_EQ(zvp_tick_ms() - t0, c.update_ms) << c.name;
        EXPECT_EQ(g_script.calls, c.calls) << c.name;
        EXPECT_EQ(version_reads(), c.calls ? 2u : 1u) << c.name;
        EXPECT_EQ(count_lines("zv_FirmwareUpdate return 0x", 1), c.calls) << c.name;
        EXPECT_EQ(count_lines("Firmware version : " + reader_.config().app_version, 2), c.calls ? 1u : 0u) << c.name;
        // True only for the "fails for ever" case, the only one that reaches the attempt limit.
        const bool gave_up = c.calls == ZV_FW_UPDATE_MAX_ATTEMPTS && c.results.size() == 1 && c.results[0] == fail;
        // The text assumes ZV_FW_UPDATE_MAX_ATTEMPTS is 3 and STATUS_INTERNAL_ERROR is 0xC00000E5.
        EXPECT_EQ(count_lines("firmware update still failing after 3 attempts (0xC00000E5); continuing.", 4),
                  gave_up ? 1u : 0u)
            << c.name;
        EXPECT_EQ(count_lines("Sensor ID         : ", 3), 1u) << c.name;  // bring-up went on
    }
    // Each case clears the log, so only the last case's three failing attempts remain; %x writes
    // the hex in lower case.
    EXPECT_EQ(count_lines("zv_FirmwareUpdate return 0xc00000e5.", 1), 3u);
    EXPECT_EQ(g_script.refs_seen, 1);  // the update ran under the power reference
    EXPECT_EQ(zvp_wdf_power_references(device_), 0);
}

TEST_F(McuInitial, TheEmbeddedUpdateRunsAndFindsTheEmbeddedVersion) {
    ctx_.m_Features = &features_;
    // With no override, the real zv_FirmwareUpdate runs.
    zv_SetFirmwareUpdateForTesting(nullptr);
    EXPECT_EQ(ZV_CMD_FUNC::zv_McuInitial(&ctx_), STATUS_SUCCESS);
    EXPECT_EQ(count_lines("Update fw: Update is not required.", 2), 1u) << all_lines();
    EXPECT_EQ(count_lines("zv_FirmwareUpdate return 0x0.", 1), 1u);
    for (const auto& c : sent()) EXPECT_NE(c[0], 0x32);  // the reader stays where it is
}

TEST_F(McuInitial, PowerReferenceFailureIsLoggedAndBringUpContinues) {
    // Only the first power reference fails, with STATUS_UNSUCCESSFUL.
    zvp_usb_fault(ZVP_FAULT_POWER_REFERENCE, 1, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ZV_CMD_FUNC::zv_McuInitial(&ctx_), STATUS_SUCCESS);
    EXPECT_EQ(count_lines("zv_McuInitial: power reference failed (0xC0000001); continuing.", 4), 1u);
    // The same five commands as a normal bring-up: losing the reference stops nothing.
    EXPECT_EQ(sent().size(), 5u);
    // Still zero because power_held is false, so no dereference is attempted.
    EXPECT_EQ(zvp_wdf_power_references(device_), 0);
    // A null context is refused before any lock, trace or command.
    EXPECT_EQ(ZV_CMD_FUNC::zv_McuInitial(nullptr), STATUS_INVALID_PARAMETER);
}

}  // namespace
