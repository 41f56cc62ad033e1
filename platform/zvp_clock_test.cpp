#include "zvp_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zvp_sync.h"
#include "zvp_testing.h"

namespace {

struct installed_clock {
    zvp_virtual_clock clock;
    explicit installed_clock(bool auto_advance) : clock(zvp_virtual_clock::kDefaultStart, auto_advance) {
        zvp_clock_install(&clock);
    }
    ~installed_clock() { zvp_clock_install(nullptr); }
};

TEST(Calendar, RoundTripsAndSplitsKnownDates) {
    struct {
        zvp_calendar c;
    } cases[] = {
        {{1601, 1, 1, 0, 0, 0, 0}},
        {{1970, 1, 1, 0, 0, 0, 0}},
        {{2024, 2, 29, 23, 59, 59, 999}},
        {{2025, 12, 31, 12, 0, 1, 5}},
    };
    for (auto& k : cases) {
        zvp_calendar back = zvp_calendar_from_100ns(zvp_100ns_from_calendar(k.c));
        EXPECT_EQ(back.year, k.c.year);
        EXPECT_EQ(back.month, k.c.month);
        EXPECT_EQ(back.day, k.c.day);
        EXPECT_EQ(back.hour, k.c.hour);
        EXPECT_EQ(back.minute, k.c.minute);
        EXPECT_EQ(back.second, k.c.second);
        EXPECT_EQ(back.millisecond, k.c.millisecond);
    }
    EXPECT_EQ(zvp_100ns_from_calendar({1601, 1, 1, 0, 0, 0, 0}), 0u);
    zvp_calendar start = zvp_calendar_from_100ns(zvp_virtual_clock::kDefaultStart);
    EXPECT_EQ(start.year, 2025);
    EXPECT_EQ(start.month, 1);
    EXPECT_EQ(start.day, 1);
}

TEST(VirtualClock, AutoAdvanceSleepMovesTimeExactly) {
    installed_clock c(true);
    uint64_t t0 = zvp_tick_ms();
    zvp_sleep_ms(15000);
    EXPECT_EQ(zvp_tick_ms() - t0, 15000u);
    EXPECT_EQ(zvp_system_time_precise(), zvp_virtual_clock::kDefaultStart + 15000ull * 10000);
}

TEST(VirtualClock, TimedWaitReturnsAtDeadlineUnlessReady) {
    installed_clock c(true);
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    bool flag = false;
    EXPECT_FALSE(zvp_clock_wait_until(lk, cv, zvp_deadline_after(80), [&] { return flag; }));
    EXPECT_EQ(zvp_tick_ms(), 80u);
    flag = true;
    EXPECT_TRUE(zvp_clock_wait_until(lk, cv, zvp_deadline_after(80), [&] { return flag; }));
    EXPECT_EQ(zvp_tick_ms(), 80u);
}

TEST(VirtualClock, ManualAdvanceReleasesSleepersInDeadlineOrder) {
    installed_clock c(false);
    std::mutex m;
    std::vector<std::pair<int, uint64_t>> woke;
    auto sleeper = [&](int id, uint32_t ms) {
        zvp_clock_participant participant;
        zvp_sleep_ms(ms);
        std::lock_guard g(m);
        woke.push_back({id, zvp_tick_ms()});
    };
    std::thread a(sleeper, 1, 1500), b(sleeper, 2, 200), d(sleeper, 3, 30000);
    ASSERT_TRUE(c.clock.wait_for_waiters(3));
    c.clock.advance_ms(1499);
    {
        std::lock_guard g(m);
        ASSERT_EQ(woke.size(), 1u);
        EXPECT_EQ(woke[0], std::make_pair(2, uint64_t{200}));
    }
    c.clock.advance_ms(1);
    c.clock.advance_ms(28500);
    a.join();
    b.join();
    d.join();
    ASSERT_EQ(woke.size(), 3u);
    EXPECT_EQ(woke[1], std::make_pair(1, uint64_t{1500}));
    EXPECT_EQ(woke[2], std::make_pair(3, uint64_t{30000}));
}

TEST(VirtualClock, NotifiedWaiterLeavesBeforeItsDeadline) {
    installed_clock c(false);
    std::mutex m;
    std::condition_variable cv;
    bool flag = false;
    std::atomic<bool> got{false};
    std::thread t([&] {
        std::unique_lock lk(m);
        got = zvp_clock_wait_until(lk, cv, zvp_deadline_after(30000), [&] { return flag; });
    });
    ASSERT_TRUE(c.clock.wait_for_waiters(1));
    {
        std::lock_guard g(m);
        flag = true;
    }
    cv.notify_all();
    t.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(zvp_tick_ms(), 0u);
    EXPECT_EQ(c.clock.waiters(), 0u);
}

// A platform thread waits 5 s for an event that the test thread sets at time
// 0 and then moves time on. The waiter must see the event at time 0, never a
// time-out, in either mode and however the threads are scheduled: a clock
// that lets one waiter move time while the test thread still runs, or that
// moves time past a thread woken but not yet running, fails most of the runs.
TEST(VirtualClock, WaiterReleasedByTheTestThreadIsNeverTimedOut) {
    for (bool auto_advance : {false, true}) {
        int failures = 0;
        for (int run = 0; run < 200; ++run) {
            zvp_test_environment::options o;
            o.auto_advance = auto_advance;
            zvp_test_environment env(o);
            zvp_event* e = zvp_event_create(true, false, nullptr);
            zvp_wait_result result = ZVP_WAIT_FAILED;
            uint64_t at = UINT64_MAX;
            zvp_thread* t = zvp_thread_start([&] {
                result = zvp_event_wait(e, 5000);
                at = zvp_tick_ms();
            });
            zvp_event_set(e);
            env.clock().advance_ms(10000);
            zvp_thread_close(t);
            zvp_event_close(e);
            if (result != ZVP_WAIT_OBJECT_0 || at != 0) ++failures;
        }
        EXPECT_EQ(failures, 0) << "of 200 runs, auto_advance=" << auto_advance;
    }
}

// A thread just started is running: advance() must wait for it to block
// before time moves, and return only when it has blocked again.
TEST(VirtualClock, AdvanceWaitsForStartedThreadsToBlock) {
    int failures = 0;
    for (int run = 0; run < 200; ++run) {
        zvp_test_environment env;
        uint64_t woke = 0;
        zvp_thread* t = zvp_thread_start([&] {
            zvp_sleep_ms(100);
            woke = zvp_tick_ms();
            zvp_sleep_ms(50);
        });
        env.clock().advance_ms(100);
        if (woke != 100 || zvp_tick_ms() != 100) ++failures;
        env.clock().advance_ms(50);
        zvp_thread_close(t);
    }
    EXPECT_EQ(failures, 0) << "of 200 runs";
}

// Leak checks compare waiter counts. A participant that a notify woke is on
// its way back into its wait, or out of its thread: the settled count waits
// until it has looked (waiters() alone counts it before it has, or misses it
// in between, so a baseline could be one off).
TEST(VirtualClock, SettledWaitersCountAWokenThreadOnceItHasLooked) {
    zvp_test_environment env;
    std::mutex m;
    std::condition_variable cv;
    bool poked = false, quit = false;
    int looks = 0;
    zvp_thread* t = zvp_thread_start([&] {
        std::unique_lock lk(m);
        while (!quit) {
            zvp_clock_wait_until(lk, cv, ZVP_NO_DEADLINE, [&] { return poked || quit; });
            poked = false;
            ++looks;
        }
    });
    ASSERT_TRUE(env.clock().wait_for_waiters(1));
    for (int i = 1; i <= 50; ++i) {
        {
            std::lock_guard g(m);
            poked = true;
            zvp_clock_notify_all(cv);
        }
        ASSERT_EQ(env.clock().settled_waiters(), 1u);  // back in its wait
        std::lock_guard g(m);
        ASSERT_EQ(looks, i);
    }
    {
        std::lock_guard g(m);
        quit = true;
        zvp_clock_notify_all(cv);
    }
    EXPECT_EQ(env.clock().settled_waiters(), 0u);  // out of its wait for good
    zvp_thread_close(t);
    EXPECT_EQ(looks, 51);
}

// In auto-advance mode the test thread's own waits move time, through the
// deadlines of the other threads in order, and only as far as it waits.
TEST(VirtualClock, AutoAdvanceStepsThroughOtherThreadsDeadlines) {
    zvp_test_environment::options o;
    o.auto_advance = true;
    zvp_test_environment env(o);
    std::vector<uint64_t> seen;
    std::mutex m;
    zvp_thread* t = zvp_thread_start([&] {
        for (int i = 0; i < 3; ++i) {
            zvp_sleep_ms(300);
            std::lock_guard g(m);
            seen.push_back(zvp_tick_ms());
        }
    });
    zvp_sleep_ms(700);
    EXPECT_EQ(zvp_tick_ms(), 700u);
    {
        std::lock_guard g(m);
        EXPECT_EQ(seen, (std::vector<uint64_t>{300, 600}));
    }
    zvp_thread_close(t);  // a join on the clock lets the last sleep end
    EXPECT_EQ(zvp_tick_ms(), 900u);
    EXPECT_EQ(seen, (std::vector<uint64_t>{300, 600, 900}));
}

}  // namespace
