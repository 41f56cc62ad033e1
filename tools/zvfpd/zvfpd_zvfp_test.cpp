// zvfp while zvfpd owns the root: every fingerprint command goes through
// the daemon and prints what it prints when it runs the stack itself.
#include <chrono>
#include <memory>
#include <thread>

#include "zvfp_root_lock.h"
#include "zvfpd_test_fixture.h"

namespace zvfpd_test {
namespace {

constexpr uid_t kNobody = 65534;

class ZvfpThroughDaemon : public ZvfpdBus {
protected:
    run_result zvfp(const fs::path& root, std::vector<std::string> args, uid_t uid = 0) {
        args.insert(args.begin(), ZVFP_PATH);
        return run(args, uid, {"ZV_SYSTEM_ROOT=" + root.string(), "ZVFPD_BUS_ADDRESS=" + address_});
    }
};

TEST_F(ZvfpThroughDaemon, SameOutputAsTheDirectCommands) {
    const fs::path direct = dir_ / "direct";
    fs::create_directories(direct);
    start_daemon();
    const std::vector<std::vector<std::string>> steps = {
        {"enroll", "--user", "alice", "--finger", "right-index-finger", "--quality", "good,too-short"},
        {"enroll", "--user", "alice", "--finger", "right-index-finger"},
        {"verify", "--user", "alice", "--touch", "mallory-1"},
        {"identify", "--touch", "alice-2"},
        {"list"},
        {"delete", "--user", "alice", "--all"},
        {"delete", "--user", "alice", "--finger", "right-thumb"},
        {"list", "--user", "alice"},
    };
    for (const std::vector<std::string>& step : steps) {
        const run_result want = zvfp(direct, step);
        const run_result got = zvfp(root_, step);
        EXPECT_EQ(got.code, want.code) << step[0] << ": " << got.err;
        EXPECT_EQ(got.out, want.out) << step[0];
    }
}

TEST_F(ZvfpThroughDaemon, ReaderCommandsAndOtherUsersAreRefusedByName) {
    start_daemon();
    run_result r = zvfp(root_, {"status"});
    EXPECT_EQ(r.code, 4);
    EXPECT_TRUE(has(r.err, "zvfpd owns the reader")) << r.err;
    // Another user may not enroll for alice, nor place a virtual finger.
    if (zvfp(root_, {"--version"}, 65534).code != 0) GTEST_SKIP() << "nobody cannot run the built zvfp here";
    r = zvfp(root_, {"enroll", "--user", "alice", "--finger", "right-thumb"}, 65534);
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(has(r.err, ZVFPD_E_PERMISSION_DENIED)) << r.err;
    r = zvfp(root_, {"touch", "alice-1"}, 65534);
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(has(r.err, "only root may touch")) << r.err;
    EXPECT_EQ(zvfp(root_, {"touch", "alice-1"}).code, 0);
    ASSERT_EQ(stop_daemon(), 0);
    r = zvfp(root_, {"touch", "alice-1"});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(has(r.err, "no zvfpd serves")) << r.err;
}

// Any client may send a signal straight to zvfp's connection: a forged
// "verify-match" must not make zvfp say "match".
TEST_F(ZvfpThroughDaemon, ForgedStatusSentStraightToZvfpIsIgnored) {
    start_daemon();
    if (zvfp(root_, {"--version"}, kNobody).code != 0) GTEST_SKIP() << "nobody cannot run the built zvfp here";
    {
        bus_client root(address_);
        ASSERT_EQ(root.call("Claim", "nobody"), "");
        ASSERT_EQ(enroll(root, "right-index-finger", "nobody-2").back(), "EnrollStatus enroll-completed done");
    }
    // nobody may not place a virtual finger: its verify waits for one.
    started verify = start({ZVFP_PATH, "verify", "--user", "nobody"}, kNobody,
                           {"ZV_SYSTEM_ROOT=" + root_.string(), "ZVFPD_BUS_ADDRESS=" + address_});
    for (int i = 0; i < 2000 && running(verify) && !has(slurp(verify.out), "place your finger"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(has(slurp(verify.out), "place your finger")) << slurp(verify.err);
    bus_client forger(address_);
    EXPECT_GE(forger.emit_to_everyone("VerifyStatus", "verify-match", true), 2);
    ASSERT_EQ(touch("mallory-1").code, 0);
    const run_result r = finish(verify);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "no match")) << r.out;
}

// The daemon dies while zvfp waits for a touch: zvfp says so and ends
// instead of waiting for a status that cannot come.
TEST_F(ZvfpThroughDaemon, TheDaemonGoneEndsAWaitingCommand) {
    start_daemon();
    if (zvfp(root_, {"--version"}, kNobody).code != 0) GTEST_SKIP() << "nobody cannot run the built zvfp here";
    started enroll = start({ZVFP_PATH, "enroll", "--user", "nobody", "--finger", "right-thumb"}, kNobody,
                           {"ZV_SYSTEM_ROOT=" + root_.string(), "ZVFPD_BUS_ADDRESS=" + address_});
    for (int i = 0; i < 2000 && running(enroll) && !has(slurp(enroll.out), "place your finger"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(has(slurp(enroll.out), "place your finger")) << slurp(enroll.err);
    kill(daemon_pid_, SIGKILL);
    waitpid(daemon_pid_, nullptr, 0);
    daemon_pid_ = -1;
    for (int i = 0; i < 2000 && running(enroll); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool hung = running(enroll);
    if (hung) kill(enroll.pid, SIGKILL);
    const run_result r = finish(enroll);
    EXPECT_FALSE(hung);
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "went away")) << r.err;
}

// A command waiting for the root's lock while zvfpd takes it (the daemon
// starts as the command before it ends) goes through the daemon instead of
// waiting for a lock the daemon keeps for its whole life. The waiter is
// stopped while the lock changes hands, so the daemon, not the waiter, takes
// it whatever the timing.
TEST_F(ZvfpThroughDaemon, ACommandWaitingWhenTheDaemonTakesTheRootGoesThroughIt) {
    const fs::path direct = dir_ / "direct";
    fs::create_directories(direct);
    const std::vector<std::string> args = {"enroll", "--user", "alice", "--finger", "right-thumb"};
    const run_result want = zvfp(direct, args);
    ASSERT_EQ(want.code, 0) << want.err;

    auto other_command = std::make_unique<zvfp_root_lock>();
    std::string why;
    ASSERT_EQ(other_command->acquire(root_.string(), false, nullptr, nullptr, &why), zvfp_lock_result::acquired) << why;
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), ZVFP_PATH);
    started waiter = start(argv, 0, {"ZV_SYSTEM_ROOT=" + root_.string(), "ZVFPD_BUS_ADDRESS=" + address_});
    // Ends the waiter (by its pid) if an assertion leaves before it ended.
    struct end_waiter {
        started& s;
        ~end_waiter() {
            if (!running(s)) return;
            kill(s.pid, SIGKILL);
            waitpid(s.pid, nullptr, 0);
        }
    } guard{waiter};
    for (int i = 0; i < 2000 && running(waiter) && !has(slurp(waiter.err), "waiting for another"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(has(slurp(waiter.err), "waiting for another")) << slurp(waiter.err);
    // Stopped, not only signalled: a waiter still inside its wait could
    // take the lock the moment it is released.
    ASSERT_EQ(kill(waiter.pid, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(waiter.pid, &status, WUNTRACED), waiter.pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    other_command.reset();
    start_daemon();
    ASSERT_EQ(kill(waiter.pid, SIGCONT), 0);

    // Bounded: a waiter that never notices the daemon would wait forever.
    for (int i = 0; i < 3000 && running(waiter); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(running(waiter)) << "the waiting zvfp never went through zvfpd";
    const run_result got = finish(waiter);
    EXPECT_EQ(got.code, want.code) << got.err;
    EXPECT_EQ(got.out, want.out);
    const size_t said = got.err.find("waiting for another");
    EXPECT_EQ(got.err.find("waiting for another", said + 1), std::string::npos) << got.err;
    EXPECT_TRUE(has(zvfp(root_, {"list", "--user", "alice"}).out, "right-thumb"));
}

}  // namespace
}  // namespace zvfpd_test
