// Two zvfp commands on one system root: the second waits for the first (or,
// with --no-wait, refuses at once), so concurrent changes never interleave.
// Every process here is a child this test started, waited for by its pid.
#include <algorithm>
#include <chrono>
#include <thread>

#include "zvfp_cli_fixture.h"
#include "zvfp_root_lock.h"
#include "zvp_testing.h"

namespace {

using namespace zvfp_cli;

bool exited(pid_t child) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Polls until the file holds `text`; gives up once the child has ended, so a
// missing message fails the test instead of hanging it.
bool wait_for_text(const fs::path& file, const std::string& text, pid_t child) {
    for (;;) {
        const bool ended = exited(child);
        if (has(slurp(file), text)) return true;
        if (ended) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(ZvfpCli, SecondCommandOnARootWaitsOrRefuses) {
    fs::create_directories(root());
    zvfp_root_lock held;
    std::string why;
    ASSERT_EQ(held.acquire(root(), false, nullptr, nullptr, &why), zvfp_lock_result::acquired) << why;
    const std::string me = std::to_string(getpid());

    // --no-wait: refused at once with its own code, naming the holder.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", "--no-wait"}, {"enroll", "--user", "a", "--finger", "1", "--no-wait"}}) {
        const run_result busy = zvfp(args);
        EXPECT_EQ(busy.code, 4) << args[0] << busy.err;
        EXPECT_TRUE(has(busy.err, "the reader is busy")) << busy.err;
        EXPECT_TRUE(has(busy.err, "(process " + me + ")")) << busy.err;
        EXPECT_EQ(busy.out, "") << args[0];
    }

    // Without it: the command says it waits, and runs once the lock is free.
    const pid_t waiter = start({"list"}, {root_env()}, "waiter");
    ASSERT_GT(waiter, 0);
    ASSERT_TRUE(wait_for_text(dir_ / "waiter.err", "waiting for another zvfp command on this system root", waiter))
        << slurp(dir_ / "waiter.err");
    EXPECT_FALSE(exited(waiter)) << "the second command ended while the first held the root";
    EXPECT_TRUE(has(slurp(dir_ / "waiter.err"), "process " + me));
    held.release();
    const run_result after = finish(waiter, "waiter");
    EXPECT_EQ(after.code, 0) << after.err;
    EXPECT_EQ(after.out, "no enrollments\n");

    // The lock of a process that ended is free again.
    EXPECT_EQ(zvfp({"list", "--no-wait"}).code, 0);
}

// A holder that dies (here: killed by its pid while holding the root, as a
// crash would end it) leaves no stale lock behind.
TEST_F(ZvfpCli, RootOfAHolderThatDiedIsFreeAtOnce) {
    fs::create_directories(root());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = zvp_fork_for_testing();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        zvfp_root_lock lock;
        std::string why;
        const char held = lock.acquire(root(), false, nullptr, nullptr, &why) == zvfp_lock_result::acquired;
        (void)!write(ready[1], &held, 1);
        for (;;) pause();
    }
    running_.push_back(holder);
    close(ready[1]);
    char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    close(ready[0]);
    ASSERT_TRUE(held);
    EXPECT_EQ(zvfp({"list", "--no-wait"}).code, 4);
    kill(holder, SIGKILL);
    EXPECT_EQ(finish(holder).code, 128 + SIGKILL);
    const run_result after = zvfp({"list", "--no-wait"});
    EXPECT_EQ(after.code, 0) << after.err;
    EXPECT_EQ(after.err, "");
}

struct concurrent_case {
    const char* name;
    std::vector<std::string> before;                    // run first, alone
    std::vector<std::string> a, b;                      // started together
    std::vector<std::string> listed;                    // `list` afterwards, sorted
    std::vector<std::pair<std::string, int>> identify;  // touch, exit code
};

TEST_F(ZvfpCli, CommandsStartedTogetherGiveConsistentResults) {
    const concurrent_case cases[] = {
        {"an enroll beside a delete",
         {"enroll", "--user", "alice", "--finger", "1"},
         {"delete", "--user", "alice", "--finger", "1"},
         {"enroll", "--user", "bob", "--finger", "2"},
         {"bob right-index-finger"},
         {{"alice-1", 1}, {"bob-2", 0}}},
        {"two enrolls",
         {},
         {"enroll", "--user", "alice", "--finger", "3"},
         {"enroll", "--user", "bob", "--finger", "4"},
         {"alice right-middle-finger", "bob right-ring-finger"},
         {{"alice-3", 0}, {"bob-4", 0}}},
    };
    // A few rounds each: without the lock these lose a change in most runs.
    for (const concurrent_case& c : cases)
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            std::error_code ec;
            fs::remove_all(root(), ec);
            if (!c.before.empty()) {
                ASSERT_EQ(zvfp(c.before).code, 0);
            }
            const pid_t a = start(c.a, {root_env()}, "a"), b = start(c.b, {root_env()}, "b");
            const run_result ra = finish(a, "a"), rb = finish(b, "b");
            EXPECT_EQ(ra.code, 0) << ra.out << ra.err;
            EXPECT_EQ(rb.code, 0) << rb.out << rb.err;
            EXPECT_EQ(sorted_lines(zvfp({"list"}).out), c.listed);
            for (const auto& [touch, code] : c.identify) {
                const run_result id = zvfp({"identify", "--touch", touch});
                EXPECT_EQ(id.code, code) << touch << ": " << id.out << id.err;
            }
        }
}

}  // namespace
