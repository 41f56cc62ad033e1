#include "zvp_wdf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zvp_clock.h"
#include "zvp_driver_host.h"
#include "zvp_sync.h"
#include "zvp_testing.h"

namespace {

// A small driver: records the order of its callbacks and keeps a timer.
struct test_context {
    std::vector<std::string> calls;
    std::atomic<int> timer_runs{0};
    std::atomic<bool> callback_inside{false};
    std::atomic<bool> overlap{false};
    zvp_event* release_timer = nullptr;  // a timer callback waits on it when set
    uint64_t fired_at = 0;
};

// Calls of the last device whose context was destroyed.
std::vector<std::string> g_last_calls;
void destroy_context(void* p) {
    auto* c = static_cast<test_context*>(p);
    g_last_calls = c->calls;
    delete c;
}

// Waits in real time (bounded) for another thread to make pred true.
template <typename P>
bool eventually(P pred) {
    for (int i = 0; i < 500000 && !pred(); ++i) std::this_thread::yield();
    return pred();
}

test_context* ctx_of(zvp_wdf_device* d) { return static_cast<test_context*>(zvp_wdf_device_context(d)); }

// Marks a callback running; two at once is an overlap.
struct inside {
    test_context* c;
    explicit inside(test_context* ctx) : c(ctx) {
        if (c->callback_inside.exchange(true)) c->overlap = true;
    }
    ~inside() { c->callback_inside = false; }
};

// A function whose device asks to be re-enumerated at every preparation.
zvp_usb_function* g_restarts_at_prepare = nullptr;

NTSTATUS prepare(zvp_wdf_device* d) {
    ctx_of(d)->calls.push_back("prepare");
    if (g_restarts_at_prepare) g_restarts_at_prepare->request_reenumeration();
    return STATUS_SUCCESS;
}
NTSTATUS release(zvp_wdf_device* d) {
    ctx_of(d)->calls.push_back("release");
    return STATUS_SUCCESS;
}
NTSTATUS d0_entry(zvp_wdf_device* d, zvp_wdf_power_device_state prev) {
    ctx_of(d)->calls.push_back("d0_entry:" + std::to_string(prev));
    return STATUS_SUCCESS;
}
NTSTATUS d0_exit(zvp_wdf_device* d, zvp_wdf_power_device_state target) {
    ctx_of(d)->calls.push_back("d0_exit:" + std::to_string(target) + ":" +
                               std::to_string(zvp_wdf_device_system_power_action(d)));
    return STATUS_SUCCESS;
}
NTSTATUS smio_init(zvp_wdf_device* d) {
    ctx_of(d)->calls.push_back("smio_init");
    return STATUS_SUCCESS;
}
void smio_cleanup(zvp_wdf_device* d) { ctx_of(d)->calls.push_back("smio_cleanup"); }
void surprise(zvp_wdf_device* d) { ctx_of(d)->calls.push_back("surprise"); }

void echo_control(zvp_wdf_queue*, zvp_wdf_io_request* r, size_t, size_t, uint32_t code) {
    void* out = nullptr;
    size_t len = 0;
    if (!NT_SUCCESS(zvp_wdf_request_output_buffer(r, 4, &out, &len))) {
        zvp_wdf_request_complete(r, STATUS_BUFFER_TOO_SMALL, 0);
        return;
    }
    *static_cast<uint32_t*>(out) = code;
    zvp_wdf_request_complete(r, STATUS_SUCCESS, 4);
}

NTSTATUS device_add(zvp_wdf_driver*, zvp_wdf_device_init* init) {
    zvp_wdf_pnp_power_callbacks cb;
    cb.prepare_hardware = &prepare;
    cb.release_hardware = &release;
    cb.d0_entry = &d0_entry;
    cb.d0_exit = &d0_exit;
    cb.self_managed_io_init = &smio_init;
    cb.self_managed_io_cleanup = &smio_cleanup;
    cb.surprise_removal = &surprise;
    zvp_wdf_device_init_set_pnp_power_callbacks(init, cb);
    auto* c = new test_context;
    zvp_wdf_device* d = nullptr;
    NTSTATUS st = zvp_wdf_device_create(&init, {c, &destroy_context}, &d);
    if (!NT_SUCCESS(st)) {
        delete c;
        return st;
    }
    zvp_wdf_queue* q = nullptr;
    return zvp_wdf_queue_create_default(d, &echo_control, &q);
}

std::atomic<int> g_cleanups{0};
void driver_cleanup(zvp_wdf_driver*) { ++g_cleanups; }

NTSTATUS test_entry(zvp_wdf_driver* driver, const char*) {
    zvp_wdf_driver_config cfg;
    cfg.device_add = &device_add;
    cfg.cleanup = &driver_cleanup;
    return zvp_wdf_driver_create(driver, cfg);
}

void timer_callback(zvp_wdf_timer* t) {
    test_context* c = ctx_of(zvp_wdf_timer_parent(t));
    inside in(c);
    c->fired_at = zvp_tick_ms();
    if (c->release_timer) zvp_event_wait(c->release_timer, ZVP_INFINITE);
    ++c->timer_runs;
}

class WdfTest : public ::testing::Test {
protected:
    explicit WdfTest(bool auto_advance = false) : env_(options(auto_advance)) {}
    static zvp_test_environment::options options(bool auto_advance) {
        zvp_test_environment::options o;
        o.auto_advance = auto_advance;
        return o;
    }
    void SetUp() override {
        zvp_usb_reset_faults();
        g_cleanups = 0;
        ASSERT_EQ(host_.load_entry(&test_entry), STATUS_SUCCESS);
        ASSERT_EQ(host_.add_device(nullptr, &device_), STATUS_SUCCESS);
    }
    void TearDown() override { zvp_usb_reset_faults(); }
    zvp_wdf_timer* make_timer() {
        zvp_wdf_timer* t = nullptr;
        zvp_wdf_timer_config cfg;
        cfg.callback = &timer_callback;
        EXPECT_EQ(zvp_wdf_timer_create(device_, cfg, &t), STATUS_SUCCESS);
        return t;
    }
    test_context* ctx() { return ctx_of(device_); }

    zvp_test_environment env_;
    zvp_driver_host host_;
    zvp_wdf_device* device_ = nullptr;
};

TEST_F(WdfTest, HostDrivesCallbacksInFrameworkOrder) {
    ASSERT_EQ(host_.start_device(device_), STATUS_SUCCESS);
    ASSERT_EQ(host_.power_down(device_, ZVP_WDF_POWER_DEVICE_D3, ZVP_POWER_ACTION_SLEEP), STATUS_SUCCESS);
    ASSERT_EQ(host_.power_up(device_, ZVP_WDF_POWER_DEVICE_D3), STATUS_SUCCESS);
    host_.unload();
    EXPECT_EQ(g_last_calls, (std::vector<std::string>{"prepare", "d0_entry:5", "smio_init", "d0_exit:4:2", "d0_entry:4",
                                                      "d0_exit:5:0", "release", "smio_cleanup"}));
    EXPECT_EQ(g_cleanups.load(), 1);
    EXPECT_TRUE(host_.devices().empty());
}

TEST_F(WdfTest, TimerFiresAtItsDueTimeAndStopCancelsIt) {
    zvp_wdf_timer* t = make_timer();
    EXPECT_FALSE(zvp_wdf_timer_start(t, 250));
    EXPECT_TRUE(zvp_wdf_timer_start(t, 300));  // re-arming replaces the due time
    env_.clock().advance_ms(299);
    EXPECT_EQ(ctx()->timer_runs.load(), 0);
    env_.clock().advance_ms(1);  // returns once the callback has run
    EXPECT_EQ(ctx()->timer_runs.load(), 1);
    EXPECT_EQ(ctx()->fired_at, 300u);
    EXPECT_EQ(zvp_wdf_device_active_timers(device_), 0u);

    zvp_wdf_timer_start(t, 100);
    EXPECT_TRUE(zvp_wdf_timer_stop(t, true));
    env_.clock().advance_ms(1000);
    EXPECT_EQ(ctx()->timer_runs.load(), 1);
    EXPECT_EQ(zvp_wdf_timer_fired_count(t), 1u);
}

TEST_F(WdfTest, StopWithWaitReturnsOnlyAfterTheRunningCallback) {
    zvp_wdf_timer* t = make_timer();
    ctx()->release_timer = zvp_event_create(true, false, nullptr);
    zvp_wdf_timer_start(t, 10);
    env_.clock().advance_ms(10);  // returns once the callback blocks on its event
    ASSERT_EQ(env_.clock().waiters(), 1u);
    std::atomic<int> runs_at_return{-1};
    std::thread stopper([&] {
        zvp_wdf_timer_stop(t, true);
        runs_at_return = ctx()->timer_runs.load();
    });
    ASSERT_TRUE(env_.clock().wait_for_waiters(2));  // the stopper waits too
    EXPECT_EQ(runs_at_return.load(), -1);
    zvp_event_set(ctx()->release_timer);
    stopper.join();
    EXPECT_EQ(runs_at_return.load(), 1);
    zvp_event_close(ctx()->release_timer);
    ctx()->release_timer = nullptr;
}

TEST_F(WdfTest, SerialisedTimerWaitsForTheDeviceCallbackLock) {
    zvp_wdf_timer* t = make_timer();
    zvp_wdf_device_acquire_lock(device_);
    zvp_wdf_timer_start(t, 5);
    env_.clock().advance_ms(5);  // due, but held back by the lock
    EXPECT_EQ(ctx()->timer_runs.load(), 0);
    EXPECT_EQ(zvp_wdf_device_active_timers(device_), 1u);
    zvp_wdf_device_release_lock(device_);
    EXPECT_TRUE(eventually([&] { return ctx()->timer_runs.load() == 1; }));
    EXPECT_EQ(ctx()->fired_at, 5u);

    // Stopped while it waits for the lock: cancelled, the lock holder is not
    // blocked by it.
    zvp_wdf_device_acquire_lock(device_);
    zvp_wdf_timer_start(t, 5);
    env_.clock().advance_ms(5);
    EXPECT_TRUE(zvp_wdf_timer_stop(t, true));
    zvp_wdf_device_release_lock(device_);
    env_.clock().advance_ms(100);
    EXPECT_EQ(ctx()->timer_runs.load(), 1);
    EXPECT_FALSE(ctx()->overlap.load());
}

TEST_F(WdfTest, PowerReferenceWithWaitBlocksUntilD0OnTheClock) {
    ASSERT_EQ(host_.start_device(device_), STATUS_SUCCESS);
    ASSERT_EQ(zvp_wdf_power_reference(device_, true), STATUS_SUCCESS);  // in D0: at once
    zvp_wdf_power_dereference(device_);
    ASSERT_EQ(host_.power_down(device_, ZVP_WDF_POWER_DEVICE_D3, ZVP_POWER_ACTION_SLEEP), STATUS_SUCCESS);
    EXPECT_EQ(zvp_wdf_power_reference(device_, false), STATUS_SUCCESS);  // no wait
    zvp_wdf_power_dereference(device_);

    std::atomic<uint64_t> got_at{0};
    std::atomic<NTSTATUS> st{-1};
    zvp_thread* waiter = zvp_thread_start([&] {
        st = zvp_wdf_power_reference(device_, true);
        got_at = zvp_tick_ms();
    });
    ASSERT_TRUE(env_.clock().wait_for_waiters(1));
    env_.clock().advance_ms(700);
    EXPECT_EQ(got_at.load(), 0u);
    ASSERT_EQ(host_.power_up(device_, ZVP_WDF_POWER_DEVICE_D3), STATUS_SUCCESS);
    zvp_thread_close(waiter);
    EXPECT_EQ(st.load(), STATUS_SUCCESS);
    EXPECT_EQ(got_at.load(), 700u);
    EXPECT_EQ(zvp_wdf_power_references(device_), 1);
    zvp_wdf_power_dereference(device_);

    // A removal ends a wait that D0 would never end.
    host_.power_down(device_, ZVP_WDF_POWER_DEVICE_D3, ZVP_POWER_ACTION_SLEEP);
    waiter = zvp_thread_start([&] { st = zvp_wdf_power_reference(device_, true); });
    ASSERT_TRUE(env_.clock().wait_for_waiters(1));
    host_.remove_device(device_);
    zvp_thread_close(waiter);
    EXPECT_EQ(st.load(), STATUS_DEVICE_REMOVED);
}

TEST_F(WdfTest, StoppedQueueHoldsRequestsUntilStarted) {
    zvp_wdf_queue* q = zvp_wdf_device_default_queue(device_);
    ASSERT_NE(q, nullptr);
    uint32_t out = 0;
    size_t info = 0;
    EXPECT_EQ(host_.device_control(device_, 0x1234, nullptr, 0, &out, sizeof out, &info), STATUS_SUCCESS);
    EXPECT_EQ(out, 0x1234u);
    EXPECT_EQ(info, 4u);

    zvp_wdf_queue_stop(q);
    EXPECT_FALSE(zvp_wdf_queue_is_started(q));
    std::atomic<NTSTATUS> st{-1};
    out = 0;
    std::thread client([&] { st = host_.device_control(device_, 0x77, nullptr, 0, &out, sizeof out, &info); });
    ASSERT_TRUE(env_.clock().wait_for_waiters(1));  // held in the queue
    EXPECT_EQ(st.load(), -1);
    EXPECT_EQ(out, 0u);
    zvp_wdf_queue_start(q);
    client.join();
    EXPECT_EQ(st.load(), STATUS_SUCCESS);
    EXPECT_EQ(out, 0x77u);

    // Buffers below the minimum are refused by the request.
    uint8_t small[2];
    EXPECT_EQ(host_.device_control(device_, 1, nullptr, 0, small, sizeof small, &info), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(WdfTest, RemovalStopsTimersAndRecordsSurprise) {
    ASSERT_EQ(host_.start_device(device_), STATUS_SUCCESS);
    zvp_wdf_timer* t = make_timer();
    zvp_wdf_timer_start(t, 1000);
    EXPECT_EQ(zvp_wdf_device_active_timers(device_), 1u);
    host_.surprise_remove(device_);  // deletes the device, its timer and its context
    EXPECT_TRUE(host_.devices().empty());
    EXPECT_EQ(g_last_calls, (std::vector<std::string>{"prepare", "d0_entry:5", "smio_init", "surprise", "d0_exit:5:0",
                                                      "release", "smio_cleanup"}));
    EXPECT_EQ(env_.clock().waiters(), 0u);  // the timer's thread has ended
}

// The far end of a device that only restarts: no pipes, no transfers.
class restarting_function final : public zvp_usb_function {
public:
    zvp_usb_description describe() override { return {}; }
    NTSTATUS bulk_out(uint8_t, const uint8_t*, uint32_t, uint32_t, uint32_t*) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS bulk_in(uint8_t, uint8_t*, uint32_t, uint32_t, uint32_t*) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS abort_pipe(uint8_t) override { return STATUS_SUCCESS; }
    NTSTATUS reset_pipe(uint8_t) override { return STATUS_SUCCESS; }
    NTSTATUS reset_port() override { return STATUS_SUCCESS; }
    NTSTATUS io_target(uint8_t, bool) override { return STATUS_SUCCESS; }
};

TEST_F(WdfTest, RestartedFunctionIsReenumeratedByTheNextSettle) {
    restarting_function fn;
    fn.request_reenumeration();  // before its device exists: the enumeration answers it
    zvp_wdf_device* d = nullptr;
    ASSERT_EQ(host_.add_device(&fn, &d), STATUS_SUCCESS);
    ASSERT_EQ(host_.start_device(d), STATUS_SUCCESS);
    EXPECT_EQ(host_.settle(), 0u);

    // The MCU restarted: the old device vanishes (surprise removal) and a
    // new one on the same function is started in its place.
    fn.request_reenumeration();
    EXPECT_EQ(host_.settle(), 1u);
    EXPECT_EQ(g_last_calls, (std::vector<std::string>{"prepare", "d0_entry:5", "smio_init", "surprise", "d0_exit:5:0",
                                                      "release", "smio_cleanup"}));
    ASSERT_EQ(host_.devices().size(), 2u);  // the fixture's device and the new one
    zvp_wdf_device* fresh = host_.devices().back();
    EXPECT_TRUE(host_.started(fresh));
    EXPECT_EQ(ctx_of(fresh)->calls, (std::vector<std::string>{"prepare", "d0_entry:5", "smio_init"}));
    EXPECT_EQ(host_.settle(), 0u);

    // A device that restarts at every start is followed only so far.
    g_restarts_at_prepare = &fn;
    fn.request_reenumeration();
    EXPECT_EQ(host_.settle(), zvp_driver_host::kMaxSettleRounds);
    g_restarts_at_prepare = nullptr;
    EXPECT_EQ(host_.devices().size(), 2u);

    // A stopped device comes back added, not started.
    fresh = host_.devices().back();
    host_.stop_device(fresh);
    zvp_wdf_device* again = nullptr;
    EXPECT_EQ(host_.reenumerate(fresh, &again), STATUS_SUCCESS);
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(host_.started(again));
    EXPECT_EQ(host_.devices().size(), 2u);
}

TEST_F(WdfTest, CreationFaultsAreReported) {
    zvp_usb_fault(ZVP_FAULT_TIMER_CREATE, 1, STATUS_NO_MEMORY);
    zvp_wdf_timer* t = reinterpret_cast<zvp_wdf_timer*>(1);
    zvp_wdf_timer_config cfg;
    cfg.callback = &timer_callback;
    EXPECT_EQ(zvp_wdf_timer_create(device_, cfg, &t), STATUS_NO_MEMORY);
    EXPECT_EQ(t, nullptr);

    zvp_driver_host other;
    zvp_usb_fault(ZVP_FAULT_DRIVER_CREATE, 1, STATUS_NO_MEMORY);
    EXPECT_EQ(other.load_entry(&test_entry), STATUS_NO_MEMORY);
    EXPECT_FALSE(other.loaded());

    zvp_wdf_device* d = nullptr;
    zvp_usb_fault(ZVP_FAULT_WDF_DEVICE_CREATE, 1, STATUS_NO_MEMORY);
    EXPECT_EQ(host_.add_device(nullptr, &d), STATUS_NO_MEMORY);
    EXPECT_EQ(host_.devices().size(), 1u);
}

TEST_F(WdfTest, DlopenOfAMissingLibraryFailsCleanly) {
    zvp_driver_host other;
    EXPECT_EQ(other.load_library("/nonexistent/ZerinFpDriverUmdf.so"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(other.loaded());
    EXPECT_FALSE(other.last_error().empty());
}

}  // namespace

namespace {

// A function that records its power and is re-added after a removal.
class powered_function final : public zvp_usb_function {
public:
    std::vector<std::string> power;
    zvp_usb_description describe() override { return {}; }
    NTSTATUS bulk_out(uint8_t, const uint8_t*, uint32_t, uint32_t, uint32_t*) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS bulk_in(uint8_t, uint8_t*, uint32_t, uint32_t, uint32_t*) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS abort_pipe(uint8_t) override { return STATUS_SUCCESS; }
    NTSTATUS reset_pipe(uint8_t) override { return STATUS_SUCCESS; }
    NTSTATUS reset_port() override { return STATUS_SUCCESS; }
    NTSTATUS io_target(uint8_t, bool) override { return STATUS_SUCCESS; }
    void power_lost() override { power.push_back("lost"); }
    void power_restored() override { power.push_back("restored"); }
};

TEST_F(WdfTest, SystemSleepCutsThePowerAndResumeGivesItBackBeforeD0Entry) {
    powered_function fn;
    zvp_wdf_device* d = nullptr;
    ASSERT_EQ(host_.add_device(&fn, &d), STATUS_SUCCESS);
    ASSERT_EQ(host_.start_device(d), STATUS_SUCCESS);
    EXPECT_EQ(host_.system_resume(d), STATUS_INVALID_DEVICE_STATE);  // not sleeping
    ASSERT_EQ(host_.system_sleep(d, ZVP_POWER_ACTION_HIBERNATE), STATUS_SUCCESS);
    EXPECT_TRUE(host_.sleeping(d));
    EXPECT_FALSE(zvp_wdf_device_in_d0(d));
    EXPECT_EQ(fn.power, (std::vector<std::string>{"lost"}));
    EXPECT_EQ(host_.system_sleep(d), STATUS_INVALID_DEVICE_STATE);  // already asleep

    // A reference that waits for D0 blocks until the resume; one that does not wait is taken at once.
    EXPECT_EQ(zvp_wdf_power_reference(d, false), STATUS_SUCCESS);
    zvp_wdf_power_dereference(d);
    std::atomic<uint64_t> got_at{0};
    zvp_thread* waiter = zvp_thread_start([&] {
        if (NT_SUCCESS(zvp_wdf_power_reference(d, true))) got_at = zvp_tick_ms();
    });
    ASSERT_TRUE(env_.clock().wait_for_waiters(1));
    env_.clock().advance_ms(5000);
    EXPECT_EQ(got_at.load(), 0u);
    ASSERT_EQ(host_.system_resume(d), STATUS_SUCCESS);
    zvp_thread_close(waiter);
    EXPECT_EQ(got_at.load(), 5000u);
    zvp_wdf_power_dereference(d);
    EXPECT_EQ(fn.power, (std::vector<std::string>{"lost", "restored"}));
    EXPECT_EQ(ctx_of(d)->calls,
              (std::vector<std::string>{"prepare", "d0_entry:5", "smio_init", "d0_exit:4:3", "d0_entry:4"}));

    // Surprise removal while asleep: the function gets its power back for
    // the next enumeration, and the device never sees a D0 entry.
    ASSERT_EQ(host_.system_sleep(d), STATUS_SUCCESS);
    host_.surprise_remove(d);
    EXPECT_EQ(fn.power, (std::vector<std::string>{"lost", "restored", "lost", "restored"}));
    EXPECT_EQ(g_last_calls.back(), "smio_cleanup");
    EXPECT_EQ(std::count(g_last_calls.begin(), g_last_calls.end(), "d0_entry:4"), 1);
}

}  // namespace

namespace {

TEST_F(WdfTest, IdleDeviceLeavesD0AndAReferenceBringsItBack) {
    zvp_s0_idle_settings s0;
    s0.idle_timeout_ms = 500;
    ASSERT_EQ(zvp_wdf_device_set_s0_idle_policy(device_, s0), STATUS_SUCCESS);
    host_.set_idle_model(true);
    ASSERT_EQ(host_.start_device(device_), STATUS_SUCCESS);
    env_.clock().advance_ms(499);
    EXPECT_TRUE(zvp_wdf_device_in_d0(device_));
    env_.clock().advance_ms(1);
    EXPECT_FALSE(zvp_wdf_device_in_d0(device_));
    EXPECT_EQ(ctx()->calls.back(), "d0_exit:4:0");  // to D3, no system action

    // A reference that does not wait returns at once and powers the device up.
    ASSERT_EQ(zvp_wdf_power_reference(device_, false), STATUS_SUCCESS);
    env_.clock().advance_ms(0);
    EXPECT_TRUE(zvp_wdf_device_in_d0(device_));
    EXPECT_EQ(ctx()->calls.back(), "d0_entry:4");
    env_.clock().advance_ms(5000);  // held: never idle
    EXPECT_TRUE(zvp_wdf_device_in_d0(device_));
    zvp_wdf_power_dereference(device_);
    env_.clock().advance_ms(500);
    EXPECT_FALSE(zvp_wdf_device_in_d0(device_));
    // One that waits returns in D0.
    ASSERT_EQ(zvp_wdf_power_reference(device_, true), STATUS_SUCCESS);
    EXPECT_TRUE(zvp_wdf_device_in_d0(device_));
    zvp_wdf_power_dereference(device_);

    // A policy without idle keeps the device in D0.
    s0.enabled = ZVP_TRI_FALSE;
    ASSERT_EQ(zvp_wdf_device_set_s0_idle_policy(device_, s0), STATUS_SUCCESS);
    env_.clock().advance_ms(5000);
    EXPECT_TRUE(zvp_wdf_device_in_d0(device_));
    s0.enabled = ZVP_TRI_DEFAULT;
    ASSERT_EQ(zvp_wdf_device_set_s0_idle_policy(device_, s0), STATUS_SUCCESS);
    env_.clock().advance_ms(500);
    ASSERT_FALSE(zvp_wdf_device_in_d0(device_));

    // A system sleep of an idle device: no D0 exit of its own, and a
    // reference that waits blocks until the resume.
    const size_t exits = std::count(ctx()->calls.begin(), ctx()->calls.end(), "d0_exit:4:0");
    ASSERT_EQ(host_.system_sleep(device_), STATUS_SUCCESS);
    EXPECT_EQ(std::count(ctx()->calls.begin(), ctx()->calls.end(), "d0_exit:4:0"), static_cast<long>(exits));
    std::atomic<uint64_t> got_at{0};
    const uint64_t slept = zvp_tick_ms();
    zvp_thread* waiter = zvp_thread_start([&] {
        if (NT_SUCCESS(zvp_wdf_power_reference(device_, true))) got_at = zvp_tick_ms();
    });
    env_.clock().advance_ms(3000);
    EXPECT_EQ(got_at.load(), 0u);
    EXPECT_FALSE(zvp_wdf_device_in_d0(device_));
    ASSERT_EQ(host_.system_resume(device_), STATUS_SUCCESS);
    zvp_thread_close(waiter);
    EXPECT_EQ(got_at.load(), slept + 3000);
    zvp_wdf_power_dereference(device_);
    host_.remove_device(device_);
    EXPECT_EQ(env_.clock().waiters(), 0u);  // the idle thread has ended
}

}  // namespace

namespace {

// A PnP stop (no removal) ends a wait for D0 that the stopped device would
// never end: a thread the release joins (a display callback, the anti-touch
// thread) must not hang the stop.
TEST_F(WdfTest, PnpStopEndsAWaitForD0) {
    ASSERT_EQ(host_.start_device(device_), STATUS_SUCCESS);
    ASSERT_EQ(host_.power_down(device_, ZVP_WDF_POWER_DEVICE_D3, ZVP_POWER_ACTION_NONE), STATUS_SUCCESS);
    std::atomic<NTSTATUS> st{-1};
    zvp_thread* waiter = zvp_thread_start([&] { st = zvp_wdf_power_reference(device_, true); });
    ASSERT_TRUE(env_.clock().wait_for_waiters(1));
    host_.stop_device(device_);
    EXPECT_TRUE(eventually([&] { return st.load() != -1; }));
    EXPECT_EQ(st.load(), STATUS_DEVICE_NOT_READY);
    // A reference asked of a stopped device does not wait either; a new
    // start serves waits again.
    EXPECT_EQ(zvp_wdf_power_reference(device_, true), STATUS_DEVICE_NOT_READY);
    ASSERT_EQ(host_.start_device(device_), STATUS_SUCCESS);
    EXPECT_EQ(zvp_wdf_power_reference(device_, true), STATUS_SUCCESS);
    zvp_wdf_power_dereference(device_);
    host_.remove_device(device_);  // ends the wait in the unfixed model
    zvp_thread_close(waiter);
    device_ = nullptr;
}

}  // namespace
