// The engine adapter's notifications through the driver's queue: the state
// each one leaves in the device context and what it sends the MCU.
#include <atomic>
#include <chrono>
#include <thread>

#include "zv_moc_ioctl_test_fixture.h"
#include "zv_power_notify.h"
#include "zvp_clock.h"
#include "zvp_sync.h"

namespace {

using bytes = std::vector<uint8_t>;

class Notify : public ZvMocIoctlFixture {
protected:
    void store_templates(size_t n) {
        for (auto& slot : moc_.state().slots) slot.reset();
        for (size_t i = 0; i < n; ++i) moc_.state().slots[i] = vr_moc_template{vr_moc_id{uint8_t(i + 1)}, "f"};
    }
    NTSTATUS notify(uint32_t code, const bytes& input = {}) { return call(code, input, 0).status; }
    // Sub-commands of 0x82 (sensor set) the reader received, first byte each.
    bytes sensor_sets() {
        bytes v;
        for (const auto& c : reader_.secure_commands())
            if (c.cmd == 0x82 && !c.payload.empty()) v.push_back(c.payload[0]);
        return v;
    }
};

TEST_F(Notify, ActivationKeepsTheMcuStoreConsistentWithTheHost) {
    bring_up();
    struct Case {
        uint8_t host_count;
        size_t mcu_templates;
        size_t left;
        const char* line;
    };
    const Case cases[] = {
        {0, 2, 0, "Enrolled templates - Host: 0, MCU has templates: yes"},
        {3, 2, 2, "Enrolled templates - Host: 3, MCU has templates: yes"},
        {0, 0, 0, "Enrolled templates - Host: 0, MCU has templates: no"},
    };
    for (const auto& c : cases) {
        store_templates(c.mcu_templates);
        ctx()->m_MatchSucceeded = 1;
        ctx()->m_AttemptsExhausted = 1;
        clear_lines();
        const zv_ioctl_answer a = call(IOCTL_BIOMETRIC_ADAPTER_ACTIVE, {c.host_count}, 1);
        EXPECT_EQ(a.status, STATUS_SUCCESS) << c.line;
        EXPECT_EQ(a.information, 1u);
        EXPECT_EQ(vr_moc_count(moc_.state()), c.left) << c.line;
        EXPECT_EQ(count(c.line, 2), 1u) << all();
        EXPECT_EQ(count("W Inconsistent enrollment counts detected. Clearing all MCU templates.", 4),
                  c.left != c.mcu_templates ? 1u : 0u);
        EXPECT_EQ(ctx()->m_HostTemplateCount.load(), c.host_count);
        EXPECT_EQ(ctx()->m_MatchSucceeded.load(), 0);
        EXPECT_EQ(ctx()->m_AttemptsExhausted.load(), 0);
    }
    EXPECT_EQ(sensor_sets(), (bytes{0x71, 0x71, 0x71}));  // finger detection on, each time
    EXPECT_TRUE(touch_.view().fdt_on);
    EXPECT_EQ(notify(IOCTL_BIOMETRIC_ADAPTER_ACTIVE), STATUS_BUFFER_TOO_SMALL);
}

// A second activation arrives while the first is between its count and its
// decision (its MCU query is on the wire): each must decide on the count it
// was sent. The first says the host has none (the MCU's templates are
// orphans and go); the second says three.
TEST_F(Notify, TwoActivationsAtOnceEachDecideOnTheirOwnCount) {
    bring_up();
    store_templates(2);
    std::thread second;
    std::atomic<bool> started{false};
    reader_.set_out_observer([&](const vr_transfer&) {
        if (started.exchange(true)) return;
        second =
            std::thread([this] { EXPECT_EQ(call(IOCTL_BIOMETRIC_ADAPTER_ACTIVE, {3}, 1).status, STATUS_SUCCESS); });
        // The second request records its count before it waits for the
        // command lock this exchange holds; bounded, the outcome checked
        // below does not depend on how long this takes.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (ctx()->m_HostTemplateCount.load() != 3 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    });
    const zv_ioctl_answer first = call(IOCTL_BIOMETRIC_ADAPTER_ACTIVE, {0}, 1);
    reader_.set_out_observer(nullptr);
    ASSERT_TRUE(second.joinable());
    second.join();
    EXPECT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(count("Enrolled templates - Host: 0, MCU has templates: yes", 2), 1u) << all();
    EXPECT_EQ(count("Enrolled templates - Host: 3, MCU has templates: ", 2), 1u) << all();
    EXPECT_EQ(count("W Inconsistent enrollment counts detected. Clearing all MCU templates.", 4), 1u);
    EXPECT_EQ(vr_moc_count(moc_.state()), 0u);
}

TEST_F(Notify, MatchOutcomesSetTheCaptureFlagsAndAntiTouch) {
    bring_up();                  // product 0x0E01: anti-touch present
    UnregisterATCThread(ctx());  // the requests stay as the handlers post them
    ctx()->m_CapturePurpose = 2;
    ctx()->m_AtcCommand = 1;
    EXPECT_EQ(notify(IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL), STATUS_SUCCESS);
    EXPECT_EQ(ctx()->m_MatchSucceeded.load(), 0);
    EXPECT_EQ(ctx()->m_AtcCommand.load(), 1);
    EXPECT_EQ(count("W Fingerprint recognition failed. Purpose=2.", 4), 1u);

    EXPECT_EQ(notify(IOCTL_BIOMETRIC_ADAPTER_MATCH_SUCCESS), STATUS_SUCCESS);
    EXPECT_EQ(ctx()->m_MatchSucceeded.load(), 1);
    EXPECT_EQ(ctx()->m_AttemptsExhausted.load(), 0);
    EXPECT_EQ(ctx()->m_AtcCommand.load(), 2);  // delayed disable
    EXPECT_EQ(count("I Fingerprint recognition successful.", 3), 1u);

    ctx()->m_MatchSucceeded = 0;
    EXPECT_EQ(notify(IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL_EXHAUSTED), STATUS_SUCCESS);
    EXPECT_EQ(ctx()->m_MatchSucceeded.load(), 1);
    EXPECT_EQ(ctx()->m_AttemptsExhausted.load(), 1);
    EXPECT_EQ(ctx()->m_AtcCommand.load(), 0);  // disable now
    EXPECT_EQ(count("W Fingerprint attempts exhausted. Purpose=2.", 4), 1u);
    // None of them talks to the MCU.
    EXPECT_TRUE(reader_.secure_commands().empty());

    EXPECT_EQ(call(IOCTL_BIOMETRIC_ADAPTER_ACTIVE, {1}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(ctx()->m_MatchSucceeded.load(), 0);
    EXPECT_EQ(ctx()->m_AttemptsExhausted.load(), 0);
}

TEST_F(Notify, EnrollCancelWakesTheCaptureThread) {
    bring_up();
    UnregisterATCThread(ctx());  // the request stays as the handler posts it
    ctx()->m_AtcCommand = 1;
    zvp_event_reset(ctx()->m_hCaptureWakeEvent);
    EXPECT_EQ(notify(IOCTL_BIOMETRIC_ADAPTER_ENROLL_CANCEL), STATUS_SUCCESS);
    EXPECT_EQ(zvp_event_wait(ctx()->m_hCaptureWakeEvent, 0), ZVP_WAIT_OBJECT_0);
    EXPECT_EQ(ctx()->m_AtcCommand.load(), 0);
}

struct DeactivationCase {
    uint16_t pid;
    uint8_t atc_status;  // what the MCU reports
    bytes sets;          // 0x82 sub-commands sent
    int32_t atc;         // anti-touch command afterwards (was 1)
    bool queried;        // anti-touch status asked (0x37)
};

class Deactivation : public Notify, public ::testing::WithParamInterface<DeactivationCase> {};

TEST_P(Deactivation, FollowsTheProductFeatures) {
    const DeactivationCase& c = GetParam();
    reader_.config().pid = c.pid;
    mcu_.state().atc_status = c.atc_status;
    bring_up();
    UnregisterATCThread(ctx());  // the request stays as the handler posts it
    ctx()->m_AtcCommand = 1;
    EXPECT_EQ(notify(IOCTL_BIOMETRIC_ADAPTER_DEACTIVE), STATUS_SUCCESS) << all();
    EXPECT_EQ(sensor_sets(), c.sets);
    EXPECT_EQ(ctx()->m_AtcCommand.load(), c.atc);
    bool queried = false;
    for (const auto& cmd : reader_.secure_commands()) queried |= cmd.cmd == 0x37;
    EXPECT_EQ(queried, c.queried);
    EXPECT_EQ(zvp_wdf_power_references(device_), 0);

    // With the transport marked uncertain the gate refuses, after the
    // remote-wake disable was tried, and nothing reaches the MCU.
    reader_.clear_transfers();
    ctx()->m_XactUncertainReason = 1;
    EXPECT_EQ(notify(IOCTL_BIOMETRIC_ADAPTER_DEACTIVE), STATUS_DEVICE_NOT_READY);
    EXPECT_TRUE(reader_.secure_commands().empty());
    ctx()->m_XactUncertainReason = 0;
}

INSTANTIATE_TEST_SUITE_P(Products, Deactivation,
                         ::testing::Values(DeactivationCase{0x0E01, 1, {}, 2, true},  // level reached: delayed disable
                                           DeactivationCase{0x0E01, 0, {}, 1, true},  // level not reached
                                           DeactivationCase{0x0E03, 0, {0x71, 0x78}, 1, false}));  // leave_fdt only

TEST_F(Notify, LedWidthIsZeroExtendedFromAShortInput) {
    bring_up();
    const uint64_t t0 = zvp_tick_ms();
    const zv_ioctl_answer a = call(IOCTL_BIOMETRIC_LED_CONTROL, {0x2C, 0x01}, 0);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(mcu_.state().led_width, std::optional<uint32_t>(300));
    EXPECT_GE(zvp_tick_ms() - t0, 1000u);
    EXPECT_EQ(call(IOCTL_BIOMETRIC_LED_CONTROL, {0x01, 0x00, 0x00, 0x80, 0xFF}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(mcu_.state().led_width, std::optional<uint32_t>(0x80000001));
    EXPECT_EQ(notify(IOCTL_BIOMETRIC_LED_CONTROL), STATUS_BUFFER_TOO_SMALL);
}

}  // namespace
