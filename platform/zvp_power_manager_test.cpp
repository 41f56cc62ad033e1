#include "zvp_power_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zvp_clock.h"
#include "zvp_named_event.h"
#include "zvp_status.h"
#include "zvp_sync.h"
#include "zvp_testing.h"

namespace {

// Records what a registration heard, as "type" or "type:value".
struct recorder {
    std::mutex m;
    std::vector<std::string> heard;
    static uint32_t callback(void* context, uint32_t type, const void* setting) {
        auto* r = static_cast<recorder*>(context);
        std::string line = std::to_string(type);
        if (setting) {
            const auto* s = static_cast<const zvp_power_setting*>(setting);
            uint32_t value = 0;
            if (s->data_length == 4) memcpy(&value, s->data, 4);
            line += ":" + std::to_string(s->data_length == 4 ? value : 1000 + s->data_length);
        }
        std::lock_guard g(r->m);
        r->heard.push_back(line);
        return 0;
    }
    std::vector<std::string> take() {
        std::lock_guard g(m);
        return std::exchange(heard, {});
    }
};

// A callback that says it has entered and then blocks until released.
struct blocking_callback {
    zvp_event* entered = zvp_event_create(true, false, nullptr);
    zvp_event* release = zvp_event_create(true, false, nullptr);
    std::atomic<bool> finished{false};
    blocking_callback() = default;
    blocking_callback(const blocking_callback&) = delete;
    blocking_callback& operator=(const blocking_callback&) = delete;
    ~blocking_callback() {
        zvp_event_close(entered);
        zvp_event_close(release);
    }
    static uint32_t callback(void* context, uint32_t, const void*) {
        auto* s = static_cast<blocking_callback*>(context);
        zvp_event_set(s->entered);
        zvp_event_wait(s->release, ZVP_INFINITE);
        s->finished = true;
        return 0;
    }
};

TEST(PowerManager, EachRegistrationHearsItsOwnKindInOrder) {
    zvp_test_environment env;
    recorder system, monitor, console;
    zvp_power_registration *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(zvp_power_register_suspend_resume(recorder::callback, &system, &a), ERROR_SUCCESS);
    ASSERT_EQ(zvp_power_register_setting(GUID_MONITOR_POWER_ON, recorder::callback, &monitor, &b), ERROR_SUCCESS);
    ASSERT_EQ(zvp_power_register_setting(GUID_CONSOLE_DISPLAY_STATE, recorder::callback, &console, &c), ERROR_SUCCESS);
    const uint32_t eight = 1;
    uint64_t seq = 0;
    for (auto ev : {zvp_power_event::suspend, zvp_power_event::resume, zvp_power_event::power_status_change,
                    zvp_power_event::display_off, zvp_power_event::display_dimmed, zvp_power_event::display_on})
        ASSERT_EQ(zvp_power_broadcast(ev), ERROR_SUCCESS);
    ASSERT_EQ(zvp_power_broadcast_setting(GUID_MONITOR_POWER_ON, &eight, 2, &seq), ERROR_SUCCESS);
    ASSERT_TRUE(zvp_power_wait_delivered(seq, ZVP_INFINITE));
    EXPECT_EQ(system.take(), (std::vector<std::string>{"4", "18", "7", "10"}));
    EXPECT_EQ(monitor.take(), (std::vector<std::string>{"32787:0", "32787:1", "32787:1002"}));
    EXPECT_EQ(console.take(), (std::vector<std::string>{"32787:0", "32787:2", "32787:1"}));
    for (auto* r : {a, b, c}) EXPECT_EQ(zvp_power_unregister(r), ERROR_SUCCESS);
    EXPECT_EQ(zvp_power_unregister(a), ERROR_INVALID_HANDLE);
    // After the last registration is gone nothing is delivered, and a failed
    // registration leaves nothing behind.
    ASSERT_EQ(zvp_power_broadcast(zvp_power_event::suspend, &seq), ERROR_SUCCESS);
    EXPECT_TRUE(zvp_power_wait_delivered(seq, ZVP_INFINITE));
    EXPECT_TRUE(system.take().empty());
    zvp_power_fault_register(ERROR_ACCESS_DENIED);
    EXPECT_EQ(zvp_power_register_suspend_resume(recorder::callback, &system, &a), ERROR_ACCESS_DENIED);
    EXPECT_EQ(a, nullptr);
}

// One display broadcast reaches a registration in this process and one in a
// child process on the same root. The child is forked before this process
// registers (and so starts its dispatcher thread).
TEST(PowerManager, ABroadcastReachesEveryRegisteredProcess) {
    zvp_test_environment env;
    zvp_named_event* ready = zvp_named_event_create("Global\\ready", false, false);
    pid_t pid = zvp_fork_for_testing();
    if (pid == 0) {
        // The child stands for another process: off the parent's virtual
        // clock, whose waiters are the parent's threads.
        zvp_clock_install(nullptr);
        alarm(20);
        static zvp_named_event* heard = zvp_named_event_create("Global\\heard", false, false);
        zvp_power_registration* r = nullptr;
        auto cb = [](void*, uint32_t type, const void* setting) -> uint32_t {
            const auto* s = static_cast<const zvp_power_setting*>(setting);
            if (type == PBT_POWERSETTINGCHANGE && s->data_length == 4 && s->data[0] == 0) zvp_named_event_set(heard);
            return 0;
        };
        if (zvp_power_register_setting(GUID_CONSOLE_DISPLAY_STATE, cb, nullptr, &r) != ERROR_SUCCESS) _exit(1);
        zvp_named_event* go = zvp_named_event_open("Global\\ready");
        zvp_named_event_set(go);
        if (zvp_named_event_wait(heard, ZVP_INFINITE) != ZVP_WAIT_OBJECT_0) _exit(2);
        _exit(zvp_power_unregister(r) == ERROR_SUCCESS ? 0 : 3);
    }
    recorder here;
    zvp_power_registration* mine = nullptr;
    ASSERT_EQ(zvp_power_register_setting(GUID_MONITOR_POWER_ON, recorder::callback, &here, &mine), ERROR_SUCCESS);
    ASSERT_EQ(zvp_named_event_wait(ready, ZVP_INFINITE), ZVP_WAIT_OBJECT_0);
    uint64_t seq = 0;
    ASSERT_EQ(zvp_power_broadcast(zvp_power_event::display_off, &seq), ERROR_SUCCESS);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(zvp_power_wait_delivered(seq, ZVP_INFINITE));
    EXPECT_EQ(here.take(), (std::vector<std::string>{"32787:0"}));
    // The child is gone: its marker is swept by the next broadcast.
    ASSERT_EQ(zvp_power_broadcast(zvp_power_event::display_on), ERROR_SUCCESS);
    size_t markers = 0;
    if (DIR* d = opendir((env.root() + "/.power").c_str())) {
        while (dirent* e = readdir(d)) markers += strncmp(e->d_name, "proc.", 5) == 0;
        closedir(d);
    }
    EXPECT_EQ(markers, 1u);
    EXPECT_EQ(zvp_power_unregister(mine), ERROR_SUCCESS);
    zvp_named_event_close(ready);
}

// Once unregister returns, no callback runs on the context: it waits for one
// that is running; and registration cycles leave no threads behind.
TEST(PowerManager, UnregisterWaitsForARunningCallbackAndLeavesNoThread) {
    zvp_test_environment env;
    blocking_callback g;
    const auto cb = blocking_callback::callback;
    const size_t threads_before = zvp_thread_count_for_testing();
    zvp_power_registration* r = nullptr;
    ASSERT_EQ(zvp_power_register_suspend_resume(cb, &g, &r), ERROR_SUCCESS);
    ASSERT_EQ(zvp_power_broadcast(zvp_power_event::suspend), ERROR_SUCCESS);
    ASSERT_EQ(zvp_event_wait(g.entered, ZVP_INFINITE), ZVP_WAIT_OBJECT_0);
    std::atomic<bool> finished_at_return{false};
    zvp_thread* t = zvp_thread_start([&] {
        zvp_power_unregister(r);
        finished_at_return = g.finished.load();
    });
    ASSERT_TRUE(env.clock().wait_for_waiters(2));  // the callback and the unregistering thread
    EXPECT_EQ(zvp_thread_join(t, 0), ZVP_WAIT_TIMEOUT);
    zvp_event_set(g.release);
    zvp_thread_close(t);
    EXPECT_TRUE(finished_at_return);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(zvp_power_register_setting(GUID_MONITOR_POWER_ON, cb, &g, &r), ERROR_SUCCESS);
        ASSERT_EQ(zvp_power_unregister(r), ERROR_SUCCESS);
    }
    EXPECT_EQ(zvp_thread_count_settled_for_testing(threads_before), threads_before);
}

// Unregistering waits for that registration's running callback even when
// another registration keeps the process's dispatcher (no join to hide it).
TEST(PowerManager, UnregisterWaitsForItsCallbackWhileAnotherRegistrationStays) {
    zvp_test_environment env;
    blocking_callback g;
    const auto cb = blocking_callback::callback;
    recorder stays;
    zvp_power_registration *blocking = nullptr, *other = nullptr;
    ASSERT_EQ(zvp_power_register_suspend_resume(cb, &g, &blocking), ERROR_SUCCESS);
    ASSERT_EQ(zvp_power_register_setting(GUID_MONITOR_POWER_ON, recorder::callback, &stays, &other), ERROR_SUCCESS);
    ASSERT_EQ(zvp_power_broadcast(zvp_power_event::suspend), ERROR_SUCCESS);
    ASSERT_EQ(zvp_event_wait(g.entered, ZVP_INFINITE), ZVP_WAIT_OBJECT_0);
    std::atomic<bool> finished_at_return{false};
    zvp_thread* t = zvp_thread_start([&] {
        zvp_power_unregister(blocking);
        finished_at_return = g.finished.load();
    });
    ASSERT_TRUE(env.clock().wait_for_waiters(2));
    zvp_event_set(g.release);
    zvp_thread_close(t);
    EXPECT_TRUE(finished_at_return);
    EXPECT_EQ(zvp_power_unregister(other), ERROR_SUCCESS);
}

// Another process may write garbage into the bulletin: numbers far ahead and
// slots that hold nothing posted. A registration hears none of it (and does
// not walk the numbers it skipped), then the next real notification.
TEST(PowerManager, GarbageInTheBulletinIsNotDelivered) {
    zvp_test_environment env;
    recorder r;
    zvp_power_registration* reg = nullptr;
    ASSERT_EQ(zvp_power_register_suspend_resume(recorder::callback, &r, &reg), ERROR_SUCCESS);
    const int fd = open((env.root() + "/.power/bulletin").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    std::vector<unsigned char> junk(static_cast<size_t>(st.st_size), 0xA5);
    const uint64_t far_ahead = 1000;
    memcpy(junk.data(), &far_ahead, sizeof far_ahead);
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    close(fd);
    uint64_t sequence = 0;
    ASSERT_EQ(zvp_power_broadcast(zvp_power_event::suspend, &sequence), ERROR_SUCCESS);
    EXPECT_EQ(sequence, far_ahead + 1);
    ASSERT_TRUE(zvp_power_wait_delivered(sequence, ZVP_INFINITE));
    EXPECT_EQ(r.take(), std::vector<std::string>{std::to_string(PBT_APMSUSPEND)});
    EXPECT_EQ(zvp_power_unregister(reg), ERROR_SUCCESS);
}

}  // namespace
