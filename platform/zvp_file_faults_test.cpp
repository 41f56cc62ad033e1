/*
 * Checks fault plans against the file calls: the fixture makes folders C:\a and C:\b so plans on
 * each can be told apart, and small helpers create a file, write with a byte count, and read a
 * file back whole (up to 64 bytes) or as "<missing>" when it cannot be opened.
 */
#include "zvp_file_faults.h"

#include <gtest/gtest.h>

#include <string>

#include "zvp_files.h"
#include "zvp_status.h"
#include "zvp_testing.h"

namespace {

class FileFaults : public ::testing::Test {
protected:
    zvp_test_environment env;

    void SetUp() override {
        ASSERT_EQ(zvp_create_directory_tree("C:\\a"), ERROR_SUCCESS);
        ASSERT_EQ(zvp_create_directory_tree("C:\\b"), ERROR_SUCCESS);
    }
    static zvp_file* create(const std::string& path) {
        return zvp_file_open(path, ZVP_FILE_READ | ZVP_FILE_WRITE, ZVP_SHARE_READ | ZVP_SHARE_DELETE, ZVP_CREATE_ALWAYS,
                             0, nullptr);
    }
    // Returns the byte count through n so the kept bytes of a cut write can be checked.
    static bool write(zvp_file* f, const std::string& s, uint32_t* n = nullptr) {
        uint32_t got = 0;
        bool ok = zvp_file_write(f, s.data(), static_cast<uint32_t>(s.size()), &got);
        if (n) *n = got;
        return ok;
    }
    static std::string get(const std::string& path) {
        zvp_file* f = zvp_file_open(path, ZVP_FILE_READ, ZVP_SHARE_READ, ZVP_OPEN_EXISTING, 0, nullptr);
        if (!f) return "<missing>";
        char buf[64];
        uint32_t n = 0;
        zvp_file_read(f, buf, sizeof buf, &n);
        zvp_file_close(f);
        return std::string(buf, n);
    }
};

TEST_F(FileFaults, PlansCountAndFailOnlyUnderTheirOwnPrefix) {
    zvp_file_faults a("C:\\a\\"), b("C:\\b\\");
    zvp_file* fa = create("C:\\a\\x");
    zvp_file* fb = create("C:\\b\\x");
    // Trace: fa's first write passes and its second fails having written nothing; fb's first write
    // is cut after two bytes; fa's first flush fails and its second passes, while b has no flush
    // switch.
    a.fail_write(2);
    b.cut_write(1, 2);
    a.fail_flush(1);
    uint32_t n = 0;
    EXPECT_TRUE(write(fa, "aa"));
    EXPECT_FALSE(write(fb, "bbbb", &n));
    EXPECT_EQ(n, 2u);
    EXPECT_FALSE(write(fa, "cc", &n));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(zvp_file_flush(fb));
    EXPECT_FALSE(zvp_file_flush(fa));
    EXPECT_TRUE(zvp_file_flush(fa));  // only the named flush fails
    // The counters include the calls that failed.
    EXPECT_EQ(a.writes(), 2u);
    EXPECT_EQ(a.flushes(), 2u);
    EXPECT_EQ(b.writes(), 1u);
    zvp_file_close(fa);
    zvp_file_close(fb);
    EXPECT_EQ(get("C:\\a\\x"), "aa");
    EXPECT_EQ(get("C:\\b\\x"), "bb");
}

TEST_F(FileFaults, CrashStopsEveryChangeUnderThePrefix) {
    // The crash point counts writes and flushes in one sequence: here the flush.
    for (uint32_t keep : {0u, 1u}) {
        zvp_file_faults plan("C:\\a\\");
        zvp_file* f = create("C:\\a\\db");
        ASSERT_TRUE(write(f, "old"));
        zvp_file_close(f);
        zvp_file* t = zvp_file_open("C:\\a\\db.tmp", ZVP_FILE_WRITE, ZVP_SHARE_DELETE, ZVP_CREATE_ALWAYS,
                                    ZVP_DELETE_ON_CLOSE, nullptr);
        plan.crash_at(2, keep);
        // The write passes and counts as call 1, leaving call 2 for the flush.
        EXPECT_TRUE(write(t, "new"));
        EXPECT_FALSE(zvp_file_flush(t));
        EXPECT_TRUE(plan.crashed());
        EXPECT_FALSE(write(t, "more"));
        EXPECT_FALSE(zvp_file_truncate(t));
        int32_t e = 0;
        EXPECT_FALSE(zvp_file_replace("C:\\a\\db", "C:\\a\\db.tmp", &e));
        EXPECT_EQ(e, ERROR_WRITE_FAULT);
        EXPECT_FALSE(zvp_file_delete("C:\\a\\db"));
        EXPECT_EQ(zvp_file_open("C:\\a\\other", ZVP_FILE_WRITE, 0, ZVP_CREATE_NEW, 0, &e), nullptr);
        zvp_file_close(t);  // a dead process deletes nothing on close either
        // db.tmp was delete-on-close yet still holds "new", and db keeps "old" because the replace
        // changed nothing.
        EXPECT_EQ(get("C:\\a\\db.tmp"), "new");
        EXPECT_EQ(get("C:\\a\\db"), "old");
        // Reset revives the plan so the temporary file can be removed before the next round.
        plan.reset();
        EXPECT_TRUE(zvp_file_delete("C:\\a\\db.tmp"));
    }
    // The crash write itself is cut.
    zvp_file_faults plan("C:\\a\\");
    zvp_file* f = create("C:\\a\\c");
    // The very next write under the prefix is the crash point, and two of its four bytes land.
    plan.crash_at(1, 2);
    uint32_t n = 0;
    EXPECT_FALSE(write(f, "abcd", &n));
    EXPECT_EQ(n, 2u);
    zvp_file_close(f);
    EXPECT_EQ(get("C:\\a\\c"), "ab");
}

TEST_F(FileFaults, MoveNewNeverOverwritesAndDeleteOnCloseCanBeSetLater) {
    zvp_file* t = create("C:\\a\\t");
    ASSERT_TRUE(write(t, "t"));
    zvp_file* held = create("C:\\a\\db");
    ASSERT_TRUE(write(held, "db"));
    zvp_file_close(held);
    int32_t e = 0;
    // The plans are made after the setup writes, so their counts start here.
    zvp_file_faults plan("C:\\a\\"), elsewhere("C:\\b\\");
    // move_new refuses an existing target and leaves the source in place, as the next move shows.
    EXPECT_FALSE(zvp_file_move_new("C:\\a\\db", "C:\\a\\t", &e));
    EXPECT_EQ(e, ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(zvp_file_move_new("C:\\a\\new", "C:\\a\\t", &e));
    EXPECT_FALSE(zvp_file_exists("C:\\a\\t"));
    // The new name was made durable by one flush of its folder, counted apart.
    EXPECT_EQ(plan.folder_flushes(), 1u);
    EXPECT_EQ(plan.flushes(), 0u);
    EXPECT_EQ(elsewhere.folder_flushes(), 0u);
    // The handle of the moved file now names the target; a replace keeps it working too.
    ASSERT_TRUE(write(t, "+"));
    zvp_file_close(t);
    EXPECT_EQ(get("C:\\a\\new"), "t+");

    zvp_file* d = create("C:\\a\\gone");
    zvp_file* other =
        zvp_file_open("C:\\a\\gone", ZVP_FILE_READ, ZVP_SHARE_READ | ZVP_SHARE_WRITE, ZVP_OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(zvp_file_set_delete_on_close(d, true));  // the reader does not share delete
    zvp_file_close(other);
    // Once the other handle is closed the request is accepted, and it takes effect when d closes.
    EXPECT_TRUE(zvp_file_set_delete_on_close(d, true));
    zvp_file_close(d);
    EXPECT_FALSE(zvp_file_exists("C:\\a\\gone"));
}

}  // namespace
