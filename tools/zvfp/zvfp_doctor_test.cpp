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

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "zv_pending_mark_file.h"
#include "zvp_files.h"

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

    // A change to the record at `index` (file order) left pending, as a crash
    // between the reader and the file leaves it.
    void leave_pending(uint8_t kind, const fs::path& db_file, size_t index) {
        std::ifstream f(db_file, std::ios::binary);
        std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t at = 1104;
        for (size_t i = 0; i < index; ++i) at += b[at + 8] | b[at + 9] << 8;  // RecordSize, small records
        ASSERT_GE(b.size(), at + 184);
        zv_pending_change c{};
        c.kind = kind;
        std::memcpy(&c.identity, &b[at + 16], sizeof c.identity);
        c.subfactor = b[at + 92];
        std::memcpy(c.template_id, &b[at + 152], 32);
        zvp_set_system_root((dir_ / "root").string());
        ASSERT_EQ(zv_pending_mark_write(kDatabase, {c}), 0);
        zvp_set_system_root("");
    }
    static constexpr const char* kDatabase = "C:\\zerinova\\WinBioDatabase\\zvfp-unit.dat";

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

// A delete and an enrollment cut by a crash: doctor names them, the next
// command finishes them and says so, and the freed finger enrolls again.
TEST_F(ZvfpDoctor, PendingChangesAreForecastAndReportedWhenSettled) {
    const fs::path ann_only = dir_ / "ann.dat", both = dir_ / "both.dat";
    auto ann_then_bob = [&] {
        fs::remove_all(dir_ / "root");
        ASSERT_NO_FATAL_FAILURE(enroll("ann", 1));
        fs::copy_file(database(), ann_only, fs::copy_options::overwrite_existing);
        ASSERT_NO_FATAL_FAILURE(enroll("bob", 2));
        fs::copy_file(database(), both, fs::copy_options::overwrite_existing);
    };
    ASSERT_NO_FATAL_FAILURE(ann_then_bob());

    // The delete of ann right-thumb had reached the reader, not the file.
    ASSERT_NO_FATAL_FAILURE(leave_pending(ZV_PENDING_DELETE, both, 0));
    ran d = zvfp({"doctor"});
    EXPECT_NE(d.out.find("delete of ann right-thumb (its host record is there)"), std::string::npos) << d.out;
    EXPECT_EQ(will(d.out),
              std::vector<std::string>{
                  "finish the interrupted delete of ann right-thumb: remove its template and its host record"});
    ran l = zvfp({"list"});
    EXPECT_EQ(l.out, "bob right-index-finger\n");
    EXPECT_EQ(repaired(l.err),
              std::vector<std::string>{
                  "finished the interrupted delete of ann right-thumb (template and host record removed)"})
        << l.err;

    // bob's enrollment had been committed on the reader, its record never written.
    ASSERT_NO_FATAL_FAILURE(ann_then_bob());
    fs::copy_file(ann_only, database(), fs::copy_options::overwrite_existing);
    ASSERT_NO_FATAL_FAILURE(leave_pending(ZV_PENDING_COMMIT, both, 1));
    d = zvfp({"doctor"});
    EXPECT_EQ(will(d.out), std::vector<std::string>{"remove the reader's template of the interrupted enrollment of bob "
                                                    "right-index-finger (it was never stored; enroll it again)"})
        << d.out;
    l = zvfp({"list"});
    EXPECT_EQ(repaired(l.err), std::vector<std::string>{"removed the reader's template of the interrupted enrollment "
                                                        "of bob right-index-finger; enroll it again"})
        << l.err;
    ASSERT_NO_FATAL_FAILURE(enroll("bob", 2));
    EXPECT_EQ(zvfp({"doctor"}).code, 0);
}

}  // namespace
