/*
 * Drives the file layer through its public calls: path mapping under a test root, share-mode
 * checks between handles, dispositions and access checks, byte-range locks, replace, delete and
 * delete on close, directory creation and wildcard listing, the process-wide write faults, and
 * exclusion of a forked process. The Files fixture wraps open and whole-file put and get, so each
 * case states only the handles it compares. Several cases depend on order: handles are closed
 * before replace, delete or the next put, and the fault countdowns count writes from the moment
 * they are set.
 */
#include "zvp_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "zvp_status.h"
#include "zvp_testing.h"

namespace {

class Files : public ::testing::Test {
protected:
    zvp_test_environment env;

    zvp_file* open(const std::string& path, uint32_t access, uint32_t share, zvp_disposition disp,
                   int32_t* err = nullptr, uint32_t flags = 0) {
        // Starting at -1 gives err a value distinct from every code the open sets.
        int32_t e = -1;
        zvp_file* f = zvp_file_open(path, access, share, disp, flags, &e);
        if (err) *err = e;
        return f;
    }
    void put(const std::string& path, const std::string& text) {
        // Sharing nothing, this open conflicts with any other handle of this process that has
        // access to the file, so callers close their handles first; CREATE_ALWAYS leaves exactly
        // text behind.
        zvp_file* f = open(path, ZVP_FILE_WRITE, 0, ZVP_CREATE_ALWAYS);
        ASSERT_NE(f, nullptr);
        uint32_t n = 0;
        ASSERT_TRUE(zvp_file_write(f, text.data(), static_cast<uint32_t>(text.size()), &n));
        zvp_file_close(f);
    }
    std::string get(const std::string& path) {
        // Reads at most 256 bytes; a failed open, for instance while a handle that refuses readers
        // is open, reads back as "<missing>".
        zvp_file* f = open(path, ZVP_FILE_READ, ZVP_SHARE_READ, ZVP_OPEN_EXISTING);
        if (!f) return "<missing>";
        char buf[256];
        uint32_t n = 0;
        zvp_file_read(f, buf, sizeof buf, &n);
        zvp_file_close(f);
        return std::string(buf, n);
    }
};

// Lower-case drives are upper-cased, repeated and trailing separators dropped, and paths without a
// drive, relative or host-style, land under C.
TEST_F(Files, MapsWindowsPathsUnderTheRoot) {
    const std::string r = env.root();
    std::map<std::string, std::string> cases = {
        {"C:\\zerinova\\Logs\\x.htm", r + "/C/zerinova/Logs/x.htm"},
        {"c:/a\\\\b\\", r + "/C/a/b"},
        {"\\Windows\\x", r + "/C/Windows/x"},
        {"D:", r + "/D"},
        {"rel\\x", r + "/C/rel/x"},
        {"/host/path", r + "/C/host/path"},
    };
    for (auto& [in, want] : cases) EXPECT_EQ(zvp_map_path(in), want) << in;
}

// The override beats the variable, "" falls back to it, and with neither the root is
// /tmp/zvroot-<uid>; the caller's variable is put back at the end.
TEST(FilesRoot, EnvironmentVariableAndOverride) {
    const char* was = std::getenv("ZV_SYSTEM_ROOT");
    std::string saved = was ? was : "";
    setenv("ZV_SYSTEM_ROOT", "/tmp/zv-env-root", 1);
    EXPECT_EQ(zvp_system_root(), "/tmp/zv-env-root");
    zvp_set_system_root("/tmp/zv-override");
    EXPECT_EQ(zvp_system_root(), "/tmp/zv-override");
    zvp_set_system_root("");
    unsetenv("ZV_SYSTEM_ROOT");
    EXPECT_EQ(zvp_system_root(), "/tmp/zvroot-" + std::to_string(getuid()));
    if (was) setenv("ZV_SYSTEM_ROOT", saved.c_str(), 1);
}

// Worked case {W, SR, 0, R, SR}: the second handle wants kWrite? no, it reads, but the first holds
// kWrite while the second shares only read, so 2 & ~1 = 2 and conflicts() refuses it. Delete on
// close adds kDelete to the first handle, so the second must share delete.
TEST_F(Files, ShareModesDecideWhetherASecondOpenSucceeds) {
    constexpr uint32_t R = ZVP_FILE_READ, W = ZVP_FILE_WRITE, A = ZVP_FILE_APPEND;
    constexpr uint32_t SR = ZVP_SHARE_READ, SW = ZVP_SHARE_WRITE, SD = ZVP_SHARE_DELETE;
    struct {
        uint32_t access1, share1, flags1, access2, share2;
        bool ok;
    } cases[] = {
        {W | A, SR | SW, 0, W | A, SR | SW, true},  // two appenders of one log
        {R, SR, 0, R, SR, true},
        {R, SR, 0, W, SR | SW, false},          // first refuses writers
        {W, SR, 0, R, SR | SW, true},           // reader that tolerates the writer
        {W, SR, 0, R, SR, false},               // reader that refuses the writer
        {R | W, 0, 0, R, SR | SW | SD, false},  // exclusive
        {R | W, SR | SW, ZVP_DELETE_ON_CLOSE, R, SR | SW, false},
        {R | W, SR | SW, ZVP_DELETE_ON_CLOSE, R, SR | SW | SD, true},
    };
    for (auto& c : cases) {
        // Recreating the file each round needs both handles of the previous round closed, which
        // the loop's end does.
        put("C:\\s.bin", "keep");
        int32_t e1, e2;
        zvp_file* a = open("C:\\s.bin", c.access1, c.share1, ZVP_OPEN_EXISTING, &e1, c.flags1);
        ASSERT_NE(a, nullptr) << e1;
        for (zvp_disposition d : {ZVP_OPEN_EXISTING, ZVP_CREATE_ALWAYS}) {
            zvp_file* b = open("C:\\s.bin", c.access2, c.share2, d, &e2);
            EXPECT_EQ(b != nullptr, c.ok) << c.access1 << "/" << c.share1 << " vs " << c.access2 << "/" << c.share2;
            if (!c.ok) {
                EXPECT_EQ(e2, ERROR_SHARING_VIOLATION);
            }
            // Closing nullptr returns at once, so a refused open needs no check here.
            zvp_file_close(b);
        }
        zvp_file_close(a);
        // A refused CREATE_ALWAYS must not have truncated the file.
        if (!c.ok && !c.flags1) {
            // Cases with delete on close are skipped because closing a unlinks the file, so get
            // would report it missing.
            EXPECT_EQ(get("C:\\s.bin"), "keep");
        }
    }
}

TEST_F(Files, DispositionsAndAccess) {
    int32_t e;
    // The parent folder is missing too, so missing_error reports the path rather than the file.
    EXPECT_EQ(open("C:\\none\\x", ZVP_FILE_READ, 0, ZVP_OPEN_EXISTING, &e), nullptr);
    EXPECT_EQ(e, ERROR_PATH_NOT_FOUND);
    ASSERT_EQ(zvp_create_directory_tree("C:\\d"), ERROR_SUCCESS);
    EXPECT_EQ(open("C:\\d\\x", ZVP_FILE_READ, 0, ZVP_OPEN_EXISTING, &e), nullptr);
    EXPECT_EQ(e, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(open("C:\\d", ZVP_FILE_READ, 0, ZVP_OPEN_EXISTING, &e), nullptr);
    EXPECT_EQ(e, ERROR_ACCESS_DENIED);

    put("C:\\d\\x", "0123456789");
    // O_CREAT with O_EXCL refuses a name that already exists.
    EXPECT_EQ(open("C:\\d\\x", ZVP_FILE_WRITE, 0, ZVP_CREATE_NEW, &e), nullptr);
    EXPECT_EQ(e, ERROR_FILE_EXISTS);

    // Append: every write goes to the end, whatever the position.
    zvp_file* f = open("C:\\d\\x", ZVP_FILE_APPEND, ZVP_SHARE_READ, ZVP_OPEN_ALWAYS);
    ASSERT_NE(f, nullptr);
    // O_APPEND moves every write to the end, so this position is ignored and the size becomes 10 +
    // 2 = 12.
    ASSERT_TRUE(zvp_file_seek(f, 0, SEEK_SET));
    uint32_t n;
    ASSERT_TRUE(zvp_file_write(f, "ab", 2, &n));
    char c;
    // The append-only handle's entry has kWrite but not kRead, so the read is refused before the
    // descriptor is touched.
    EXPECT_FALSE(zvp_file_read(f, &c, 1, &n, &e));
    EXPECT_EQ(e, ERROR_ACCESS_DENIED);
    uint64_t size = 0;
    ASSERT_TRUE(zvp_file_size(f, &size));
    EXPECT_EQ(size, 12u);
    zvp_file_close(f);
    EXPECT_EQ(get("C:\\d\\x"), "0123456789ab");

    f = open("C:\\d\\x", ZVP_FILE_READ | ZVP_FILE_WRITE, 0, ZVP_OPEN_EXISTING);
    ASSERT_TRUE(zvp_file_seek(f, 4, SEEK_SET));
    // Truncation happens at the current position, 4, keeping "0123".
    ASSERT_TRUE(zvp_file_truncate(f));
    zvp_file_close(f);
    EXPECT_EQ(get("C:\\d\\x"), "0123");
    // TRUNCATE_EXISTING needs write access; the handle is closed straight away, having emptied the
    // file.
    zvp_file_close(open("C:\\d\\x", ZVP_FILE_WRITE, 0, ZVP_TRUNCATE_EXISTING));
    EXPECT_EQ(get("C:\\d\\x"), "");
}

// Read-only handles can still take exclusive locks because open_fd opens read-write, and
// open-file-description locks conflict between two handles of one process.
TEST_F(Files, ByteRangeLocksExcludeOtherHandles) {
    put("C:\\db", "x");
    constexpr uint32_t all = ZVP_SHARE_READ | ZVP_SHARE_WRITE;
    zvp_file* a = open("C:\\db", ZVP_FILE_READ, all, ZVP_OPEN_EXISTING);
    zvp_file* b = open("C:\\db", ZVP_FILE_READ, all, ZVP_OPEN_EXISTING);
    ASSERT_TRUE(zvp_file_lock(a, 0, 100));
    EXPECT_FALSE(zvp_file_lock(b, 50, 10));
    // The first lock covers bytes 0 to 99, so a range starting at 100 does not overlap.
    EXPECT_TRUE(zvp_file_lock(b, 100, 10));  // adjacent range is free
    ASSERT_TRUE(zvp_file_unlock(a, 0, 100));
    EXPECT_TRUE(zvp_file_lock(b, 50, 10));
    zvp_file_close(a);
    zvp_file_close(b);
}

TEST_F(Files, AHandleSeesWhetherItsPathStillNamesItsFile) {
    put("C:\\t", "old");
    put("C:\\t.new", "new");
    // Both handles share delete, otherwise delete_blocked would refuse the replace and delete
    // below.
    constexpr uint32_t all = ZVP_SHARE_READ | ZVP_SHARE_WRITE | ZVP_SHARE_DELETE;
    zvp_file* old = open("C:\\t", ZVP_FILE_READ, all, ZVP_OPEN_EXISTING);
    zvp_file* fresh = open("C:\\t.new", ZVP_FILE_READ, all, ZVP_OPEN_EXISTING);
    EXPECT_TRUE(zvp_file_named_by(old, "C:\\t"));
    EXPECT_FALSE(zvp_file_named_by(fresh, "C:\\t"));
    ASSERT_TRUE(zvp_file_replace("C:\\t", "C:\\t.new"));
    // The old inode lost its name to the rename, but the handle still reads it.
    EXPECT_FALSE(zvp_file_named_by(old, "C:\\t"));  // still open, but no longer the file there
    EXPECT_TRUE(zvp_file_named_by(fresh, "C:\\t"));
    EXPECT_FALSE(zvp_file_named_by(fresh, "C:\\t.new"));
    // Deleting the name leaves fresh open on an unnamed file, so it no longer matches any path.
    ASSERT_TRUE(zvp_file_delete("C:\\t"));
    EXPECT_FALSE(zvp_file_named_by(fresh, "C:\\t"));
    EXPECT_FALSE(zvp_file_named_by(nullptr, "C:\\t"));
    zvp_file_close(old);
    zvp_file_close(fresh);
}

TEST_F(Files, DeleteReplaceAndDeleteOnClose) {
    put("C:\\t", "old");
    put("C:\\t.new", "new");
    // Sharing read but not delete blocks replace of the target and delete alike.
    zvp_file* held = open("C:\\t", ZVP_FILE_READ, ZVP_SHARE_READ, ZVP_OPEN_EXISTING);
    int32_t e;
    EXPECT_FALSE(zvp_file_replace("C:\\t", "C:\\t.new", &e));
    EXPECT_EQ(e, ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(zvp_file_delete("C:\\t", &e));
    EXPECT_EQ(e, ERROR_SHARING_VIOLATION);
    zvp_file_close(held);
    ASSERT_TRUE(zvp_file_replace("C:\\t", "C:\\t.new"));
    EXPECT_EQ(get("C:\\t"), "new");
    EXPECT_FALSE(zvp_file_exists("C:\\t.new"));

    // Close unlinks the name only because stat still finds this handle's device and inode there.
    zvp_file* tmp = open("C:\\scratch", ZVP_FILE_WRITE, 0, ZVP_CREATE_NEW, &e, ZVP_DELETE_ON_CLOSE);
    ASSERT_NE(tmp, nullptr);
    EXPECT_TRUE(zvp_file_exists("C:\\scratch"));
    zvp_file_close(tmp);
    EXPECT_FALSE(zvp_file_exists("C:\\scratch"));
    EXPECT_TRUE(zvp_file_delete("C:\\t"));
    // The second delete fails at stat, the name being gone.
    EXPECT_FALSE(zvp_file_delete("C:\\t", &e));
    EXPECT_EQ(e, ERROR_FILE_NOT_FOUND);
}

TEST_F(Files, DirectoryTreeAndFind) {
    // A trailing separator names the same folder, so the repeat reports it already exists.
    EXPECT_EQ(zvp_create_directory_tree("C:\\zerinova\\Logs\\20250101\\"), ERROR_SUCCESS);
    EXPECT_EQ(zvp_create_directory_tree("C:\\zerinova\\Logs\\20250101"), ERROR_ALREADY_EXISTS);
    put("C:\\zerinova\\Logs\\20250101\\FpDriverLog_part1.htm", "abc");
    put("C:\\zerinova\\Logs\\20250101\\fpdriverlog_PART12.HTM", "abcdef");
    put("C:\\zerinova\\Logs\\20250101\\FpAdapterLog_part1.htm", "x");
    put("C:\\zerinova\\Logs\\20250101\\FpDriverLog_part2.txt", "x");
    zvp_create_directory_tree("C:\\zerinova\\Logs\\20250101\\FpDriverLog_dir.htm");
    std::map<std::string, uint64_t> seen;
    // Matching ignores case, so the PART12.HTM name counts, while other prefixes and the .txt
    // extension do not.
    zvp_find_files("C:\\zerinova\\Logs\\20250101\\FpDriverLog_part*.htm",
                   [&](const std::string& name, uint64_t size) { seen[name] = size; });
    std::map<std::string, uint64_t> want = {{"FpDriverLog_part1.htm", 3}, {"fpdriverlog_PART12.HTM", 6}};
    EXPECT_EQ(seen, want);
    seen.clear();
    // A missing folder produces no callbacks rather than an error.
    zvp_find_files("C:\\missing\\*.htm", [&](const std::string& n, uint64_t s) { seen[n] = s; });
    EXPECT_TRUE(seen.empty());
}

TEST_F(Files, InjectedWriteFaults) {
    zvp_file* f = open("C:\\w", ZVP_FILE_WRITE, 0, ZVP_CREATE_ALWAYS);
    uint32_t n;
    int32_t e;
    // Each write decrements the countdown; the first goes from 2 to 1 and passes, the second
    // reaches 0 and fails, writing nothing.
    zvp_file_fault_fail_write(2);
    EXPECT_TRUE(zvp_file_write(f, "aaaa", 4, &n));
    EXPECT_FALSE(zvp_file_write(f, "bbbb", 4, &n, &e));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(e, ERROR_WRITE_FAULT);
    // The next write keeps 2 of its 4 bytes and fails; the countdown is then spent, so "dd" writes
    // whole, giving "aaaa" + "cc" + "dd".
    zvp_file_fault_cut_write(1, 2);
    EXPECT_FALSE(zvp_file_write(f, "cccc", 4, &n, &e));
    EXPECT_EQ(n, 2u);
    EXPECT_TRUE(zvp_file_write(f, "dd", 2, &n));
    zvp_file_close(f);
    EXPECT_EQ(get("C:\\w"), "aaaaccdd");
}

TEST_F(Files, ExclusiveOpenExcludesAnotherProcess) {
    put("C:\\x", "x");
    // Sharing nothing, this handle holds an exclusive flock.
    zvp_file* f = open("C:\\x", ZVP_FILE_READ | ZVP_FILE_WRITE, 0, ZVP_OPEN_EXISTING);
    ASSERT_NE(f, nullptr);
    // The child inherits g_open, but same_file ignores entries from another pid, so only its
    // shared flock meets the parent's exclusive one; the child reports the open's error code as
    // its exit status.
    auto child_opens = [] {
        pid_t pid = zvp_fork_for_testing();
        if (pid == 0) {
            int32_t e = 0;
            zvp_file* g =
                zvp_file_open("C:\\x", ZVP_FILE_READ, ZVP_SHARE_READ | ZVP_SHARE_WRITE, ZVP_OPEN_EXISTING, 0, &e);
            _exit(g ? 0 : e);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WEXITSTATUS(status);
    };
    EXPECT_EQ(child_opens(), ERROR_SHARING_VIOLATION);
    zvp_file_close(f);
    // Closing the parent's handle releases its flock, so the child's open succeeds.
    EXPECT_EQ(child_opens(), 0);
}

}  // namespace
