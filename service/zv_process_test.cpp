// The process layer's guards on ending a process by name: the image it was
// listed with, the scope, zombies, a deleted executable, and the scope a
// mistyped ZVP_PROCESS_SCOPE gives. Only children of this test are ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "zv_child_image_testing.h"
#include "zvp_process.h"
#include "zvp_status.h"
#include "zvp_testing.h"

namespace {

bool listed(uint32_t pid, const std::string& image) {
    for (const zvp_process_entry& p : zvp_process_snapshot())
        if (p.pid == pid) return p.image == image;
    return false;
}

}  // namespace

// A process is opened for termination only while it runs the image it was
// listed with and descends from the scope; a zombie is not listed nor
// opened; a process whose executable was deleted is still listed (and ended)
// under its name.
TEST(ProcessGuards, OnlyTheListedImageInScopeIsEnded) {
    zvp_test_environment env;  // scope: this test's descendants
    zv_child_image child(env.root(), "ZvListedImage");
    zv_child_image zombie(env.root(), "ZvZombieImage");
    zv_child_image deleted(env.root(), "ZvDeletedImage");
    for (const zv_child_image* c : {&child, &zombie, &deleted}) ASSERT_GT(c->pid(), 0);
    const auto pid = [](const zv_child_image& c) { return static_cast<uint32_t>(c.pid()); };

    int32_t error = 0;
    // Listed as one image, now another program holds the pid.
    EXPECT_EQ(zvp_process_open(pid(child), "BioEnrollmentHost.exe", &error), nullptr);
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(child.ended_by(false), -1);
    // Its own image, readable, but not a descendant of the scope.
    std::error_code ec;
    const std::string own = std::filesystem::read_symlink("/proc/self/exe", ec).filename();
    EXPECT_EQ(zvp_process_open(static_cast<uint32_t>(getpid()), own, &error), nullptr);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);

    ASSERT_EQ(kill(zombie.pid(), SIGKILL), 0);  // not reaped: a zombie
    for (int i = 0; i < 2000 && listed(pid(zombie), "ZvZombieImage"); ++i) usleep(1000);
    EXPECT_FALSE(listed(pid(zombie), "ZvZombieImage"));
    EXPECT_EQ(zvp_process_open(pid(zombie), "ZvZombieImage"), nullptr);

    std::filesystem::remove(env.root() + "/ZvDeletedImage");
    EXPECT_TRUE(listed(pid(deleted), "ZvDeletedImage"));
    for (zv_child_image* c : {&child, &deleted}) {
        zvp_process* p = zvp_process_open(pid(*c), pid(*c) == pid(child) ? "ZvListedImage" : "ZvDeletedImage");
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(zvp_process_terminate(p, 7));
        EXPECT_EQ(c->ended_by(true), SIGKILL);
        // Reaped: the handle still names the ended process, never the pid's next owner.
        EXPECT_FALSE(zvp_process_terminate(p, 7));
        zvp_process_close(p);
    }
    EXPECT_EQ(zombie.ended_by(true), SIGKILL);
}

// A scope given in the environment: plain digits name a pid, nothing is
// every process, and anything malformed matches nothing rather than widening
// (a negative number would wrap round to any pid, 1 among them).
TEST(ProcessGuards, MalformedScopeMatchesNothing) {
    struct scope_case {
        const char* text;
        uint32_t scope;
    } const cases[] = {
        {nullptr, 0u},
        {"", 0u},
        {"4242", 4242u},
        {"0", UINT32_MAX},
        {"-1", UINT32_MAX},
        {"+4242", UINT32_MAX},
        {" 4242", UINT32_MAX},
        {"4242x", UINT32_MAX},
        {"4294967296", UINT32_MAX},
        {"-18446744073709551615", UINT32_MAX},
    };
    for (const scope_case& c : cases)
        EXPECT_EQ(zvp_process_scope_from_text(c.text), c.scope) << (c.text ? c.text : "null");
}
