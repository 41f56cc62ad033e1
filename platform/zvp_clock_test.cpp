#include "zvp_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

}  // namespace
