// System suspend and resume as the service signals them: RS mode on every
// device of the process, each device's threads ended and joined at release.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "zv_device_context.h"
#include "zv_device_testing.h"
#include "zv_power_notify.h"
#include "zv_product_features.h"
#include "zvp_clock.h"
#include "zvp_named_event.h"
#include "zvp_power_manager.h"

namespace {

class ZvPowerEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        zv_reset_driver_state_for_testing();
        log_.emplace();
    }
    void TearDown() override {
        log_.reset();
        zv_log_close();
        zv_log_reset_for_testing();
    }
    // The service's side: open the driver's event and signal it.
    static bool signal(const char* name) {
        zvp_named_event* e = zvp_named_event_open(name);
        if (!e) return false;
        zvp_named_event_set(e);
        zvp_named_event_close(e);
        return true;
    }
    // Lets the relay and the device threads run: on the virtual clock time
    // moves only once every one of them is blocked again.
    static void settle() { zvp_sleep_ms(1); }
    static std::unique_ptr<DEVICE_CONTEXT> device(uint16_t pid) {
        auto ctx = std::make_unique<DEVICE_CONTEXT>();
        ctx->m_Features = zv_FindProductFeatures(pid);
        return ctx;
    }
    size_t count(const std::string& needle, int level = -1) { return log_->count(needle, level); }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    std::optional<zv_log_capture> log_;
};

// One signal of the service reaches both readers of the process, and one
// reader's release neither puts the other into RS mode nor deafens it.
TEST_F(ZvPowerEventsTest, EverySignalReachesEveryDeviceAndAReleaseOnlyItsOwn) {
    auto with_atc = device(0x0E01), without_atc = device(0x0E03);
    ASSERT_EQ(zv_RegisterPowerResume(with_atc.get()), STATUS_SUCCESS);
    ASSERT_EQ(zv_RegisterPowerResume(without_atc.get()), STATUS_SUCCESS);
    EXPECT_EQ(count("SuspendEvent CreateEvent success.", 2), 2u);
    EXPECT_EQ(count("ResumeEvent CreateEvent success.", 2), 2u);

    ASSERT_TRUE(signal(ZV_SUSPEND_EVENT_NAME));
    settle();
    EXPECT_EQ(with_atc->m_RsMode.load(), 1);
    EXPECT_EQ(without_atc->m_RsMode.load(), 1);
    EXPECT_EQ(count("Enter RS mode. ATC=0.", 3), 1u);
    EXPECT_EQ(count("Enter RS mode. ATC=-1.", 3), 1u);
    EXPECT_EQ(with_atc->m_AtcCommand.load(), ZV_ATC_DISABLE);

    ASSERT_TRUE(signal(ZV_RESUME_EVENT_NAME));
    settle();
    EXPECT_EQ(with_atc->m_RsMode.load(), 0);
    EXPECT_EQ(without_atc->m_RsMode.load(), 0);
    EXPECT_EQ(count("Exit RS mode.", 3), 2u);

    zv_ReleasePowerResume(with_atc.get());
    with_atc.reset();  // freed at once: nothing of it runs any more
    settle();
    EXPECT_EQ(without_atc->m_RsMode.load(), 0);
    EXPECT_EQ(count("Enter RS mode."), 1u + 1u);
    ASSERT_TRUE(signal(ZV_SUSPEND_EVENT_NAME));
    settle();
    EXPECT_EQ(without_atc->m_RsMode.load(), 1);

    // With the last reader released the events are gone: the service's
    // open fails, as when the driver is not loaded.
    zv_ReleasePowerResume(without_atc.get());
    EXPECT_FALSE(signal(ZV_SUSPEND_EVENT_NAME));
    EXPECT_FALSE(signal(ZV_RESUME_EVENT_NAME));
}

// Another process may hold the suspend event's name first, as a manual-reset
// event left set: the driver opens it, and one signal is still one suspend,
// not a relay spinning through endless fan-outs.
TEST_F(ZvPowerEventsTest, AManualResetEventHeldByAnotherProcessIsOneSignal) {
    zvp_named_event* squatter = zvp_named_event_create(ZV_SUSPEND_EVENT_NAME, true, true);
    ASSERT_NE(squatter, nullptr);
    auto ctx = device(0x0E03);
    ASSERT_EQ(zv_RegisterPowerResume(ctx.get()), STATUS_SUCCESS);
    settle();
    settle();
    EXPECT_EQ(count("Enter RS mode."), 1u);
    EXPECT_EQ(zvp_named_event_wait(squatter, 0), ZVP_WAIT_TIMEOUT);
    zvp_named_event_set(squatter);
    settle();
    EXPECT_EQ(count("Enter RS mode."), 2u);
    zv_ReleasePowerResume(ctx.get());
    zvp_named_event_close(squatter);
}

// Release clears the flag, signals, joins and closes: a context freed right
// after its release is never touched, and cycles leave no thread or handle.
TEST_F(ZvPowerEventsTest, ReleaseJoinsTheThreadsSoCyclesLeaveNothingBehind) {
    const size_t threads_before = zvp_thread_count_for_testing();
    for (int i = 0; i < 100; ++i) {
        auto ctx = device(0x0E01);
        ASSERT_EQ(zv_RegisterPowerResume(ctx.get()), STATUS_SUCCESS);
        zv_ReleasePowerResume(ctx.get());
        EXPECT_EQ(ctx->m_hSuspendThread, nullptr);
        EXPECT_EQ(ctx->m_hResumeThread, nullptr);
        EXPECT_EQ(ctx->m_hSuspendEvent, nullptr);
        EXPECT_EQ(ctx->m_hResumeEvent, nullptr);
        EXPECT_EQ(ctx->m_hPowerThreadsStop, nullptr);
        EXPECT_EQ(ctx->m_PowerThreadsRunning.load(), 0);
    }
    EXPECT_EQ(zvp_thread_count_settled_for_testing(threads_before), threads_before);
    EXPECT_EQ(count("Enter RS mode."), 0u);  // a release is not a suspend
}

// Each reader has its own display registration: releasing one leaves the
// other's in place, and no callback runs on a released (freed) context.
TEST_F(ZvPowerEventsTest, DisplayRegistrationsArePerDeviceInEitherReleaseOrder) {
    for (const bool first_goes_first : {true, false}) {
        auto first = std::make_unique<DEVICE_CONTEXT>(), second = std::make_unique<DEVICE_CONTEXT>();
        ASSERT_EQ(zv_PowerNotificationInit(first.get()), STATUS_SUCCESS);
        ASSERT_EQ(zv_PowerNotificationInit(second.get()), STATUS_SUCCESS);
        auto& gone = first_goes_first ? first : second;
        auto& kept = first_goes_first ? second : first;
        EXPECT_EQ(zv_PowerNotificationDeInit(gone.get()), STATUS_SUCCESS);
        gone.reset();
        uint64_t seq = 0;
        ASSERT_EQ(zvp_power_broadcast(zvp_power_event::display_on, &seq), ERROR_SUCCESS);
        ASSERT_TRUE(zvp_power_wait_delivered(seq, ZVP_INFINITE));
        EXPECT_EQ(kept->m_SystemAwake.load(), 1u) << first_goes_first;
        EXPECT_EQ(count("System return S0.", 3), 1u) << first_goes_first;
        EXPECT_EQ(zv_PowerNotificationDeInit(kept.get()), STATUS_SUCCESS);
        EXPECT_EQ(count("Failed to unregister"), 0u);
        log_->clear();
    }
}

// The whole path across processes: a scripted system suspend reaches a
// service-like process, which signals the event this process's driver made.
TEST_F(ZvPowerEventsTest, ASystemSuspendReachesTheDriverThroughAnotherProcess) {
    zvp_named_event* ready = zvp_named_event_create("Global\\test-service-ready", false, false);
    // Forked before the device starts its threads.
    pid_t pid = zvp_fork_for_testing();
    if (pid == 0) {
        // The child stands for another process: off the parent's virtual
        // clock, whose waiters are the parent's threads.
        zvp_clock_install(nullptr);
        alarm(20);
        auto relay = [](void*, uint32_t type, const void*) -> uint32_t {
            if (type == PBT_APMSUSPEND) signal(ZV_SUSPEND_EVENT_NAME);
            if (type == PBT_APMRESUMESUSPEND) signal(ZV_RESUME_EVENT_NAME);
            if (type == PBT_APMRESUMESUSPEND) _exit(0);
            return 0;
        };
        zvp_power_registration* r = nullptr;
        if (zvp_power_register_suspend_resume(relay, nullptr, &r) != ERROR_SUCCESS) _exit(1);
        zvp_named_event_set(zvp_named_event_open("Global\\test-service-ready"));
        zvp_sleep_ms(ZVP_INFINITE);
        _exit(2);
    }
    auto ctx = device(0x0E01);
    ASSERT_EQ(zv_RegisterPowerResume(ctx.get()), STATUS_SUCCESS);
    ASSERT_EQ(zvp_named_event_wait(ready, ZVP_INFINITE), ZVP_WAIT_OBJECT_0);
    // The other process is outside this one's virtual time: wait for it in
    // real time, bounded only so that a failure ends.
    auto wait_rs = [&](uint8_t want) {
        const auto t0 = std::chrono::steady_clock::now();
        while (ctx->m_RsMode.load() != want && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    ASSERT_EQ(zvp_power_broadcast(zvp_power_event::suspend), ERROR_SUCCESS);
    const double latency_ms = wait_rs(1);
    EXPECT_EQ(ctx->m_RsMode.load(), 1);
    RecordProperty("suspend_to_rs_mode_us", static_cast<int>(latency_ms * 1000));
    ASSERT_EQ(zvp_power_broadcast(zvp_power_event::resume), ERROR_SUCCESS);
    wait_rs(0);
    EXPECT_EQ(ctx->m_RsMode.load(), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(count("Enter RS mode. ATC=0.", 3), 1u);
    EXPECT_EQ(count("Exit RS mode.", 3), 1u);
    zv_ReleasePowerResume(ctx.get());
    zvp_named_event_close(ready);
}

}  // namespace
