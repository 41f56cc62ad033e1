/*
 * Exercises the waits of zvp_sync.h against the virtual clock that zvp_test_environment installs.
 * Auto-advancing environments let a single thread run through its own time-outs. Manual ones make
 * the test move time itself, after wait_for_waiters shows the other threads have fixed their
 * deadlines. Child processes made with zvp_fork_for_testing check that a named mutex is exclusive
 * between processes, and that exit returns while a thread still waits.
 */
#include "zvp_sync.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "zvp_status.h"
#include "zvp_testing.h"

namespace {

TEST(Events, TimedWaitEndsExactlyAtTheVirtualDeadline) {
    // Nothing will set e, so under auto-advance the 1500 ms wait is served by moving virtual time
    // straight to its deadline.
    zvp_test_environment env{zvp_test_environment::options::auto_advancing()};
    zvp_event* e = zvp_event_create(false, false, nullptr);
    EXPECT_EQ(zvp_event_wait(e, 1500), ZVP_WAIT_TIMEOUT);
    EXPECT_EQ(zvp_tick_ms(), 1500u);
    zvp_event_set(e);
    // An auto-reset event is consumed by the first successful wait, so the next zero wait times
    // out.
    EXPECT_EQ(zvp_event_wait(e, 0), ZVP_WAIT_OBJECT_0);
    EXPECT_EQ(zvp_event_wait(e, 0), ZVP_WAIT_TIMEOUT);  // auto reset
    zvp_event* m = zvp_event_create(true, true, nullptr);
    EXPECT_EQ(zvp_event_wait(m, 0), ZVP_WAIT_OBJECT_0);
    EXPECT_EQ(zvp_event_wait(m, 0), ZVP_WAIT_OBJECT_0);  // manual: stays set
    zvp_event_reset(m);
    EXPECT_EQ(zvp_event_wait(m, 0), ZVP_WAIT_TIMEOUT);
    // Zero time-outs never move the clock: the tick is still the 1500 reached by the first wait.
    EXPECT_EQ(zvp_tick_ms(), 1500u);
    zvp_event_close(e);
    zvp_event_close(m);
}

TEST(Events, WaiterThreadTimesOutWhenTheClockPassesItsDeadline) {
    // Manual time: nothing moves until the test calls advance_ms, so the waiter's 1000 ms deadline
    // counts from tick 0.
    zvp_test_environment env;
    zvp_event* e = zvp_event_create(true, false, nullptr);
    std::atomic<uint32_t> result{0};
    std::atomic<uint64_t> at{0};
    zvp_thread* t = zvp_thread_start([&] {
        result = zvp_event_wait(e, 1000);
        at = zvp_tick_ms();
    });
    ASSERT_TRUE(env.clock().wait_for_waiters(1));  // its deadline is fixed before time moves
    env.clock().advance_ms(999);
    // At 999 the waiter still blocks, and a zero-timeout join returns at once without advancing
    // the clock.
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(zvp_thread_join(t, 0), ZVP_WAIT_TIMEOUT);
    env.clock().advance_ms(1);  // returns once the released thread has finished
    EXPECT_EQ(result, ZVP_WAIT_TIMEOUT);
    // The thread read the tick right after waking, and it is exactly the deadline, 0 + 1000.
    EXPECT_EQ(at, 1000u);
    EXPECT_EQ(zvp_thread_join(t, ZVP_INFINITE), ZVP_WAIT_OBJECT_0);
    zvp_thread_close(t);
    zvp_event_close(e);
}

TEST(Events, AutoResetSetWakesExactlyOneWaiter) {
    zvp_test_environment env;
    zvp_event* e = zvp_event_create(false, false, nullptr);
    std::atomic<int> woke{0}, timed_out{0};
    std::vector<zvp_thread*> threads;
    // Three waiters share one auto-reset event: the single set releases one, and the advance to
    // 1000 times out the other two.
    for (int i = 0; i < 3; ++i)
        threads.push_back(
            zvp_thread_start([&] { (zvp_event_wait(e, 1000) == ZVP_WAIT_OBJECT_0 ? woke : timed_out)++; }));
    ASSERT_TRUE(env.clock().wait_for_waiters(3));
    zvp_event_set(e);
    env.clock().advance_ms(1000);
    // Closing joins each thread, so the counters are final when read below.
    for (zvp_thread* t : threads) zvp_thread_close(t);
    EXPECT_EQ(woke, 1);
    EXPECT_EQ(timed_out, 2);
    zvp_event_close(e);
}

TEST(Events, WaitAnyTakesTheLowestSignalledAndNamesAreShared) {
    zvp_test_environment env{zvp_test_environment::options::auto_advancing()};
    int32_t err = -1;
    EXPECT_EQ(zvp_event_open("Global\\zerinfpSrvc_hEventResume", &err), nullptr);
    EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
    zvp_event* a = zvp_event_create(false, false, "Global\\zerinfpSrvc_hEventSuspend", &err);
    EXPECT_EQ(err, ERROR_SUCCESS);
    zvp_event* b = zvp_event_create(false, false, "Global\\zerinfpSrvc_hEventResume");
    // The second create returns the existing event, so b and b2 are one event. Its manual_reset
    // and initial_state arguments do not apply: the wait below times out, and later the event
    // resets itself.
    zvp_event* b2 = zvp_event_create(true, true, "Global\\zerinfpSrvc_hEventResume", &err);
    EXPECT_EQ(err, ERROR_ALREADY_EXISTS);
    // a2 opens the same event as a.
    zvp_event* a2 = zvp_event_open("Global\\zerinfpSrvc_hEventSuspend");
    ASSERT_NE(a2, nullptr);
    zvp_event* both[] = {a, b};
    EXPECT_EQ(zvp_event_wait_any(both, 2, 10), ZVP_WAIT_TIMEOUT);  // the second create did not set it
    zvp_event_set(b2);
    zvp_event_set(a2);
    // With both set, the lowest index wins and, being auto reset, is consumed; the next call then
    // reports index 1.
    EXPECT_EQ(zvp_event_wait_any(both, 2, 0), ZVP_WAIT_OBJECT_0);
    EXPECT_EQ(zvp_event_wait_any(both, 2, 0), ZVP_WAIT_OBJECT_0 + 1);
    EXPECT_EQ(zvp_event_wait_any(both, 2, 0), ZVP_WAIT_TIMEOUT);
    for (zvp_event* e : {a, a2, b, b2}) zvp_event_close(e);
}

TEST(Mutexes, NamedMutexIsRecursiveAndExcludesOtherThreads) {
    zvp_test_environment env{zvp_test_environment::options::auto_advancing()};
    int32_t err = -1;
    // m and same name one recursive mutex, so acquisitions through either handle add up to one
    // ownership count.
    zvp_mutex* m = zvp_mutex_create(false, "fp-mutex", &err);
    ASSERT_NE(m, nullptr);
    zvp_mutex* same = zvp_mutex_create(true, "fp-mutex", &err);
    EXPECT_EQ(err, ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(zvp_mutex_release(same));  // initially_owned is ignored for an existing mutex
    ASSERT_EQ(zvp_mutex_wait(m, 0), ZVP_WAIT_OBJECT_0);
    // The main thread now holds it twice, once through each handle.
    ASSERT_EQ(zvp_mutex_wait(same, 0), ZVP_WAIT_OBJECT_0);

    // zvp_thread_close joins the thread before r is read, and a waiter that succeeds releases at
    // once.
    auto other_thread_gets = [&](uint32_t timeout) {
        std::atomic<uint32_t> r{0};
        zvp_thread* t = zvp_thread_start([&] {
            r = zvp_mutex_wait(same, timeout);
            if (r == ZVP_WAIT_OBJECT_0) zvp_mutex_release(same);
        });
        zvp_thread_close(t);
        return r.load();
    };
    EXPECT_EQ(other_thread_gets(100), ZVP_WAIT_TIMEOUT);
    EXPECT_TRUE(zvp_mutex_release(m));
    EXPECT_EQ(other_thread_gets(100), ZVP_WAIT_TIMEOUT);  // still held once
    EXPECT_TRUE(zvp_mutex_release(m));
    // Two acquisitions, two releases: a third finds the caller no longer owner.
    EXPECT_FALSE(zvp_mutex_release(m));
    EXPECT_EQ(other_thread_gets(100), ZVP_WAIT_OBJECT_0);
    zvp_mutex_close(same);
    zvp_mutex_close(m);
}

TEST(Mutexes, OwnerEndingWithoutReleaseAbandonsIt) {
    zvp_test_environment env;
    zvp_mutex* m = zvp_mutex_create(false, nullptr);
    // The thread ends still holding the mutex; closing joins it.
    zvp_thread* t = zvp_thread_start([&] { zvp_mutex_wait(m, ZVP_INFINITE); });
    zvp_thread_close(t);
    // The next waiter is told of the abandonment but owns the mutex, so its release succeeds and
    // later waits are ordinary.
    EXPECT_EQ(zvp_mutex_wait(m, 0), ZVP_WAIT_ABANDONED);
    EXPECT_TRUE(zvp_mutex_release(m));
    EXPECT_EQ(zvp_mutex_wait(m, 0), ZVP_WAIT_OBJECT_0);
    EXPECT_TRUE(zvp_mutex_release(m));
    zvp_mutex_close(m);
}

TEST(Mutexes, NamedMutexExcludesAnotherProcess) {
    zvp_test_environment env{zvp_test_environment::options::auto_advancing()};
    // The parent holds the mutex from creation; the fork helper aborts if other threads run.
    zvp_mutex* m = zvp_mutex_create(true, "FpDriverLogMutex");
    auto child_waits = [] {
        pid_t pid = zvp_fork_for_testing();
        if (pid == 0) {
            zvp_mutex* c = zvp_mutex_create(false, "FpDriverLogMutex");
            // An exit status keeps only the low byte, so the child reports its wait result masked
            // to 8 bits; 0xFF, the low byte of ZVP_WAIT_FAILED, marks a failed create.
            _exit(c ? static_cast<int>(zvp_mutex_wait(c, 200)) & 0xFF : 0xFF);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return static_cast<uint32_t>(WEXITSTATUS(status));
    };
    // ZVP_WAIT_TIMEOUT is 0x102, so 0x02 is what arrives through WEXITSTATUS.
    EXPECT_EQ(child_waits(), ZVP_WAIT_TIMEOUT & 0xFF);
    ASSERT_TRUE(zvp_mutex_release(m));
    EXPECT_EQ(child_waits(), static_cast<uint32_t>(ZVP_WAIT_OBJECT_0));
    zvp_mutex_close(m);
}

TEST(Mutexes, InjectedCreationFailureHitsThatNameOnce) {
    zvp_test_environment env;
    // The fault hits only that name: another name still creates.
    zvp_mutex_fault_create("FpAdapterLogMutex");
    int32_t err = 0;
    zvp_mutex* other = zvp_mutex_create(false, "FpDriverLogMutex", &err);
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(zvp_mutex_create(false, "FpAdapterLogMutex", &err), nullptr);
    EXPECT_EQ(err, ERROR_ACCESS_DENIED);
    // The injected failure is spent, so the same name now creates normally.
    zvp_mutex* ok = zvp_mutex_create(false, "FpAdapterLogMutex", &err);
    EXPECT_NE(ok, nullptr);
    zvp_mutex_close(ok);
    zvp_mutex_close(other);
}

TEST(Threads, JoinTimesOutInVirtualTimeThenCompletes) {
    zvp_test_environment env{zvp_test_environment::options::auto_advancing()};
    zvp_event* go = zvp_event_create(true, false, nullptr);
    uint32_t tid = 0;
    zvp_thread* t = zvp_thread_start([&] {
        tid = zvp_current_thread_id();
        zvp_event_wait(go, ZVP_INFINITE);
    });
    // The 500 ms join time-out passes at once in virtual time while the thread still waits on go.
    EXPECT_EQ(zvp_thread_join(t, 500), ZVP_WAIT_TIMEOUT);
    EXPECT_EQ(zvp_tick_ms(), 500u);
    zvp_event_set(go);
    EXPECT_EQ(zvp_thread_join(t, ZVP_INFINITE), ZVP_WAIT_OBJECT_0);
    // tid is written before the thread's wait and read after the join, so it holds the worker's
    // own id.
    EXPECT_NE(tid, 0u);
    EXPECT_NE(tid, zvp_current_thread_id());
    zvp_thread_close(t);
    zvp_event_close(go);
}

// A platform thread that sleeps under auto-advance moves time itself; the
// clock must not wait for that thread to block (it used to, for its 10-second
// real-time cap). The bound is generous: the sleeps take microseconds.
TEST(Threads, SleepingPlatformThreadMovesAutoAdvanceTimeWithoutStalling) {
    zvp_test_environment env{zvp_test_environment::options::auto_advancing()};
    auto real_start = std::chrono::steady_clock::now();
    zvp_thread* t = zvp_thread_start([] {
        // Three sleeps of 15000 ms move the virtual tick to 45000 while real time barely passes.
        for (int i = 0; i < 3; ++i) zvp_sleep_ms(15000);
    });
    EXPECT_EQ(zvp_thread_join(t, ZVP_INFINITE), ZVP_WAIT_OBJECT_0);
    zvp_thread_close(t);
    EXPECT_EQ(zvp_tick_ms(), 45000u);
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(5));
}

// A process may end while its threads still wait (a harness that never
// tears its device down): exit() returns instead of waiting for them in a
// destructor of the waits' shared state.
TEST(Threads, ExitWithAThreadStillWaitingEndsTheProcess) {
    zvp_test_environment env;
    pid_t pid = zvp_fork_for_testing();
    if (pid == 0) {
        zvp_clock_install(nullptr);  // another process: off the parent's virtual clock
        alarm(20);                   // a hang ends the child with SIGALRM
        zvp_event* never = zvp_event_create(true, false, nullptr);
        std::thread([never] { zvp_event_wait(never, ZVP_INFINITE); }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread is in its wait
        std::exit(0);
    }
    int status = 0;
    // A hang in exit would end the child by SIGALRM instead, failing the check below.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
