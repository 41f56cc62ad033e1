// The anti-touch control thread and the display notification against the
// virtual reader: what reaches the MCU, when, and in which order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "zv_cmd_test_fixture.h"
#include "zv_power_notify.h"
#include "zv_product_features.h"
#include "zvp_clock.h"
#include "zvp_power_manager.h"

namespace {

struct atc_sent {
    uint64_t at_ms;
    uint8_t value;  // 0 enabled, 1 disabled
    bool operator==(const atc_sent&) const = default;
};

class ZvAtcFixture : public ZvCmdFixture {
protected:
    void SetUp() override {
        ZvCmdFixture::SetUp();
        if (HasFatalFailure()) return;
        ctx_.m_Features = zv_FindProductFeatures(0x0E01);  // atc_en, led_en, ms_wake 0
        auto inner = reader_.command_handler(0x37);
        reader_.on_command(0x37, [this, inner](const vr_command& c) {
            if (c.payload.size() == 3 && c.payload[0] == 0x01 && c.payload[1] == 0x01) {
                std::lock_guard g(m_);
                atc_.push_back({zvp_tick_ms(), c.payload[2]});
                if (during_atc_) std::exchange(during_atc_, nullptr)();
            }
            return inner(c);
        });
    }
    void TearDown() override {
        if (ctx_.m_hAntiTouchControlThread) UnregisterATCThread(&ctx_);
        ZvCmdFixture::TearDown();
    }
    std::vector<atc_sent> atc() {
        std::lock_guard g(m_);
        return atc_;
    }
    // Lets the threads run until every one is blocked again: on the virtual
    // clock time moves only then.
    void settle(uint32_t ms = 1) { zvp_sleep_ms(ms); }

    std::mutex m_;
    std::vector<atc_sent> atc_;
    std::function<void()> during_atc_;  // runs once, inside the next anti-touch command
};

// The last request posted reaches the MCU, even one posted while the thread
// runs the previous command (a reset after the command would erase it).
TEST_F(ZvAtcFixture, ARequestPostedDuringACommandIsNotLost) {
    ASSERT_EQ(zv_RegisterATCThread(&ctx_), STATUS_SUCCESS);
    during_atc_ = [this] { zv_RequestAntiTouch(&ctx_, ZV_ATC_DISABLE); };
    zv_RequestAntiTouch(&ctx_, ZV_ATC_ENABLE);
    settle(100);
    const auto sent = atc();
    ASSERT_EQ(sent.size(), 2u) << all_lines();
    EXPECT_EQ(sent[0].value, 0);
    EXPECT_EQ(sent[1].value, 1);
    EXPECT_EQ(mcu_.state().atc_value, 1);  // disabled: the last request
}

TEST_F(ZvAtcFixture, DelayedDisableWaitsOneAndAHalfSecondsAndCanBeReplaced) {
    ASSERT_EQ(zv_RegisterATCThread(&ctx_), STATUS_SUCCESS);
    settle();
    // Alone: the disable goes out once more than 1500 ms have passed, seen in 10 ms steps.
    const uint64_t t0 = zvp_tick_ms();
    zv_RequestAntiTouch(&ctx_, ZV_ATC_DISABLE_DELAYED);
    settle(3000);
    auto sent = atc();
    ASSERT_EQ(sent.size(), 1u) << all_lines();
    EXPECT_EQ(sent[0].value, 1);
    EXPECT_GT(sent[0].at_ms - t0, ZV_ATC_DISABLE_DELAY_MS);
    EXPECT_LE(sent[0].at_ms - t0, ZV_ATC_DISABLE_DELAY_MS + 3 * ZV_ATC_POLL_MS);
    EXPECT_EQ(ctx_.m_AtcCommand.load(), ZV_ATC_DISABLE);  // sent once, not again at the next wake
    // Replaced within the delay: only the enable reaches the MCU.
    atc_.clear();
    zv_RequestAntiTouch(&ctx_, ZV_ATC_DISABLE_DELAYED);
    settle(700);
    zv_RequestAntiTouch(&ctx_, ZV_ATC_ENABLE);
    settle(3000);
    sent = atc();
    ASSERT_EQ(sent.size(), 1u) << all_lines();
    EXPECT_EQ(sent[0].value, 0);
}

TEST_F(ZvAtcFixture, ClosedGateDropsTheRequestAndAnUnknownOneIsLogged) {
    ASSERT_EQ(zv_RegisterATCThread(&ctx_), STATUS_SUCCESS);
    ctx_.m_XactUncertainReason.store(ZV_XACT_REASON_POWER_EPOCH_CHANGED);
    zv_RequestAntiTouch(&ctx_, ZV_ATC_ENABLE);
    settle(100);
    EXPECT_TRUE(atc().empty());
    ctx_.m_XactUncertainReason.store(ZV_XACT_REASON_NONE);
    settle(100);
    EXPECT_TRUE(atc().empty());  // dropped, not retried
    zv_RequestAntiTouch(&ctx_, 7);
    settle(100);
    EXPECT_EQ(count_lines("Invalid AntiTouchControl state: 7.", 5), 1u);
    ASSERT_EQ(UnregisterATCThread(&ctx_), STATUS_SUCCESS);
    EXPECT_EQ(ctx_.m_hAntiTouchControlThread, nullptr);
    EXPECT_EQ(ctx_.m_hAntiTouchEvent, nullptr);
    EXPECT_EQ(count_lines("'AntiTouchControlThread' leave."), 1u);
}

// Requests come from threads that outlive the anti-touch thread (the suspend
// thread runs before bring-up registers it and after release unregisters
// it): a request never meets an event being made or closed. Shown by the
// sanitizers (a race on the handle, a set on a freed event).
TEST_F(ZvAtcFixture, RequestsFromAnotherThreadAcrossRegisterAndUnregister) {
    std::atomic<bool> stop{false};
    std::thread requester([&] {
        while (!stop.load()) {
            zv_RequestAntiTouch(&ctx_, 7);  // runs nothing on the MCU
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(zv_RegisterATCThread(&ctx_), STATUS_SUCCESS);
        settle();
        EXPECT_EQ(UnregisterATCThread(&ctx_), STATUS_SUCCESS);
    }
    stop = true;
    requester.join();
    EXPECT_EQ(ctx_.m_hAntiTouchEvent, nullptr);
    EXPECT_TRUE(atc().empty());
}

// The display callback, called as the power manager calls it.
class ZvDisplayFixture : public ZvAtcFixture {
protected:
    void notify(uint32_t value, const zvp_guid& guid = GUID_MONITOR_POWER_ON, uint32_t length = 4) {
        zvp_power_setting s{};
        s.power_setting = guid;
        s.data_length = length;
        memcpy(s.data, &value, sizeof value);
        EXPECT_EQ(PowerNotificationCallback(&ctx_, PBT_POWERSETTINGCHANGE, &s), 0u);
    }
    std::vector<std::vector<uint8_t>> led_commands() {
        std::vector<std::vector<uint8_t>> out;
        for (auto& c : sent())
            if (c.size() >= 3 && c[0] == 0x37 && c[1] == 0x03 && c[2] == 0x06) out.push_back(c);
        return out;
    }
};

TEST_F(ZvDisplayFixture, DisplayOffWithoutCaptureBreathesTheLedOnlyWhenNoTemplateCanMatch) {
    struct row {
        uint8_t templates;
        uint8_t exhausted;
        bool breathing;
    };
    for (const row r : {row{0, 0, true}, row{2, 0, false}, row{2, 1, true}}) {
        mcu_.state().template_count = r.templates;
        ctx_.m_AttemptsExhausted.store(r.exhausted);
        ZV_CMD_FUNC::zv_SetLedBreathing(nullptr, usb(), 0);
        clear_wire();
        clear_lines();
        ctx_.m_SystemAwake.store(1);
        notify(0);
        EXPECT_EQ(count_lines("System enters MS.", 3), 1u);
        EXPECT_EQ(led_commands().size(), r.breathing ? 1u : 0u) << int(r.templates) << int(r.exhausted);
        EXPECT_EQ(mcu_.state().led_breathing, r.breathing ? 1 : 0);
        EXPECT_EQ(ctx_.m_SystemAwake.load(), 0u);
        EXPECT_EQ(count_lines("Send Wake event from PowerNotify."), 0u);
    }
    // Display on: the LED goes back to constant.
    clear_wire();
    notify(1);
    EXPECT_EQ(count_lines("System return S0.", 3), 1u);
    EXPECT_EQ(mcu_.state().led_breathing, 0);
    EXPECT_EQ(ctx_.m_SystemAwake.load(), 1u);
}

TEST_F(ZvDisplayFixture, DuringACaptureTheDisplayDrivesRemoteWakeAntiTouchAndTheCaptureThread) {
    ctx_.m_hCaptureWakeEvent = zvp_event_create(true, false, nullptr);
    ctx_.m_CaptureActive.store(1);
    notify(1);
    EXPECT_EQ(count_lines("== Enable Remote Wakeup =="), 1u);
    EXPECT_EQ(ctx_.m_AtcCommand.load(), ZV_ATC_ENABLE);
    EXPECT_EQ(zvp_event_wait(ctx_.m_hCaptureWakeEvent, 0), ZVP_WAIT_OBJECT_0);
    EXPECT_EQ(count_lines("Send Wake event from PowerNotify.", 2), 1u);
    EXPECT_EQ(ctx_.m_SystemAwake.load(), 1u);
    EXPECT_TRUE(led_commands().empty() || mcu_.state().led_breathing == 0);

    zvp_event_reset(ctx_.m_hCaptureWakeEvent);
    clear_lines();
    clear_wire();
    notify(0);
    EXPECT_EQ(count_lines("== Disable Remote Wakeup =="), 1u);
    EXPECT_EQ(ctx_.m_AtcCommand.load(), ZV_ATC_DISABLE);
    EXPECT_TRUE(led_commands().empty());  // a capture keeps the LED as it is
    EXPECT_EQ(zvp_event_wait(ctx_.m_hCaptureWakeEvent, 0), ZVP_WAIT_OBJECT_0);
    EXPECT_EQ(ctx_.m_SystemAwake.load(), 0u);
    zvp_event_close(ctx_.m_hCaptureWakeEvent);
    ctx_.m_hCaptureWakeEvent = nullptr;
}

TEST_F(ZvDisplayFixture, OtherSettingsAndMalformedNotificationsChangeNothing) {
    notify(1, GUID_CONSOLE_DISPLAY_STATE);
    notify(1, GUID_MONITOR_POWER_ON, 2);
    EXPECT_EQ(PowerNotificationCallback(&ctx_, PBT_APMSUSPEND, nullptr), 0u);
    EXPECT_EQ(count_lines("System"), 0u);
    EXPECT_EQ(ctx_.m_SystemAwake.load(), 0u);
    EXPECT_EQ(PowerNotificationCallback(&ctx_, PBT_POWERSETTINGCHANGE, nullptr), 0u);
    EXPECT_EQ(count_lines("received a null Setting parameter.", 5), 1u);
    EXPECT_TRUE(sent().empty());
}

// One display broadcast reaches each registered device; a failed
// registration is logged with the HRESULT form and leaves the device deaf.
TEST_F(ZvDisplayFixture, BroadcastReachesTheRegisteredDevice) {
    ASSERT_EQ(zv_PowerNotificationInit(&ctx_), STATUS_SUCCESS);
    uint64_t seq = 0;
    ASSERT_EQ(zvp_power_broadcast(zvp_power_event::display_on, &seq), ERROR_SUCCESS);
    ASSERT_TRUE(zvp_power_wait_delivered(seq, ZVP_INFINITE));
    EXPECT_EQ(ctx_.m_SystemAwake.load(), 1u);
    EXPECT_EQ(zv_PowerNotificationDeInit(&ctx_), STATUS_SUCCESS);
    EXPECT_EQ(ctx_.m_hPowerNotify, nullptr);

    ctx_.m_SystemAwake.store(0);
    zvp_power_fault_register(ERROR_ACCESS_DENIED);
    EXPECT_EQ(zv_PowerNotificationInit(&ctx_), STATUS_SUCCESS);
    EXPECT_EQ(count_lines("Failed to register for power state notifications, hr = 0x80070005", 5), 1u);
    ASSERT_EQ(zvp_power_broadcast(zvp_power_event::display_on, &seq), ERROR_SUCCESS);
    settle();
    EXPECT_EQ(ctx_.m_SystemAwake.load(), 0u);
    EXPECT_EQ(zv_PowerNotificationDeInit(&ctx_), STATUS_SUCCESS);
}

}  // namespace
