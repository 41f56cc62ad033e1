// The command vocabulary against the virtual reader over a real session:
// the exact bytes each operation sends, how it reads the answer, and the
// log-only rule.
#include <gtest/gtest.h>

#include <functional>

#include "zv_cmd_test_fixture.h"
#include "zv_mutex_object.h"
#include "zvp_clock.h"
#include "zvp_sync.h"

namespace {

using bytes = std::vector<uint8_t>;
using op_fn = std::function<NTSTATUS(ZV_USB_OBJ*)>;

// One table entry: the operation to call and every frame it is expected to put on the wire,
// compared after the session's decryption.
struct row {
    const char* name;
    op_fn op;
    std::vector<bytes> wire;  // decrypted command byte + payload, in order
};

std::vector<row> rows() {
    // Static so the capture-less lambdas can hand out pointers that outlive the call to rows().
    static uint8_t image[2];
    static int32_t flag;
    // The rows pin the mappings: SetFdtMode sends 0x02 for any nonzero argument (5) and 0x04 for
    // zero; anti-touch mode 1 sends 0x00 and mode 2 sends 0x01; GetSensorParam is three separate
    // frames; the LED width follows three fixed bytes most significant byte first, so 300 is 00 00
    // 01 2C.
    return {
        {"GetFwDrvVersion", [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_GetFwDrvVersion(nullptr, u); }, {{0x30}}},
        {"GetAlgoVersion", [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_GetAlgoVersion(nullptr, u); }, {{0x3C}}},
        {"GetSensorParam",
         [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_GetSensorParam(nullptr, u); },
         {{0x80, 0x03, 0x01}, {0x80, 0x04, 0x01}, {0x80, 0x05, 0x01}}},
        {"CheckMCUWorkable", [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_CheckMCUWorkable(nullptr, u); }, {{0x34}}},
        {"SensorInitial", [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_SensorInitial(nullptr, u); }, {{0x82, 0x74}}},
        {"SetFdtMode on",
         [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_SetFdtMode(nullptr, u, 5); },
         {{0x82, 0x71, 0x02}}},
        {"SetFdtMode off",
         [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_SetFdtMode(nullptr, u, 0); },
         {{0x82, 0x71, 0x04}}},
        {"QueryFingerStatus",
         [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_QueryFingerStatus(nullptr, u, &flag); },
         {{0x80, 0x02, 0x01}}},
        {"ClearFingerStatus",
         [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_ClearFingerStatus(nullptr, u); },
         {{0x82, 0x78}}},
        {"GetImageStateFromDev",
         [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_GetImageStateFromDev(nullptr, u, image, 2); },
         {{0xA6}}},
        {"ClearAllTemplates", [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_ClearAllTemplates(nullptr, u); }, {{0xAC}}},
        {"GetMcuHasTemplates",
         [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_GetMcuHasTemplates(nullptr, u, &flag); },
         {{0xAD}}},
        {"SetAntiTouchControl enable",
         [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_SetAntiTouchControl(nullptr, u, 1); },
         {{0x37, 0x01, 0x01, 0x00}}},
        {"SetAntiTouchControl disable",
         [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_SetAntiTouchControl(nullptr, u, 2); },
         {{0x37, 0x01, 0x01, 0x01}}},
        {"GetAntiTouchStatus",
         [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_GetAntiTouchStatus(nullptr, u, &flag); },
         {{0x37, 0x02, 0x01}}},
        {"SetLedBreathing on",
         [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_SetLedBreathing(nullptr, u, 1); },
         {{0x37, 0x03, 0x06, 0x01}}},
        {"SetLedControl 300",
         [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_SetLedControl(nullptr, u, 300); },
         {{0x37, 0x03, 0x06, 0x02, 0x00, 0x00, 0x01, 0x2C}}},
        {"SetLedControl 0x01020304",
         [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_SetLedControl(nullptr, u, 0x01020304); },
         {{0x37, 0x03, 0x06, 0x02, 0x01, 0x02, 0x03, 0x04}}},
        {"ClearUsbEventRing", [](ZV_USB_OBJ* u) { return zv_ClearUsbEventRing(u); }, {{0x42, 0x05}}},
        {"GetUsbEventRing",
         [](ZV_USB_OBJ* u) {
             // Any non-null record lets the command run; a null one is refused without an
             // exchange, as the missing-arguments test checks.
             zv_usb_event_ring_t r;
             return zv_GetUsbEventRing(u, &r);
         },
         {{0x42, 0x04, 0x00}}},
        {"GetUsbStatus",
         [](ZV_USB_OBJ* u) {
             zv_usb_status_t s;
             return zv_GetUsbStatus(u, &s);
         },
         {{0x42, 0x06}}},
    };
}

// Each row starts from a cleared wire and reset command state, so one row's frames or LED mode
// cannot leak into the next.
TEST_F(ZvCmdFixture, EveryRowSendsExactlyItsBytesEncrypted) {
    for (const row& r : rows()) {
        // Without this reset the breathing row could find the mode already on and send nothing.
        zv_cmd_state_reset_for_testing();  // LED back to constant
        // sent() then holds only this row's frames.
        clear_wire();
        EXPECT_EQ(r.op(usb()), STATUS_SUCCESS) << r.name << "\n" << all_lines();
        EXPECT_EQ(sent(), r.wire) << r.name;
        EXPECT_TRUE(all_out_encrypted()) << r.name;
        EXPECT_EQ(reader_.pending_in(), 0u) << r.name << ": answer left behind";
        EXPECT_TRUE(gate_open()) << r.name;
    }
    // Both SetLedControl rows pass through the trace object, so each entry and exit line appears
    // twice, once per row.
    EXPECT_EQ(count_lines("'zv_SetLedControl' enter.", 0), 2u);
    EXPECT_EQ(count_lines("'zv_SetLedControl' leave.", 0), 2u);
}

// Seeds the virtual reader and MCU with known answers, then checks how each command decodes them
// into the version block or its out-parameter.
TEST_F(ZvCmdFixture, AnswersFillTheVersionBlockAndOutValues) {
    reader_.config().app_version = "KX5833_APP_KX4210_SV0.1_6671";
    auto& s = mcu_.state();
    s.algo_version = "ALGO_7.1";
    s.resolution_x = 96;
    s.resolution_y = 112;
    s.sensor_id = 0xA1B2;
    s.image_state = {0x03, 0x44};
    s.atc_status = 5;
    s.finger_present = true;
    ASSERT_EQ(ZV_CMD_FUNC::zv_GetFwDrvVersion(nullptr, usb()), STATUS_SUCCESS);
    ASSERT_EQ(ZV_CMD_FUNC::zv_GetAlgoVersion(nullptr, usb()), STATUS_SUCCESS);
    ASSERT_EQ(ZV_CMD_FUNC::zv_GetSensorParam(nullptr, usb()), STATUS_SUCCESS);
    const zv_version_info_t v = zv_GetVersionBlock();
    EXPECT_STREQ(v.driver_version, "5.7.9901.7653");
    // The firmware version expected is the part after the final underscore of the app version,
    // 6671.
    EXPECT_STREQ(v.firmware_version, "6671");
    EXPECT_STREQ(v.mcu_version, "KX5833_APP_KX4210_SV0.1_6671");
    EXPECT_STREQ(v.algorithm_version, "ALGO_7.1");
    EXPECT_EQ(v.resolution_x, 96);
    EXPECT_EQ(v.resolution_y, 112);
    EXPECT_EQ(v.sensor_id, 0xA1B2);  // sent B2 A1

    // Starting from 7 shows the command overwrites the flag with 1 for a present finger.
    int32_t flag = 7;
    ASSERT_EQ(ZV_CMD_FUNC::zv_QueryFingerStatus(nullptr, usb(), &flag), STATUS_SUCCESS);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(ZV_CMD_FUNC::zv_ClearFingerStatus(nullptr, usb()), STATUS_SUCCESS);
    // ClearFingerStatus logs its success, and the next query then reads the finger flag as 0.
    EXPECT_EQ(count_lines("DataReady flag cleared.", 1), 1u);
    ASSERT_EQ(ZV_CMD_FUNC::zv_QueryFingerStatus(nullptr, usb(), &flag), STATUS_SUCCESS);
    EXPECT_EQ(flag, 0);
    uint8_t image[2] = {};
    ASSERT_EQ(ZV_CMD_FUNC::zv_GetImageStateFromDev(nullptr, usb(), image, 2), STATUS_SUCCESS);
    EXPECT_EQ(image[0], 0x03);
    EXPECT_EQ(image[1], 0x44);
    ASSERT_EQ(ZV_CMD_FUNC::zv_GetAntiTouchStatus(nullptr, usb(), &flag), STATUS_SUCCESS);
    // The ATC status byte is passed through unchanged: the seeded 5 comes back as 5 and appears in
    // the log.
    EXPECT_EQ(flag, 5);
    EXPECT_EQ(count_lines("ATC status is 5", 1), 1u);
}

// Both version texts are longer than the 127 characters a field can hold; the app version has no
// underscore, so its firmware part is the whole cut text.
TEST_F(ZvCmdFixture, VersionTextsAreCutTo127AndMayLackAnUnderscore) {
    reader_.config().app_version = std::string(128, 'A');
    mcu_.state().algo_version = std::string(200, 'B');
    ASSERT_EQ(ZV_CMD_FUNC::zv_GetFwDrvVersion(nullptr, usb()), STATUS_SUCCESS);
    ASSERT_EQ(ZV_CMD_FUNC::zv_GetAlgoVersion(nullptr, usb()), STATUS_SUCCESS);
    zv_version_info_t v = zv_GetVersionBlock();
    EXPECT_EQ(std::string(v.mcu_version), std::string(127, 'A'));
    EXPECT_EQ(std::string(v.firmware_version), std::string(127, 'A'));  // no underscore: the whole text
    EXPECT_EQ(std::string(v.algorithm_version), std::string(127, 'B'));
    // With a trailing underscore and nothing after it, the firmware part is empty while the full
    // text still goes to mcu_version.
    reader_.config().app_version = "ZV_";
    ASSERT_EQ(ZV_CMD_FUNC::zv_GetFwDrvVersion(nullptr, usb()), STATUS_SUCCESS);
    v = zv_GetVersionBlock();
    EXPECT_STREQ(v.firmware_version, "");
    EXPECT_STREQ(v.mcu_version, "ZV_");
}

// An MCU that fails every command: log-only operations still report success
// and say so only in the log; transaction operations return the failure.
TEST_F(ZvCmdFixture, LogOnlyOperationsSucceedOnAFailedExchange) {
    struct failing {
        const char* name;
        op_fn op;
        const char* line;  // error-form text of the failed read
    };
    static uint8_t image[2];
    const failing cases[] = {
        {"GetFwDrvVersion", [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_GetFwDrvVersion(nullptr, u); },
         "ProtocolReadData Fail."},
        {"GetAlgoVersion", [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_GetAlgoVersion(nullptr, u); },
         "ProtocolReadData Fail."},
        {"GetSensorParam", [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_GetSensorParam(nullptr, u); },
         "ProtocolReadData Fail."},
        {"SensorInitial", [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_SensorInitial(nullptr, u); },
         "zv_sc_ReadData fail."},
        {"SetFdtMode", [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_SetFdtMode(nullptr, u, 1); },
         "ProtocolReadData Fail."},
        {"GetImageStateFromDev",
         [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_GetImageStateFromDev(nullptr, u, image, 2); },
         "ProtocolReadData Fail."},
        {"ClearAllTemplates", [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_ClearAllTemplates(nullptr, u); },
         "ProtocolReadData Fail."},
        {"SetLedBreathing", [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_SetLedBreathing(nullptr, u, 1); },
         "ProtocolReadData Fail."},
        {"SetLedControl", [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_SetLedControl(nullptr, u, 10); },
         "zv_sc_ReadData fail."},
        {"CheckMCUWorkable", [](ZV_USB_OBJ* u) { return ZV_CMD_FUNC::zv_CheckMCUWorkable(nullptr, u); },
         "ProtocolReadData Fail."},
    };
    // Every answer the fixture's MCU sends now carries this non-success status, so each read in
    // the loop fails.
    reader_.faults().answer_status = 0x0A;
    for (const auto& c : cases) {
        clear_lines();
        EXPECT_EQ(c.op(usb()), STATUS_SUCCESS) << c.name;
        // Each log-only command must log its read failure in the error form; SensorInitial and
        // SetLedControl pass their own failure text instead of the default.
        EXPECT_GE(count_lines(std::string("]: ") + c.line, 5), 1u) << c.name << "\n" << all_lines();
    }
    EXPECT_EQ(zv_GetLedBreathingState(), 0u);  // the MCU never accepted breathing

    int32_t flag = 9;
    EXPECT_EQ(ZV_CMD_FUNC::zv_GetAntiTouchStatus(nullptr, usb(), &flag), STATUS_SUCCESS);
    EXPECT_EQ(flag, 2);  // the request's first byte is still in the buffer
    EXPECT_EQ(ZV_CMD_FUNC::zv_QueryFingerStatus(nullptr, usb(), &flag), STATUS_INTERNAL_ERROR);
    // A failed transaction leaves the finger flag at -1, so a caller cannot mistake it for a real
    // reading.
    EXPECT_EQ(flag, -1);
    EXPECT_EQ(count_lines("QueryFingerStatus transaction failed: 0xC00000E5.", 5), 1u);
    EXPECT_EQ(ZV_CMD_FUNC::zv_ClearFingerStatus(nullptr, usb()), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(count_lines("ClearFingerStatus transaction failed: 0xC00000E5.", 5), 1u);
    // The success line is written only after the transaction succeeds.
    EXPECT_EQ(count_lines("DataReady flag cleared."), 0u);
    EXPECT_TRUE(gate_open());  // an MCU error status is a certain outcome
}

// A write that fails still reads, so an answer that made it is not left for
// the next command; the operation still reports success.
TEST_F(ZvCmdFixture, FailedWriteIsLoggedAndTheReadStillRuns) {
    reader_.faults().fail_out = 3;  // the write and both of its retries
    EXPECT_EQ(ZV_CMD_FUNC::zv_GetAlgoVersion(nullptr, usb()), STATUS_SUCCESS);
    // Both failure lines are logged by the exchange helpers under the command's own function name,
    // so each carries that name together with the helpers' file.
    EXPECT_GE(count_lines("ZV_CMD_FUNC::zv_GetAlgoVersion[zv_cmd_exchange.cpp", 5), 2u) << all_lines();
    // Exactly one write-failure line for the three failed attempts, because zv_cmd_write is called
    // and logs once.
    EXPECT_EQ(count_lines("]: ProtocolWriteData Fail.", 5), 1u);
    EXPECT_EQ(count_lines("]: ProtocolReadData Fail.", 5), 1u);
    size_t reads = 0;
    // Counting inbound transfers shows the read still went out after the write had failed.
    for (const auto& t : reader_.transfers()) reads += t.dir == vr_dir::in;
    EXPECT_GE(reads, 1u);
}

TEST_F(ZvCmdFixture, MissingArgumentsAreRefusedWithoutAnExchange) {
    // Starting the flag at 5 shows the null-usb call still resets it to -1 before refusing.
    int32_t flag = 5;
    EXPECT_EQ(ZV_CMD_FUNC::zv_QueryFingerStatus(nullptr, usb(), nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZV_CMD_FUNC::zv_QueryFingerStatus(nullptr, nullptr, &flag), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(flag, -1);
    EXPECT_EQ(ZV_CMD_FUNC::zv_ClearFingerStatus(nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZV_CMD_FUNC::zv_GetAlgoVersion(nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(zv_ClearUsbEventRing(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(zv_GetUsbEventRing(usb(), nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(zv_GetUsbStatus(usb(), nullptr), STATUS_INVALID_PARAMETER);
    // No transfer at all: every argument check runs before any exchange starts.
    EXPECT_TRUE(reader_.transfers().empty());
}

// Two threads issuing commands at once: the command lock keeps every
// exchange whole, so the wire never shows two commands before an answer and
// a three-pair operation is never split.
TEST_F(ZvCmdFixture, TwoThreadsNeverInterleaveOnTheWire) {
    constexpr int kRounds = 25;
    // Thread a repeats the three-frame sensor query while thread b alternates two single-frame
    // commands, so any interleaving would show on the wire.
    zvp_thread* a = zvp_thread_start([this] {
        for (int i = 0; i < kRounds; ++i) ZV_CMD_FUNC::zv_GetSensorParam(nullptr, usb());
    });
    zvp_thread* b = zvp_thread_start([this] {
        for (int i = 0; i < kRounds; ++i) {
            int32_t flag = 0;
            ZV_CMD_FUNC::zv_QueryFingerStatus(nullptr, usb(), &flag);
            ZV_CMD_FUNC::zv_GetAlgoVersion(nullptr, usb());
        }
    });
    // The command lock is recursive for its owner: a command inside a held
    // lock runs at once.
    {
        // Taking the lock here and letting the command take it again would deadlock if the lock
        // were not recursive for its owner.
        zv_command_lock_guard outer;
        EXPECT_EQ(ZV_CMD_FUNC::zv_ClearAllTemplates(nullptr, usb()), STATUS_SUCCESS);
    }
    zvp_thread_close(a);
    zvp_thread_close(b);

    const auto wire = sent();
    // Each round sends 3 sensor frames from a and 2 frames from b, so 25 rounds give 125 frames,
    // plus 1 for ClearAllTemplates: 126.
    ASSERT_EQ(wire.size(), static_cast<size_t>(kRounds * 5 + 1));
    for (size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] == bytes{0x80, 0x03, 0x01}) {
            // Guards the two look-ahead reads below: a sensor query's first frame must have two
            // more frames after it.
            ASSERT_LE(i + 2, wire.size() - 1);
            EXPECT_EQ(wire[i + 1], (bytes{0x80, 0x04, 0x01})) << i;
            EXPECT_EQ(wire[i + 2], (bytes{0x80, 0x05, 0x01})) << i;
        }
    }
    bool last_out = false;
    for (const auto& t : reader_.transfers()) {
        if (t.dir == vr_dir::out) {
            EXPECT_FALSE(last_out) << "two commands on the wire before an answer";
            last_out = true;
        } else if (!t.bytes.empty()) {
            last_out = false;
        }
    }
    EXPECT_TRUE(gate_open());
    // Owner 0 means no thread still holds the command lock after both threads were closed.
    EXPECT_EQ(zv_CommandMutex().owner_for_testing(), 0u);
}

TEST_F(ZvCmdFixture, BootloaderSwitchEndsTheSession) {
    // The generation is read before the switch so the teardown's increment can be checked.
    const uint32_t generation = ctx_.m_Session.generation;
    const uint64_t t0 = zvp_tick_ms();
    ASSERT_EQ(ZV_CMD_FUNC::zv_SetBootloader(nullptr, usb(), 1), STATUS_SUCCESS);
    // The elapsed 300 ms is the restart pause zv_SetBootloader sleeps after ending the session.
    EXPECT_EQ(zvp_tick_ms() - t0, 300u);
    EXPECT_EQ(sent(), (std::vector<bytes>{{0x32, 0x01}}));
    // The fixture's MCU records the mode byte of each bootloader request it received.
    EXPECT_EQ(mcu_.state().bootloader_requests, bytes{1});
    EXPECT_EQ(ctx_.m_Session.state, ZV_SESSION_IDLE);
    EXPECT_EQ(ctx_.m_Session.generation, generation + 1);
    bool keys_zero = true;
    // Every byte of every session key must be zero after the teardown.
    for (const auto& k : ctx_.m_Session.keys)
        for (uint8_t b : k) keys_zero = keys_zero && b == 0;
    EXPECT_TRUE(keys_zero);
    // Fail-closed afterwards: a classified command no longer goes out.
    clear_wire();
    // GetAlgoVersion is log-only, so it still reports success even though nothing was sent.
    EXPECT_EQ(ZV_CMD_FUNC::zv_GetAlgoVersion(nullptr, usb()), STATUS_SUCCESS);
    EXPECT_TRUE(sent().empty());
    for (const auto& t : reader_.transfers()) EXPECT_NE(t.dir, vr_dir::out);
}

}  // namespace
