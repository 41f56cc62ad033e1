// zvfpd on a private bus, driven by tools no one here wrote (busctl for the
// touches, lists and properties; dbus-send where an error's name is the
// answer) and by a client connection for the steps bound to a claim.
#include "zvfpd_test_fixture.h"
#include "zvp_testing.h"

namespace zvfpd_test {
namespace {

constexpr uid_t kNobody = 65534;

using ZvfpdScenario = ZvfpdBus;

TEST_F(ZvfpdScenario, ClaimEnrollVerifyListDeleteRelease) {
    start_daemon();
    const run_result devices = run({"busctl", "--address=" + address_, "call", ZVFPD_BUS_NAME, ZVFPD_MANAGER_PATH,
                                    ZVFPD_MANAGER_INTERFACE, "GetDefaultDevice"});
    EXPECT_EQ(devices.out, "o \"" ZVFPD_DEVICE_PATH "\"\n") << devices.err;
    const run_result stages = run({"busctl", "--address=" + address_, "get-property", ZVFPD_BUS_NAME, ZVFPD_DEVICE_PATH,
                                   ZVFPD_DEVICE_INTERFACE, "num_enroll_stages"});
    EXPECT_EQ(stages.out, "i 8\n");

    bus_client c(address_);
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.call("Claim", "alice"), "");  // root acts for alice
    // One touch too short: the enrollment asks again and goes on.
    ASSERT_EQ(c.call("EnrollStart", "right-index-finger"), "");
    ASSERT_EQ(touch("alice-2", "too-short").code, 0);
    EXPECT_EQ(c.next_status(), "EnrollStatus enroll-swipe-too-short");
    std::vector<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(touch("alice-2").code, 0);
        seen.push_back(c.next_status());
    }
    for (int i = 0; i < 7; ++i) EXPECT_EQ(seen[i], "EnrollStatus enroll-stage-passed") << i;
    EXPECT_EQ(seen[7], "EnrollStatus enroll-completed done");

    // The same finger again as another finger of alice's: a duplicate, and
    // nothing is enrolled.
    ASSERT_EQ(c.call("EnrollStart", "left-thumb"), "");
    ASSERT_EQ(touch("alice-2").code, 0);
    EXPECT_EQ(c.next_status(), "EnrollStatus enroll-duplicate done");

    // A stranger's finger, then alice's: the match is the last capture, so
    // no later capture waits out the driver's hold after a match.
    ASSERT_EQ(c.call("VerifyStart", ZVFPD_ANY_FINGER), "");
    ASSERT_EQ(touch("mallory-1").code, 0);
    EXPECT_EQ(c.next_status(), "VerifyStatus verify-no-match done");
    ASSERT_EQ(c.call("VerifyStart", "right-index-finger"), "");
    ASSERT_EQ(touch("alice-2").code, 0);
    EXPECT_EQ(c.next_status(), "VerifyStatus verify-match done");

    const run_result listed = busctl(ZVFPD_DEVICE_INTERFACE, "ListEnrolledFingers", {"s", "alice"});
    EXPECT_EQ(listed.out, "as 1 \"right-index-finger\"\n") << listed.err;

    EXPECT_EQ(c.call("DeleteEnrolledFinger", "right-index-finger"), "");
    const run_result after = dbus_send("ListEnrolledFingers", {"string:alice"});
    EXPECT_TRUE(has(after.err, ZVFPD_E_NO_ENROLLED_PRINTS)) << after.err;
    EXPECT_EQ(c.call("Release"), "");
    EXPECT_EQ(c.call("Release"), ZVFPD_E_CLAIM_DEVICE);
}

// The second client is refused while the first holds the device, and gets
// it once the first releases.
TEST_F(ZvfpdScenario, SecondClientIsBusyUntilTheFirstReleases) {
    start_daemon();
    bus_client first(address_), second(address_);
    ASSERT_EQ(first.call("Claim", ""), "");
    EXPECT_EQ(second.call("Claim", ""), ZVFPD_E_ALREADY_IN_USE);
    EXPECT_EQ(second.call("EnrollStart", "right-thumb"), ZVFPD_E_CLAIM_DEVICE);
    EXPECT_EQ(second.call("Release"), ZVFPD_E_CLAIM_DEVICE);
    ASSERT_EQ(first.call("Release"), "");
    EXPECT_EQ(second.call("Claim", ""), "");
}

// Another uid's client cannot claim for, list, enroll, delete or touch
// someone else's fingers; each refusal is named and nothing changes.
TEST_F(ZvfpdScenario, AnotherUserCannotActForSomeoneElse) {
    start_daemon();
    {
        bus_client root(address_);
        ASSERT_EQ(root.call("Claim", "alice"), "");
        const std::vector<std::string> seen = enroll(root, "right-index-finger", "alice-2");
        ASSERT_FALSE(seen.empty());
        ASSERT_EQ(seen.back(), "EnrollStatus enroll-completed done");
        // Held by root for alice while nobody tries.
        struct refusal {
            const char* member;
            std::vector<std::string> args;
            const char* error;
        };
        const refusal cases[] = {
            {"Claim", {"string:alice"}, ZVFPD_E_PERMISSION_DENIED},
            {"ListEnrolledFingers", {"string:alice"}, ZVFPD_E_PERMISSION_DENIED},
            {"EnrollStart", {"string:right-thumb"}, ZVFPD_E_CLAIM_DEVICE},
            {"DeleteEnrolledFinger", {"string:right-index-finger"}, ZVFPD_E_CLAIM_DEVICE},
            {"DeleteEnrolledFingers", {}, ZVFPD_E_CLAIM_DEVICE},
            {"VerifyStart", {"string:any"}, ZVFPD_E_CLAIM_DEVICE},
            {"Release", {}, ZVFPD_E_CLAIM_DEVICE},
        };
        for (const refusal& r : cases) {
            const run_result got = dbus_send(r.member, r.args, kNobody);
            EXPECT_NE(got.code, 0) << r.member;
            EXPECT_TRUE(has(got.err, r.error)) << r.member << ": " << got.err;
        }
        const run_result touched =
            run({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=" ZVFPD_BUS_NAME, ZVFPD_DEVICE_PATH,
                 ZVFPD_VIRTUAL_INTERFACE ".Touch", "string:alice-2", "string:good"},
                kNobody);
        EXPECT_TRUE(has(touched.err, ZVFPD_E_PERMISSION_DENIED)) << touched.err;
        const run_result lifted = run({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=" ZVFPD_BUS_NAME,
                                       ZVFPD_DEVICE_PATH, ZVFPD_VIRTUAL_INTERFACE ".Lift"},
                                      kNobody);
        EXPECT_TRUE(has(lifted.err, ZVFPD_E_PERMISSION_DENIED)) << lifted.err;
        // The list of every enrollment shows nobody its own only.
        const run_result all = dbus_send("ListEnrollments", {}, kNobody);
        EXPECT_EQ(all.code, 0) << all.err;
        EXPECT_FALSE(has(all.out, "alice")) << all.out;
        ASSERT_EQ(root.call("Release"), "");
    }
    // Once free, nobody may claim for itself only; deleting its "all" does
    // not reach alice's finger.
    const pid_t child = zvp_fork_for_testing();
    if (child == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
        bus_client own(address_);
        if (own.call("Claim", "alice") != ZVFPD_E_PERMISSION_DENIED) _exit(11);
        if (own.call("Claim", "") != "") _exit(12);
        if (own.call("DeleteEnrolledFingers") != ZVFPD_E_NO_ENROLLED_PRINTS) _exit(13);
        if (own.call("VerifyStart", "any") != ZVFPD_E_NO_ENROLLED_PRINTS) _exit(14);
        if (own.call("IdentifyStart") != ZVFPD_E_PERMISSION_DENIED) _exit(15);
        _exit(0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child step " << WEXITSTATUS(status);
    const run_result listed = busctl(ZVFPD_DEVICE_INTERFACE, "ListEnrolledFingers", {"s", "alice"});
    EXPECT_EQ(listed.out, "as 1 \"right-index-finger\"\n") << listed.err;
}

// Calls out of order and names no account or finger can have are refused
// by name; the statuses reach the claimer and no one else on the bus.
TEST_F(ZvfpdScenario, WrongOrderOddNamesAndBystanders) {
    start_daemon();
    bus_client root(address_);
    for (const std::string& bad : {std::string("a\nb"), std::string(65, 'x'), std::string(" lead")})
        EXPECT_EQ(root.call("Claim", bad.c_str()), ZVFPD_E_NO_SUCH_USER) << bad;
    ASSERT_EQ(root.call("Claim", "alice"), "");
    EXPECT_EQ(root.call("EnrollStop"), ZVFPD_E_NO_ACTION);
    EXPECT_EQ(root.call("EnrollStart", std::string(300, 'f').c_str()), ZVFPD_E_INVALID_FINGERNAME);
    ASSERT_EQ(enroll(root, "right-index-finger", "alice-2").back(), "EnrollStatus enroll-completed done");

    bus_client bystander(address_);
    ASSERT_EQ(root.call("VerifyStart", ZVFPD_ANY_FINGER), "");
    // A second verification would outlive the first with nobody to hear it.
    EXPECT_EQ(root.call("VerifyStart", ZVFPD_ANY_FINGER), ZVFPD_E_ALREADY_IN_USE);
    EXPECT_EQ(root.call("EnrollStop"), ZVFPD_E_NO_ACTION);
    ASSERT_EQ(touch("alice-2").code, 0);
    EXPECT_EQ(root.next_status(5), "VerifyStatus verify-match done");
    // Its reply comes after anything the daemon sent the bystander before.
    EXPECT_EQ(bystander.call("Release"), ZVFPD_E_CLAIM_DEVICE);
    EXPECT_EQ(bystander.next_status(0), "");

    // Stopped or released while a capture waits, at once started again: the
    // next touch answers the new verification only.
    ASSERT_EQ(root.call("VerifyStart", ZVFPD_ANY_FINGER), "");
    ASSERT_EQ(root.call("VerifyStop"), "");
    ASSERT_EQ(root.call("VerifyStart", ZVFPD_ANY_FINGER), "");
    ASSERT_EQ(root.call("Release"), "");
    ASSERT_EQ(bystander.call("Claim", "alice"), "");
    ASSERT_EQ(bystander.call("VerifyStart", ZVFPD_ANY_FINGER), "");
    ASSERT_EQ(touch("alice-2").code, 0);
    EXPECT_EQ(bystander.next_status(5), "VerifyStatus verify-match done");
    EXPECT_EQ(root.next_status(0), "");
}

// Only the bus may say that the claimer left: a forged "gone" sent straight
// to the daemon does not free the device for another client.
TEST_F(ZvfpdScenario, ForgedClaimerGoneKeepsTheClaim) {
    start_daemon();
    bus_client holder(address_), forger(address_), other(address_);
    ASSERT_EQ(holder.call("Claim", ""), "");
    const std::string name = holder.unique_name();
    EXPECT_GE(forger.forge_owner_gone(name.c_str(), name), 3);
    EXPECT_EQ(other.call("Claim", ""), ZVFPD_E_ALREADY_IN_USE);
    EXPECT_EQ(holder.call("Release"), "");
}

// A client gone in the middle of an enrollment: the enrollment is
// discarded and the device is free for the next client. SIGTERM in the
// middle of one: the daemon ends cleanly and the restarted daemon has every
// finger enrolled before, and not the half-done one.
TEST_F(ZvfpdScenario, InterruptedEnrollmentsLeaveNothingHalfWritten) {
    start_daemon();
    {
        bus_client c(address_);
        ASSERT_EQ(c.call("Claim", "alice"), "");
        ASSERT_EQ(enroll(c, "right-index-finger", "alice-2").back(), "EnrollStatus enroll-completed done");
        ASSERT_EQ(c.call("EnrollStart", "right-middle-finger"), "");
        ASSERT_EQ(touch("alice-3").code, 0);
        ASSERT_EQ(c.next_status(), "EnrollStatus enroll-stage-passed");
        c.close();  // disconnects mid-enrollment
    }
    bus_client next(address_);
    ASSERT_EQ(next.call("Claim", "alice"), "");
    // The discarded enrollment left nothing: the same finger enrolls anew
    // with a full set of touches... up to the point where SIGTERM comes.
    ASSERT_EQ(next.call("EnrollStart", "right-middle-finger"), "");
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(touch("alice-3").code, 0);
        ASSERT_EQ(next.next_status(), "EnrollStatus enroll-stage-passed");
    }
    EXPECT_EQ(stop_daemon(), 0);
    next.close();

    start_daemon();
    run_result listed = busctl(ZVFPD_DEVICE_INTERFACE, "ListEnrolledFingers", {"s", "alice"});
    EXPECT_EQ(listed.out, "as 1 \"right-index-finger\"\n") << listed.err;

    // Killed outright mid-enrollment (no chance to discard): nothing was
    // committed, so nothing is half-written either.
    {
        bus_client c(address_);
        ASSERT_EQ(c.call("Claim", "alice"), "");
        ASSERT_EQ(c.call("EnrollStart", "left-thumb"), "");
        ASSERT_EQ(touch("alice-6").code, 0);
        ASSERT_EQ(c.next_status(), "EnrollStatus enroll-stage-passed");
        kill(daemon_pid_, SIGKILL);
        waitpid(daemon_pid_, nullptr, 0);
        daemon_pid_ = -1;
    }
    start_daemon();
    listed = busctl(ZVFPD_DEVICE_INTERFACE, "ListEnrolledFingers", {"s", "alice"});
    EXPECT_EQ(listed.out, "as 1 \"right-index-finger\"\n") << listed.err;
    bus_client after(address_);
    ASSERT_EQ(after.call("Claim", "alice"), "");
    EXPECT_EQ(enroll(after, "left-thumb", "alice-6").back(), "EnrollStatus enroll-completed done");
}

// One owner per root: a second daemon, or a daemon beside a direct zvfp
// command, is refused by the root's lock and changes nothing.
TEST_F(ZvfpdScenario, OneOwnerOfTheRootAtATime) {
    start_daemon();
    const run_result second = run({ZVFPD_PATH, "--address", address_, "--root", root_.string()});
    EXPECT_EQ(second.code, 1);
    EXPECT_TRUE(has(second.err, "is in use by process " + std::to_string(daemon_pid_))) << second.err;
    // The first still serves.
    EXPECT_EQ(touch("alice-1").code, 0);
}

}  // namespace
}  // namespace zvfpd_test
