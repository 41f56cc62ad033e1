/*
 * Checks the recursion count, exclusion across threads, the scope guard's single release, the
 * report of an unlock by a thread that does not own the lock, and the fallback name. SetUp
 * captures error lines from the log so that tests can assert on them.
 */
#include "zv_mutex_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zv_log.h"
#include "zvp_sync.h"
#include "zvp_testing.h"

namespace {

class CommandLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        zv_log_reset_for_testing();
        zv_log_set_capture_for_testing([this](uint8_t level, const std::string& line) {
            // Only lines at level 5 are kept, and tests read them as the errors logged.
            if (level == 5) errors_.push_back(line);
        });
    }
    void TearDown() override { zv_log_set_capture_for_testing(nullptr); }

    zvp_test_environment env_;
    std::vector<std::string> errors_;
};

TEST_F(CommandLockTest, RecursiveForItsOwnerAndCountsLevels) {
    MutexObject m;
    const uint32_t me = zvp_current_thread_id();
    m.lock();
    m.lock();
    EXPECT_EQ(m.owner_for_testing(), me);
    EXPECT_EQ(m.recursion_for_testing(), 2u);
    m.unlock();
    EXPECT_EQ(m.owner_for_testing(), me);
    m.unlock();
    EXPECT_EQ(m.owner_for_testing(), 0u);
    EXPECT_TRUE(errors_.empty());
}

TEST_F(CommandLockTest, ExcludesOtherThreadsForTheWholeScope) {
    MutexObject m;
    std::atomic<int> inside{0}, overlap{0};
    auto worker = [&] {
        for (int i = 0; i < 200; ++i) {
            zv_command_lock_guard g(m);
            // A thread that finds another already inside counts an overlap; the yield widens the
            // window in which one could happen.
            if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
            std::this_thread::yield();
            inside.fetch_sub(1);
        }
    };
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back(worker);
    for (auto& t : ts) t.join();
    EXPECT_EQ(overlap.load(), 0);
}

TEST_F(CommandLockTest, GuardReleasesExactlyOnceAndStrangerUnlockIsReported) {
    MutexObject m;
    {
        zv_command_lock_guard g(m);
        // release clears held_, so the guard's destructor at the end of the scope does not unlock
        // again and log an owner mismatch.
        g.release();
        EXPECT_EQ(m.owner_for_testing(), 0u);
    }  // the destructor must not unlock again
    EXPECT_TRUE(errors_.empty());

    m.lock();
    // Another thread unlocks while this one owns the lock, so unlock logs the mismatch.
    std::thread([&] { m.unlock(); }).join();
    ASSERT_FALSE(errors_.empty());
    EXPECT_NE(errors_[0].find("unlock called by thread"), std::string::npos);
    // The owning thread then gives back its own level.
    m.unlock();
}

TEST_F(CommandLockTest, FallsBackToTheSecondNameWhenCreationFails) {
    // Creation under the first name is made to fail, so exactly one error line is expected, and
    // the second name must still give a working lock with a count of 1.
    zvp_mutex_fault_create("fp-mutex");
    MutexObject m;
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("MutexObject::MutexObject"), std::string::npos);
    EXPECT_NE(errors_[0].find("CreateMutex failed."), std::string::npos);
    m.lock();
    EXPECT_EQ(m.recursion_for_testing(), 1u);
    m.unlock();
}

}  // namespace
