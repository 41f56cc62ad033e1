#include "zvp_named_event.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "zvp_clock.h"
#include "zvp_status.h"
#include "zvp_testing.h"

namespace {

constexpr const char* kSuspend = "Global\\zerinfpSrvc_hEventSuspend";

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

int child_exit_code(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 0xFF;
}

TEST(NamedEvents, NameLivesWhileAHandleIsOpen) {
    zvp_test_environment env;
    int32_t err = 0;
    EXPECT_EQ(zvp_named_event_open(kSuspend, &err), nullptr);
    EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
    zvp_named_event* created = zvp_named_event_create(kSuspend, false, false, &err);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(err, ERROR_SUCCESS);
    // A second create opens the same event: its kind and state are kept.
    zvp_named_event* again = zvp_named_event_create(kSuspend, true, true, &err);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(err, ERROR_ALREADY_EXISTS);
    EXPECT_EQ(zvp_named_event_wait(again, 0), ZVP_WAIT_TIMEOUT);
    zvp_named_event* opened = zvp_named_event_open(kSuspend, &err);
    ASSERT_NE(opened, nullptr);
    zvp_named_event_set(opened);
    EXPECT_EQ(zvp_named_event_wait(created, 0), ZVP_WAIT_OBJECT_0);
    EXPECT_EQ(zvp_named_event_wait(again, 0), ZVP_WAIT_TIMEOUT);  // auto reset: consumed once
    zvp_named_event_close(created);
    zvp_named_event_close(again);
    zvp_named_event_close(opened);
    EXPECT_EQ(zvp_named_event_open(kSuspend, &err), nullptr);
    EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
    // Nothing is left in the root but the folder lock.
    EXPECT_EQ(files_in(env.root() + "/.named"), std::vector<std::string>{"ev.lock"});
    // Recreated after the last close: fresh kind and state.
    zvp_named_event* fresh = zvp_named_event_create(kSuspend, true, true, &err);
    EXPECT_EQ(err, ERROR_SUCCESS);
    EXPECT_EQ(zvp_named_event_wait(fresh, 0), ZVP_WAIT_OBJECT_0);
    EXPECT_EQ(zvp_named_event_wait(fresh, 0), ZVP_WAIT_OBJECT_0);  // manual: stays set
    zvp_named_event_reset(fresh);
    EXPECT_EQ(zvp_named_event_wait(fresh, 0), ZVP_WAIT_TIMEOUT);
    zvp_named_event_close(fresh);
}

TEST(NamedEvents, TimedWaitEndsAtTheVirtualDeadlineAndASetReleasesIt) {
    zvp_test_environment env;
    zvp_named_event* named = zvp_named_event_create(kSuspend, false, false);
    zvp_named_event* stop = zvp_named_event_create(nullptr, true, false);
    std::atomic<uint32_t> first{0}, second{0};
    std::atomic<uint64_t> at{0};
    zvp_thread* t = zvp_thread_start([&] {
        first = zvp_named_event_wait(named, 1500);
        at = zvp_tick_ms();
        zvp_named_event* both[] = {named, stop};
        second = zvp_named_event_wait_any(both, 2, ZVP_INFINITE);
    });
    ASSERT_TRUE(env.clock().wait_for_waiters(1));
    env.clock().advance_ms(1499);
    EXPECT_EQ(first, 0u);
    env.clock().advance_ms(1);
    EXPECT_EQ(first, ZVP_WAIT_TIMEOUT);
    EXPECT_EQ(at, 1500u);
    zvp_named_event_set(stop);
    EXPECT_EQ(zvp_thread_join(t, ZVP_INFINITE), ZVP_WAIT_OBJECT_0);
    EXPECT_EQ(second, ZVP_WAIT_OBJECT_0 + 1);
    zvp_thread_close(t);
    zvp_named_event_close(named);
    zvp_named_event_close(stop);
}

// The service and the driver host are separate processes: the child opens
// the parent's events, answers a ping, and the parent sees its set.
TEST(NamedEvents, ASetInAnotherProcessReleasesAWaiter) {
    zvp_test_environment env;
    zvp_named_event* ping = zvp_named_event_create("Global\\ping", false, false);
    zvp_named_event* pong = zvp_named_event_create("Global\\pong", false, false);
    pid_t pid = zvp_fork_for_testing();
    if (pid == 0) {
        // The child stands for another process: off the parent's virtual
        // clock, whose waiters are the parent's threads.
        zvp_clock_install(nullptr);
        alarm(20);
        zvp_named_event* p = zvp_named_event_open("Global\\ping");
        zvp_named_event* q = zvp_named_event_open("Global\\pong");
        if (!p || !q) _exit(1);
        if (zvp_named_event_wait(p, ZVP_INFINITE) != ZVP_WAIT_OBJECT_0) _exit(2);
        zvp_named_event_set(q);
        _exit(0);
    }
    zvp_named_event_set(ping);
    EXPECT_EQ(zvp_named_event_wait(pong, ZVP_INFINITE), ZVP_WAIT_OBJECT_0);
    EXPECT_EQ(child_exit_code(pid), 0);
    EXPECT_EQ(zvp_named_event_wait(ping, 0), ZVP_WAIT_TIMEOUT);  // the child consumed it
    zvp_named_event_close(ping);
    zvp_named_event_close(pong);
}

// A process that dies holding the only handle takes the name with it; one
// that holds a handle keeps it alive for a later opener.
TEST(NamedEvents, ADeadCreatorLeavesNoEventBehind) {
    zvp_test_environment env;
    pid_t pid = zvp_fork_for_testing();
    if (pid == 0) {
        zvp_named_event* e = zvp_named_event_create(kSuspend, false, true);
        _exit(e ? 0 : 1);  // dies without closing
    }
    ASSERT_EQ(child_exit_code(pid), 0);
    int32_t err = 0;
    EXPECT_EQ(zvp_named_event_open(kSuspend, &err), nullptr);
    EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
    // A fresh create after the crash starts from the state it asks for.
    zvp_named_event* e = zvp_named_event_create(kSuspend, false, false, &err);
    EXPECT_EQ(err, ERROR_SUCCESS);
    EXPECT_EQ(zvp_named_event_wait(e, 0), ZVP_WAIT_TIMEOUT);
    zvp_named_event_close(e);
}

// What another process of the root may leave or plant under .named: a live
// event file that is too short or not an event, a link to a file of ours, a
// folder others may write to. Each is refused; nothing faults and the linked
// file is untouched.
TEST(NamedEvents, PlantedFilesAndAnOpenFolderAreRefused) {
    zvp_test_environment env;
    const std::string dir = env.root() + "/.named";
    zvp_named_event_close(zvp_named_event_create("first", false, false));  // makes the folder
    const std::string victim = env.root() + "/victim";
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/ev.linked").c_str()), 0);
    const std::string garbage(sizeof(uint32_t) * 3, '\x5a');
    struct planted {
        const char* name;
        std::string bytes;
        int32_t error;
    };
    for (const planted& p : {planted{"short", "", ERROR_INVALID_DATA}, planted{"garbage", garbage, ERROR_INVALID_DATA},
                             planted{"linked", "", 0}}) {
        SCOPED_TRACE(p.name);
        int holder = -1;
        if (std::string(p.name) != "linked") {
            // Held by a live descriptor, as a process that made it would.
            holder = open((dir + "/ev." + p.name).c_str(), O_RDWR | O_CREAT, 0600);
            ASSERT_GE(holder, 0);
            ASSERT_EQ(write(holder, p.bytes.data(), p.bytes.size()), static_cast<ssize_t>(p.bytes.size()));
            ASSERT_EQ(flock(holder, LOCK_SH), 0);
        } else {
            ASSERT_EQ(close(open(victim.c_str(), O_RDWR | O_CREAT, 0600)), 0);
        }
        for (bool create : {true, false}) {
            int32_t err = 0;
            zvp_named_event* e =
                create ? zvp_named_event_create(p.name, false, true, &err) : zvp_named_event_open(p.name, &err);
            EXPECT_EQ(e, nullptr);
            EXPECT_NE(err, ERROR_SUCCESS);
            if (create && p.error) {
                EXPECT_EQ(err, p.error);
            }
            zvp_named_event_close(e);
        }
        if (holder >= 0) close(holder);
    }
    struct stat st {};
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    int32_t err = 0;
    EXPECT_EQ(zvp_named_event_create("open-folder", false, false, &err), nullptr);
    EXPECT_EQ(err, ERROR_ACCESS_DENIED);
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
}

}  // namespace

namespace {

// Two processes create, use and close one name at once, again and again:
// each create either makes the event or opens the other's whole (never a
// half-made one), and a close by one never pulls the name from the other.
TEST(NamedEvents, TwoProcessesCreatingAndClosingAtOnceSeeOneWholeEvent) {
    zvp_test_environment env;
    auto churn = [] {
        int failures = 0;
        for (int i = 0; i < 200; ++i) {
            int32_t err = 0;
            zvp_named_event* e = zvp_named_event_create("Global\\churn", true, false, &err);
            if (!e || (err != ERROR_SUCCESS && err != ERROR_ALREADY_EXISTS)) {
                ++failures;
                continue;
            }
            zvp_named_event_set(e);
            if (zvp_named_event_wait(e, 0) != ZVP_WAIT_OBJECT_0) ++failures;
            zvp_named_event_close(e);
        }
        return failures;
    };
    pid_t pid = zvp_fork_for_testing();
    if (pid == 0) {
        zvp_clock_install(nullptr);
        alarm(20);
        _exit(std::min(churn(), 100));
    }
    EXPECT_EQ(churn(), 0);
    EXPECT_EQ(child_exit_code(pid), 0);
    EXPECT_EQ(files_in(env.root() + "/.named"), std::vector<std::string>{"ev.lock"});
}

}  // namespace
