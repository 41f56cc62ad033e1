// What a person sees: fingers by name, the caller as the default user, a
// refusal before the first touch, "no" answers in words with exit 1,
// failures on stderr naming the cause, the file and the next step, reads
// that write nothing, and a log that is off until turned on.
#include <pwd.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <tuple>

#include "zvfp_cli_fixture.h"

namespace {

using namespace zvfp_cli;

std::string caller() {
    const passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

struct step {
    std::vector<std::string> args;
    int code;
    std::string out_has;  // "" when stdout must be empty
    std::string err_has;  // "" when stderr must be empty
    const char* out_lacks = nullptr;
};

class ZvfpPerson : public ZvfpCli {
protected:
    // Runs the steps in order on the fixture's root; each failure names its line.
    void steps(const std::vector<step>& steps) {
        for (const step& s : steps) {
            std::string line = "zvfp";
            for (const auto& a : s.args) line += " " + (a.size() > 40 ? a.substr(0, 10) + "..." : a);
            std::vector<std::string> args = s.args;
            args.insert(args.end(), adapter_.begin(), adapter_.end());
            const run_result r = zvfp(args);
            EXPECT_EQ(r.code, s.code) << line << "\n" << r.out << r.err;
            if (s.out_has.empty())
                EXPECT_EQ(r.out, "") << line;
            else
                EXPECT_TRUE(has(r.out, s.out_has)) << line << "\n" << r.out;
            if (s.err_has.empty())
                EXPECT_EQ(r.err, "") << line;
            else
                EXPECT_TRUE(has(r.err, s.err_has)) << line << "\n" << r.err;
            if (s.out_lacks) {
                EXPECT_FALSE(has(r.out, s.out_lacks)) << line << "\n" << r.out;
            }
        }
    }
    std::string db() const { return root() + "/C/zerinova/WinBioDatabase/zvfp-unit.dat"; }

    std::vector<std::string> adapter_;  // appended to every command of steps()
};

// The same steps through each adapter library (zvfp --adapter).
class ZvfpPersonOnEach : public ZvfpPerson, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        ZvfpPerson::SetUp();
        adapter_ = {"--adapter", GetParam()};
    }
};

// Each command brings the whole stack up anew over the root (a restart), so
// every step after the first finds what the ones before left.
TEST_P(ZvfpPersonOnEach, FingersByNameTheCallerByDefaultAndNoInWords) {
    const std::string me = caller();
    ASSERT_FALSE(me.empty());
    steps({
        {{"enroll", "--finger", "left-thumb", "--quality", "good,too-short"}, 0, "enrolled " + me + " left-thumb", ""},
        {{"enroll", "--finger", "right-index-finger"}, 0, "enrolled " + me + " right-index-finger", ""},
        {{"list"}, 0, me + " right-index-finger\n", ""},
        {{"identify", "--touch", me + "-6"}, 0, me + " left-thumb\n", ""},
        // Across a sleep: the driver's recovery lines, then the same answer.
        {{"identify", "--touch", me + "-6", "--sleep"}, 0, "after successful recovery.\n" + me + " left-thumb\n", ""},
        {{"identify", "--touch", me + "-2"}, 0, me + " right-index-finger\n", ""},
        {{"verify", "--finger", "6"}, 0, "match", ""},
        {{"verify", "--finger", "2"}, 0, "match", ""},
        {{"verify", "--finger", "2", "--touch", me + "-6"}, 1, "no match", ""},
        {{"verify", "--touch", "stranger-1"}, 1, "no match", ""},
        {{"delete", "--finger", "2"}, 0, "deleted " + me + " right-index-finger", ""},
        {{"identify", "--touch", me + "-2"}, 1, "no match", ""},
        {{"verify", "--finger", "6"}, 0, "match", ""},
        // Already enrolled: refused before the first touch, by name or number.
        {{"enroll", "--finger", "6"}, 1, "already enrolled: " + me + " left-thumb", "", "touch"},
        {{"enroll", "--user", me, "--finger", "Left-Thumb"}, 1, "already enrolled", "", "touch"},
        {{"delete", "--finger", "right-index-finger"}, 1, me + " right-index-finger is not enrolled", ""},
        {{"delete", "--user", "nobody-here", "--all"}, 1, "nobody-here has no enrolled fingers", ""},
        // The reader keeps names up to 255 bytes: that long one is a stranger.
        {{"identify", "--touch", std::string(255, 'x')}, 1, "no match", ""},
        {{"delete", "--finger", "left-thumb"}, 0, "deleted " + me + " left-thumb", ""},
        {{"identify", "--touch", me + "-6"}, 1, "no match", ""},
        {{"list"}, 0, "no enrollments", ""},
    });
}
INSTANTIATE_TEST_SUITE_P(Adapters, ZvfpPersonOnEach, ::testing::Values("moc", "ess"));

// One root, one reader, two libraries with their own databases: a command
// through the library whose database has no records would have the driver
// clear the reader, wiping the other library's enrollments. It is refused
// until the reader is free.
TEST_F(ZvfpPerson, SwitchingLibrariesNeverWipesTheOtherLibrarysEnrollments) {
    const std::string held = "enrolled through the standard adapter library";
    steps({
        {{"enroll", "--user", "ann", "--finger", "1"}, 0, "enrolled ann", ""},
        {{"identify", "--touch", "ann-1", "--adapter", "ess"}, 3, "", held},
        {{"enroll", "--user", "bob", "--finger", "1", "--adapter", "ess"}, 3, "", held},
        {{"doctor", "--fix", "--adapter", "ess"}, 3, "", held},
        {{"identify", "--touch", "ann-1"}, 0, "ann right-thumb\n", ""},
        {{"delete", "--user", "ann", "--all"}, 0, "deleted ann", ""},
        {{"enroll", "--user", "bob", "--finger", "1", "--adapter", "ess"}, 0, "enrolled bob", ""},
        {{"list"}, 3, "", "enrolled through the enhanced adapter library"},
        {{"identify", "--touch", "bob-1", "--adapter", "ess"}, 0, "bob right-thumb\n", ""},
    });
}

// Every regular file under the root with its inode, size and modification
// time, and every folder; the database is the storage adapter's and has its
// own tests.
using tree = std::map<std::string, std::tuple<ino_t, off_t, long, long>>;
tree snapshot(const std::string& root) {
    tree t;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string p = e.path().string();
        if (has(p, "WinBioDatabase")) continue;
        struct stat st {};
        lstat(p.c_str(), &st);
        t[p] = S_ISDIR(st.st_mode) ? std::make_tuple(st.st_ino, off_t{0}, 0L, 0L)
                                   : std::make_tuple(st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
    return t;
}

TEST_F(ZvfpPerson, ReadCommandsWriteNothingAndTheLogIsOffUntilTurnedOn) {
    ASSERT_EQ(zvfp({"enroll", "--user", "alice", "--finger", "1"}).code, 0);
    const tree before = snapshot(root());
    for (const std::vector<std::string>& read : {std::vector<std::string>{"list"},
                                                 {"identify", "--touch", "alice-1"},
                                                 {"identify", "--touch", "stranger"},
                                                 {"verify", "--user", "alice"},
                                                 {"status"},
                                                 {"doctor"},
                                                 {"log"}}) {
        const run_result r = zvfp(read);
        EXPECT_LE(r.code, 1) << read[0] << r.err;
        EXPECT_EQ(snapshot(root()), before) << "'zvfp " << read[0] << "' wrote in the system root";
    }
    const fs::path logs = root() + "/C/zerinova/Logs";
    EXPECT_FALSE(fs::exists(logs)) << "a log was written while it was off";

    // Turned on, the commands log; an old day folder goes, today's and
    // anything that is not a day folder stay.
    char today[16];
    const std::time_t now = std::time(nullptr);
    std::strftime(today, sizeof today, "%Y%m%d", std::localtime(&now));
    fs::create_directories(logs / "20000101");
    std::ofstream(logs / "20000101" / "FpDriverLog_part1.htm") << "old";
    fs::create_directories(logs / "notes");
    EXPECT_EQ(zvfp({"log", "on"}).out.substr(0, 8), "log: on,");
    EXPECT_EQ(zvfp({"list"}).code, 0);
    EXPECT_FALSE(fs::exists(logs / "20000101"));
    EXPECT_TRUE(fs::exists(logs / "notes"));
    EXPECT_TRUE(fs::exists(logs / today / "FpDriverLog_part1.htm"));
    EXPECT_TRUE(fs::exists(logs / today / "FpAdapterLog_part1.htm"));
    EXPECT_EQ(zvfp({"log", "off"}).out, "log: off (turn it on with 'zvfp log on')\n");
    const auto size = fs::file_size(logs / today / "FpDriverLog_part1.htm");
    EXPECT_EQ(zvfp({"list"}).code, 0);
    EXPECT_EQ(fs::file_size(logs / today / "FpDriverLog_part1.htm"), size);
}

TEST_F(ZvfpPerson, FailuresNameTheCauseTheFileAndTheNextStep) {
    // The reader full: refused when the enrollment starts, with the count.
    for (int finger = 1; finger <= 10; ++finger)
        ASSERT_EQ(zvfp({"enroll", "--user", "u", "--finger", std::to_string(finger)}).code, 0) << finger;
    steps({{{"enroll", "--user", "v", "--finger", "1"},
            3,
            "",
            "the reader is full: 10 of 10 templates used; delete one"}});

    // A damaged (or foreign) database, and a missing sealing key, which is
    // not damage: both name the file and what to do; stdout stays empty.
    const std::string saved = slurp(db());
    std::ofstream(db(), std::ios::binary | std::ios::trunc) << std::string(600, 'Z');
    steps({{{"list"}, 3, "", "the template database " + db() + " is damaged or was not written by this system root"},
           {{"identify", "--touch", "u-1"}, 3, "", "Move it aside"}});
    std::ofstream(db(), std::ios::binary | std::ios::trunc) << saved;
    const std::string key = root() + "/protect/account-uid" + std::to_string(geteuid()) + ".key";
    ASSERT_TRUE(fs::exists(key));
    fs::rename(key, key + ".away");
    const run_result no_key = zvfp({"list"});
    EXPECT_EQ(no_key.code, 3);
    EXPECT_TRUE(has(no_key.err, "the sealing key " + key + " is missing")) << no_key.err;
    EXPECT_TRUE(has(no_key.err, "Restore the key")) << no_key.err;
    EXPECT_FALSE(has(no_key.err, "damaged")) << no_key.err;
    EXPECT_EQ(no_key.out, "");
    fs::rename(key + ".away", key);
    steps({{{"list", "--user", "u"}, 0, "u left-little-finger", ""}});

    // A pending-change mark that cannot be read (here a folder in its place)
    // stops a delete, but says nothing about the records: the database is
    // not called damaged, and moving it aside is not advised.
    const std::string mark = db() + ".pending";
    fs::create_directory(mark);
    const run_result blocked = zvfp({"delete", "--user", "u", "--finger", "1"});
    EXPECT_EQ(blocked.code, 3);
    EXPECT_TRUE(has(blocked.err, mark)) << blocked.err;
    EXPECT_FALSE(has(blocked.err, "damaged")) << blocked.err;
    EXPECT_FALSE(has(blocked.err, "Move it aside")) << blocked.err;
    fs::remove(mark);
    steps({{{"list", "--user", "u"}, 0, "u right-thumb", ""}});
}

// A full disk: the command that would change state says so, with the path,
// before the first touch. Needs a small file system of its own (tmpfs).
TEST_F(ZvfpPerson, FullDiskIsNamedBeforeTheFirstTouch) {
    const fs::path small = dir_ / "small";
    fs::create_directories(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    struct unmount {
        std::string at;
        ~unmount() { umount2(at.c_str(), MNT_DETACH); }
    } guard{small.string()};
    const std::string root_env = "ZV_SYSTEM_ROOT=" + (small / "root").string();
    ASSERT_EQ(run({"enroll", "--user", "a", "--finger", "1"}, {root_env}).code, 0);
    {
        std::ofstream fill(small / "fill", std::ios::binary);
        const std::string block(4096, '\0');
        while (fill.write(block.data(), block.size())) {
        }
    }
    const run_result full = run({"enroll", "--user", "b", "--finger", "2"}, {root_env});
    EXPECT_EQ(full.code, 3);
    EXPECT_TRUE(has(full.err, "No space left on device")) << full.err;
    EXPECT_TRUE(has(full.err, (small / "root").string())) << full.err;
    EXPECT_FALSE(has(full.out, "touch")) << full.out;
    // Reading still works on the full disk.
    const run_result list = run({"list"}, {root_env});
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_EQ(list.out, "a right-thumb\n");
}

}  // namespace
