// pam_zvfp.so in a PAM stack of the test's own (pam_wrapper), run by
// pamtester against zvfpd on a private bus.
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <thread>

#include "zvfpd_test_fixture.h"

namespace zvfpd_test {
namespace {

class PamZvfp : public ZvfpdBus {
protected:
    // pamtester authenticating `user` through a stack of this module alone,
    // once the daemon is free of the last login.
    started start_pamtester(const std::string& user, const std::string& args) {
        if (daemon_pid_ > 0) {
            EXPECT_TRUE(daemon_free());
        }
        const fs::path services = dir_ / "pam.d";
        fs::create_directories(services);
        std::ofstream(services / "zvfp-login")
            << "auth required " PAM_ZVFP_PATH " address=" << address_ << " " << args << "\n";
        return start({"pamtester", "-v", "zvfp-login", user, "authenticate"}, 0,
                     {"LD_PRELOAD=libpam_wrapper.so", "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + services.string()});
    }
    run_result pamtester(const std::string& user, const std::string& args) {
        return finish(start_pamtester(user, args));
    }
    // The daemon has seen the last login leave: the bus tells it on another
    // connection than the next step's, so a step right after a login may
    // reach it first (a touch taken by the leaving login's capture, a login
    // refused as busy). Its claim free again is the sign; a touch given from
    // then on waits for the next login's capture.
    bool daemon_free() {
        bus_client c(address_);
        for (int i = 0; i < 2500; ++i) {
            const std::string e = c.call("Claim", "");
            if (e.empty()) return c.call("Release").empty();
            if (e != ZVFPD_E_ALREADY_IN_USE) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // A touch for the next login.
    run_result touch_next(const std::string& finger) {
        EXPECT_TRUE(daemon_free());
        return touch(finger);
    }
    void enroll_alice() {
        bus_client c(address_);
        ASSERT_EQ(c.call("Claim", "alice"), "");
        ASSERT_EQ(enroll(c, "right-index-finger", "alice-2").back(), "EnrollStatus enroll-completed done");
    }
};

constexpr const char* kUnavailable = "Authentication service cannot retrieve authentication info";

TEST_F(PamZvfp, MatchNoMatchNothingEnrolledTimeOutAndNoDaemon) {
    start_daemon();
    enroll_alice();

    // Nothing enrolled: unavailable at once, so the stack goes on to the password.
    run_result r = pamtester("bob", "timeout=10");
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(has(r.err, kUnavailable)) << r.out << r.err;

    // A stranger's finger: an authentication error after max-tries.
    ASSERT_EQ(touch_next("mallory-1").code, 0);
    r = pamtester("alice", "max-tries=1 timeout=10");
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(has(r.err, "Authentication failure")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Place your finger on the reader")) << r.out;

    // The enrolled finger: success.
    ASSERT_EQ(touch_next("alice-2").code, 0);
    r = pamtester("alice", "max-tries=1 timeout=10");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Place your finger on the reader")) << r.out;
    EXPECT_TRUE(has(r.out, "successfully authenticated")) << r.out;

    // No touch: the module gives up at its time-out, unavailable.
    const auto t0 = std::chrono::steady_clock::now();
    r = pamtester("alice", "timeout=0.3");
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(has(r.err, kUnavailable)) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, "timed out")) << r.out << r.err;
    EXPECT_GE(waited, 0.3);
    // Far beyond its time-out, not the bus's 25-second call time-out nor an
    // endless wait for a touch.
    EXPECT_LT(waited, 10.0);

    // The daemon stopped: unavailable.
    ASSERT_EQ(stop_daemon(), 0);
    r = pamtester("alice", "timeout=10");
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(has(r.err, kUnavailable)) << r.out << r.err;
}

// Anyone on the bus may broadcast a signal: a "verify-match" that does not
// come from the daemon must not log anyone in.
TEST_F(PamZvfp, ForgedMatchFromAnotherClientIsIgnored) {
    start_daemon();
    enroll_alice();
    started login = start_pamtester("alice", "max-tries=1 timeout=1");
    // Another client says "match" over and over while the module waits.
    bus_client forger(address_);
    int forged = 0;
    while (running(login) && forged < 5000) {
        ASSERT_TRUE(forger.emit("VerifyStatus", "verify-match", true));
        ++forged;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const run_result r = finish(login);
    EXPECT_NE(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.err, kUnavailable)) << r.out << r.err;  // its time-out, not a match
}

// Careless arguments are ignored, the valid one given before them holds: no
// try at all, no time-out or one of 0 would fail or hang every login.
TEST_F(PamZvfp, BadArgumentsLeaveTheValidOnes) {
    start_daemon();
    enroll_alice();
    for (const char* bad : {"timeout=-1", "timeout=0"}) {
        started login = start_pamtester("alice", std::string("timeout=0.3 ") + bad);
        for (int i = 0; i < 2000 && running(login); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (running(login)) kill(login.pid, SIGKILL);
        const run_result r = finish(login);
        EXPECT_TRUE(has(r.out + r.err, "timed out")) << bad << ": " << r.out << r.err;
    }
    // Given once the last login has left: the capture it leaves behind,
    // being stopped, neither takes the touch nor cancels it.
    ASSERT_EQ(touch_next("mallory-1").code, 0);
    const run_result r = pamtester("alice", "max-tries=1 max-tries=0 bogus timeout=10");
    EXPECT_TRUE(has(r.err, "Authentication failure")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Place your finger on the reader")) << r.out;
}

// Only the bus may say the daemon left: a forged "gone" sent straight to
// the module does not end a login that the enrolled finger then passes.
TEST_F(PamZvfp, ForgedDaemonGoneIsIgnored) {
    start_daemon();
    enroll_alice();
    bus_client forger(address_);
    const std::string daemon = forger.owner_of(ZVFPD_BUS_NAME);
    ASSERT_FALSE(daemon.empty());
    started login = start_pamtester("alice", "max-tries=1 timeout=5");
    // "Gone" to every connection over and over while the module waits (it
    // reads it only once its watch is in place), the enrolled finger placed
    // after 50 rounds. pamtester's prompt is buffered until it ends, so it
    // cannot tell when the module waits.
    int rounds = 0;
    while (running(login) && rounds < 2500) {
        if (forger.forge_owner_gone(ZVFPD_BUS_NAME, daemon) >= 2 && ++rounds == 50) {
            ASSERT_EQ(touch("alice-2").code, 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(rounds, 50);
    const run_result r = finish(login);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
}

// The module runs inside su and sudo with the environment of the user who
// started them: a bus address from there would let that user answer in
// the daemon's place ("match"). Only the stack's own address= counts.
TEST_F(PamZvfp, TheCallersEnvironmentNeverPicksTheBus) {
    start_daemon();
    enroll_alice();
    ASSERT_EQ(touch("alice-2").code, 0);
    const fs::path services = dir_ / "pam.d";
    fs::create_directories(services);
    std::ofstream(services / "zvfp-env") << "auth required " PAM_ZVFP_PATH " timeout=2\n";
    const run_result r = run(
        {"pamtester", "-v", "zvfp-env", "alice", "authenticate"}, 0,
        {"LD_PRELOAD=libpam_wrapper.so", "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + services.string(),
         "ZVFPD_BUS_ADDRESS=" + address_, "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir_ / "no-system-bus").string()});
    EXPECT_NE(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.err, kUnavailable)) << r.out << r.err;
}

// A bus that takes the connection and never answers (a hung bus daemon):
// the module still gives up at its time-out, unavailable.
TEST_F(PamZvfp, AHungBusNeverHoldsTheLoginPastTheTimeOut) {
    const fs::path hung = dir_ / "hung";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, hung.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 8), 0);  // connections wait in the backlog, unanswered
    const auto t0 = std::chrono::steady_clock::now();
    const run_result r = pamtester("alice", "address=unix:path=" + hung.string() + " timeout=0.3");
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::close(listener);
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(has(r.err, kUnavailable)) << r.out << r.err;
    // The time ran out while connecting, and the user is told so.
    EXPECT_TRUE(has(r.out + r.err, "timed out")) << r.out << r.err;
    // Not the library's own limits for authenticating (90 s) and saying hello (25 s).
    EXPECT_LT(waited, 10.0);
}

}  // namespace
}  // namespace zvfpd_test
