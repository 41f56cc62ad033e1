// Commands with their own rules: the workable check's rounds, the LED
// breathing state, the LED width, anti-touch modes and echo, and the realm
// statuses of the template query.
#include <gtest/gtest.h>

#include "zv_cmd_test_fixture.h"
#include "zvp_clock.h"

namespace {

using bytes = std::vector<uint8_t>;

TEST_F(ZvCmdFixture, WorkableCheckRunsTenRoundsTenMillisecondsApart) {
    mcu_.state().workable = {0x55, 0x55};
    uint64_t t0 = zvp_tick_ms();
    EXPECT_EQ(ZV_CMD_FUNC::zv_CheckMCUWorkable(nullptr, usb()), STATUS_SUCCESS);
    EXPECT_EQ(zvp_tick_ms() - t0, 100u);
    EXPECT_EQ(sent(), std::vector<bytes>(10, bytes{0x34}));
    for (int i = 1; i <= 10; ++i)
        EXPECT_EQ(count_lines("Check MCU workable, retry:  " + std::to_string(i) + "\n", 2), 1u) << i;
    EXPECT_EQ(count_lines("Check MCU workable, retry:  11"), 0u);

    // Stops at the first 55 AA: here the third round.
    clear_wire();
    clear_lines();
    mcu_.state().workable = {0x55, 0xAA};
    reader_.queue_answer(0x04, {0x00, 0x00});
    reader_.queue_answer(0x04, {0xAA, 0x55});
    t0 = zvp_tick_ms();
    EXPECT_EQ(ZV_CMD_FUNC::zv_CheckMCUWorkable(nullptr, usb()), STATUS_SUCCESS);
    EXPECT_EQ(sent().size(), 3u);
    EXPECT_EQ(zvp_tick_ms() - t0, 30u);
    EXPECT_EQ(count_lines("Check MCU workable, retry:  3", 2), 1u);
}

TEST_F(ZvCmdFixture, LedBreathingSendsOnlyChangesAndSettles) {
    struct step {
        int32_t on;
        std::vector<bytes> wire;
        uint64_t ms;  // virtual time the call takes
        uint32_t state_after;
        const char* line;  // level-2 line, or nullptr for none
    };
    const step steps[] = {
        {0, {}, 0, 0, nullptr},  // constant at start-up: nothing to do
        {1, {{0x37, 0x03, 0x06, 0x01}}, 500, 1, "LED Breathing"},
        {7, {}, 0, 1, nullptr},  // any non-zero is breathing, already set
        {0, {{0x37, 0x03, 0x06, 0x00}}, 0, 0, "LED Constant"},
    };
    for (const auto& s : steps) {
        clear_wire();
        clear_lines();
        const uint64_t t0 = zvp_tick_ms();
        EXPECT_EQ(ZV_CMD_FUNC::zv_SetLedBreathing(nullptr, usb(), s.on), STATUS_SUCCESS);
        EXPECT_EQ(sent(), s.wire) << s.on;
        EXPECT_EQ(zvp_tick_ms() - t0, s.ms) << s.on;
        EXPECT_EQ(zv_GetLedBreathingState(), s.state_after) << s.on;
        if (s.line) {
            EXPECT_EQ(count_lines(s.line, 2), 1u) << s.line;
        }
    }
    EXPECT_EQ(mcu_.state().led_breathing, 0);

    // A refused change keeps the old state, so the next call tries again.
    reader_.faults().answer_status = 0x0A;
    EXPECT_EQ(ZV_CMD_FUNC::zv_SetLedBreathing(nullptr, usb(), 1), STATUS_SUCCESS);
    EXPECT_EQ(zv_GetLedBreathingState(), 0u);
    reader_.faults().answer_status.reset();
    clear_wire();
    EXPECT_EQ(ZV_CMD_FUNC::zv_SetLedBreathing(nullptr, usb(), 1), STATUS_SUCCESS);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(zv_GetLedBreathingState(), 1u);
}

TEST_F(ZvCmdFixture, LedWidthIsBigEndianAndSettlesOneSecond) {
    const uint64_t t0 = zvp_tick_ms();
    EXPECT_EQ(ZV_CMD_FUNC::zv_SetLedControl(nullptr, usb(), 300), STATUS_SUCCESS);
    EXPECT_EQ(zvp_tick_ms() - t0, 1000u);
    EXPECT_EQ(sent(), (std::vector<bytes>{{0x37, 0x03, 0x06, 0x02, 0x00, 0x00, 0x01, 0x2C}}));
    EXPECT_EQ(mcu_.state().led_width, 300u);
    EXPECT_EQ(count_lines("Set LED width: 300", 2), 1u);
}

TEST_F(ZvCmdFixture, AntiTouchModesAndEcho) {
    for (int32_t bad : {0, 3, -1})
        EXPECT_EQ(ZV_CMD_FUNC::zv_SetAntiTouchControl(nullptr, usb(), bad), STATUS_INVALID_PARAMETER) << bad;
    EXPECT_TRUE(reader_.transfers().empty());

    EXPECT_EQ(ZV_CMD_FUNC::zv_SetAntiTouchControl(nullptr, usb(), 1), STATUS_SUCCESS);
    EXPECT_EQ(count_lines("ATC enabled.", 2), 1u);
    EXPECT_EQ(ZV_CMD_FUNC::zv_SetAntiTouchControl(nullptr, usb(), 2), STATUS_SUCCESS);
    EXPECT_EQ(count_lines("ATC disabled.", 2), 1u);
    EXPECT_EQ(mcu_.state().atc_value, 1);

    // Mode 2 sends 01 01 01; an echo of 00 breaks the contract: the outcome is
    // uncertain, so the gate closes.
    clear_wire();
    mcu_.state().atc_echo = 0;
    EXPECT_EQ(ZV_CMD_FUNC::zv_SetAntiTouchControl(nullptr, usb(), 2), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(sent(), (std::vector<bytes>{{0x37, 0x01, 0x01, 0x01}}));
    EXPECT_EQ(count_lines("SetAntiTouchControl transaction failed: 0xC0000186.", 5), 1u);
    EXPECT_EQ(count_lines("ATC disabled."), 1u);
    EXPECT_FALSE(gate_open());
}

TEST_F(ZvCmdFixture, HasTemplatesReadsRealmStatuses) {
    struct Case {
        std::optional<uint8_t> status;
        uint8_t count;
        NTSTATUS result;
        int32_t flag;
    };
    const Case cases[] = {
        {std::nullopt, 0, STATUS_SUCCESS, 0}, {std::nullopt, 3, STATUS_SUCCESS, 1},
        {0x51, 0, STATUS_SUCCESS, 1},  // owner proof required: templates present
        {0x52, 3, STATUS_SUCCESS, 0},  // new realm needs an owner: none
        {0x0A, 3, STATUS_INTERNAL_ERROR, 0},
    };
    for (const auto& c : cases) {
        mcu_.state().has_templates_status = c.status;
        mcu_.state().template_count = c.count;
        zv_SetLastCommandStatus(0x51);  // stale: must not leak into the answer
        int32_t flag = -7;
        EXPECT_EQ(ZV_CMD_FUNC::zv_GetMcuHasTemplates(nullptr, usb(), &flag), c.result) << int(c.status.value_or(4));
        EXPECT_EQ(flag, c.flag) << int(c.status.value_or(4));
    }
    EXPECT_EQ(count_lines("]: ProtocolReadData Fail.", 5), 1u);  // only the real failure
    EXPECT_TRUE(gate_open());

    // A write that fails returns its status without a read.
    reader_.faults().fail_out = 3;
    clear_lines();
    int32_t flag = -7;
    EXPECT_NE(ZV_CMD_FUNC::zv_GetMcuHasTemplates(nullptr, usb(), &flag), STATUS_SUCCESS);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(count_lines("zv_GetMcuHasTemplates: ProtocolWriteData Fail.", 5), 1u);
    EXPECT_EQ(count_lines("ProtocolReadData Fail."), 0u);
}

}  // namespace
