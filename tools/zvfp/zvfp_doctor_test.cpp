// zvfp doctor forecasts exactly what the next command's start-up does, that
// command reports each repair on stderr, and doctor --fix (or the steps it
// names) frees every slot a mismatch holds. Each case damages one side the
// way a user meets it: the database deleted, a byte of the reader's flash
// flipped, an old copy of the database or of the flash put back.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ran {
    int code = -1;
    std::string out, err;
};

class ZvfpDoctor : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zvfp-doctor-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    ran zvfp(std::vector<std::string> args) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("ZV_SYSTEM_ROOT=", 0) != 0) env.emplace_back(*e);
        env.push_back("ZV_SYSTEM_ROOT=" + (dir_ / "root").string());
        std::vector<char*> envp, argv{const_cast<char*>(ZVFP_PATH)};
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        ran r;
        if (posix_spawn(&pid, ZVFP_PATH, &fa, nullptr, argv.data(), envp.data()) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        posix_spawn_file_actions_destroy(&fa);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }
    static std::string slurp(const fs::path& p) {
        std::ifstream f(p);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    void enroll(const std::string& user, int finger) {
        const ran r = zvfp({"enroll", "--user", user, "--finger", std::to_string(finger)});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
    }
    fs::path database() const { return dir_ / "root/C/zerinova/WinBioDatabase/zvfp-unit.dat"; }
    fs::path flash() const { return dir_ / "root/C/zerinova/vreader/flash.bin"; }

    // The forecast's steps ("  - ..." under "start-up will:").
    static std::vector<std::string> will(const std::string& doctor_out) {
        std::vector<std::string> out;
        std::istringstream in(doctor_out);
        bool inside = false;
        for (std::string line; std::getline(in, line);) {
            if (line == "start-up will:")
                inside = true;
            else if (inside && line.rfind("  - ", 0) == 0)
                out.push_back(line.substr(4));
            else
                inside = false;
        }
        return out;
    }
    static std::vector<std::string> repaired(const std::string& err) {
        std::vector<std::string> out;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("repaired: ", 0) == 0) out.push_back(line.substr(10));
        return out;
    }

    fs::path dir_;
};

// The forecast names what the next command then reports as repaired, one to
// one, and afterwards doctor finds nothing left to do.
TEST_F(ZvfpDoctor, TheForecastIsWhatTheNextCommandRepairsAndReports) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& database, const fs::path& flash)> damage;
        std::vector<std::string> forecast, reported;
    } cases[] = {
        {"the database deleted",
         [](const fs::path& db, const fs::path&) { fs::remove(db); },
         {"create an empty host database (the file is missing)",
          "clear the reader's 2 template(s): the host has no records"},
         {"the host database was missing: created an empty one",
          "cleared the reader's 2 template(s): the host has no records"}},
        {"a byte of the reader's flash flipped",
         [](const fs::path&, const fs::path& flash) {
             std::fstream f(flash, std::ios::in | std::ios::out | std::ios::binary);
             f.seekg(40);
             const char c = static_cast<char>(f.get() ^ 1);
             f.seekp(40);
             f.put(c);
         },
         {"delete all 2 host record(s): the reader holds no templates"},
         {"deleted all 2 host record(s): the reader holds no templates for them"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_ / "root");
        ASSERT_NO_FATAL_FAILURE(enroll("ann", 1));
        ASSERT_NO_FATAL_FAILURE(enroll("bob", 2));
        EXPECT_EQ(zvfp({"doctor"}).code, 0);
        c.damage(database(), flash());
        const ran d = zvfp({"doctor"});
        EXPECT_EQ(d.code, 1) << d.out;
        EXPECT_EQ(will(d.out), c.forecast) << d.out;
        const ran l = zvfp({"list"});
        EXPECT_EQ(l.code, 0);
        EXPECT_EQ(repaired(l.err), c.reported) << l.err;
        const ran after = zvfp({"doctor"});
        EXPECT_EQ(after.code, 0) << after.out;
        EXPECT_NE(after.out.find("start-up will change nothing"), std::string::npos) << after.out;
        EXPECT_EQ(repaired(zvfp({"list"}).err), std::vector<std::string>{}) << "a repair happens once";
    }
}

// Templates no record names hold reader slots, and records name templates
// that are gone: start-up cannot tell which from a count, so doctor --fix
// says so and what to do, and those steps free every slot.
TEST_F(ZvfpDoctor, MismatchesACountCannotPlaceAreNamedWithTheStepsThatClearThem) {
    ASSERT_NO_FATAL_FAILURE(enroll("ann", 1));
    const fs::path one_record = dir_ / "one.dat", one_template = dir_ / "one.bin";
    fs::copy_file(database(), one_record);
    fs::copy_file(flash(), one_template);
    ASSERT_NO_FATAL_FAILURE(enroll("bob", 2));

    // An old database: the reader holds bob's template, no record names it.
    fs::copy_file(one_record, database(), fs::copy_options::overwrite_existing);
    ran d = zvfp({"doctor", "--fix"});
    EXPECT_EQ(d.code, 1) << d.out;
    EXPECT_NE(d.out.find("cannot fix: the reader holds 2 template(s) but the host names 1"), std::string::npos)
        << d.out;
    EXPECT_NE(zvfp({"enroll", "--user", "bob", "--finger", "2"}).code, 0) << "the finger's slot is lost";
    EXPECT_EQ(zvfp({"delete", "--user", "ann", "--all"}).code, 0);
    const ran l = zvfp({"list"});
    EXPECT_EQ(repaired(l.err),
              (std::vector<std::string>{"cleared the reader's 1 template(s): the host has no records"}))
        << l.err;
    ASSERT_NO_FATAL_FAILURE(enroll("bob", 2));
    EXPECT_EQ(zvfp({"doctor"}).code, 0);

    // An old flash: bob's record names a template the reader no longer has.
    ASSERT_NO_FATAL_FAILURE(enroll("ann", 1));
    fs::copy_file(one_template, flash(), fs::copy_options::overwrite_existing);
    d = zvfp({"doctor", "--fix"});
    EXPECT_EQ(d.code, 1) << d.out;
    EXPECT_NE(d.out.find("cannot fix: 2 host record(s) but the reader holds 1 template(s)"), std::string::npos)
        << d.out;
}

}  // namespace
