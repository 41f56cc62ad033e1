// A thread's first use of a thread_local object with a destructor registers
// that destructor with the C library, which takes the loader's lock to do so.
// A library being unloaded on another thread holds the loader's lock while its
// destructors run, and those close handles and logs, which takes the
// platform's sync lock. A registration made while holding the sync lock
// therefore deadlocks against such an unload, rarely and only under load.
//
// This test program replaces the C library's registration function with one
// that, on the thread under test, asks whether another thread can take the
// sync lock (by creating an event) before passing the call on. The question
// waits a bounded time, so a registration under the lock fails the test
// instead of hanging it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zvp_clock.h"
#include "zvp_sync.h"

namespace {

// Waited out only while the lock is held: a free lock answers at once (only
// a thread starved this long could fail the test falsely).
constexpr auto kLockBound = std::chrono::seconds(5);

thread_local bool t_under_test = false;  // trivial: registers nothing itself

// Written by the thread under test only; read after it is joined.
struct registrations {
    int seen = 0;
    int under_sync_lock = 0;
    std::vector<std::thread> lock_takers;  // joined once the lock is free again
};
registrations g_registrations;

struct lock_attempt {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

// Whether another thread gets the sync lock within kLockBound. One that does
// not stays blocked on the lock until the caller lets go of it.
bool sync_lock_free_for_others() {
    auto attempt = std::make_shared<lock_attempt>();
    g_registrations.lock_takers.emplace_back([attempt] {
        zvp_event_close(zvp_event_create(false, false, nullptr));
        std::lock_guard g(attempt->m);
        attempt->done = true;
        attempt->cv.notify_all();
    });
    std::unique_lock lk(attempt->m);
    return attempt->cv.wait_for(lk, kLockBound, [&] { return attempt->done; });
}

}  // namespace

// Exported, so every library in the process, the C++ runtime's thread_local
// support included, finds it before the C library's own definition.
extern "C" __attribute__((visibility("default"))) int __cxa_thread_atexit_impl(void (*dtor)(void*), void* obj,
                                                                               void* dso_symbol) {
    using impl = int (*)(void (*)(void*), void*, void*);
    static const auto real = reinterpret_cast<impl>(dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
    if (!real) abort();
    if (t_under_test) {
        ++g_registrations.seen;
        if (!sync_lock_free_for_others()) ++g_registrations.under_sync_lock;
    }
    return real(dtor, obj, dso_symbol);
}

namespace {

TEST(Mutexes, FirstWaitOfAThreadRegistersNoThreadExitDestructorUnderTheSyncLock) {
    zvp_mutex* m = zvp_mutex_create(false, nullptr);
    ASSERT_NE(m, nullptr);
    std::thread first_waiter([m] {
        t_under_test = true;
        EXPECT_EQ(zvp_mutex_wait(m, ZVP_INFINITE), ZVP_WAIT_OBJECT_0);
        EXPECT_TRUE(zvp_mutex_release(m));
        t_under_test = false;
    });
    first_waiter.join();
    for (auto& t : g_registrations.lock_takers) t.join();
    zvp_mutex_close(m);
    // None seen would mean the wait no longer sets up per-thread state with a
    // destructor (or the replacement is not called): the test proves nothing.
    EXPECT_GE(g_registrations.seen, 1);
    EXPECT_EQ(g_registrations.under_sync_lock, 0);
}

}  // namespace
