// The daemon's reader in this process, against the virtual reader.
#include "zvfpd_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "zvp_files.h"

namespace {

class ZvfpdReader : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zvfpd-reader-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        zvp_set_system_root(root_);
    }
    void TearDown() override {
        reader_.close();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // Waits (for an event, bounded) until the worker has ended its job.
    bool idle() {
        for (int i = 0; i < 5000 && reader_.busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !reader_.busy();
    }
    std::string root_;
    zvfpd_reader reader_;
};

// A daemon serves for months: what the virtual reader records for tests
// (every transfer, every decrypted command) must not pile up with each touch.
TEST_F(ZvfpdReader, DropsTheVirtualReadersRecordAfterEachAction) {
    std::string why;
    ASSERT_TRUE(reader_.open(&why)) << why;
    EXPECT_EQ(reader_.wire_record_for_testing(), 0u);
    for (int i = 0; i < 2; ++i) {
        std::promise<std::string> result;
        ASSERT_TRUE(reader_.touch("stranger-1", "good"));
        reader_.identify([&](const zvfpd_touch_status& s) {
            if (s.done) result.set_value(s.result);
        });
        EXPECT_EQ(result.get_future().get(), "verify-no-match");
        ASSERT_TRUE(idle());
        EXPECT_EQ(reader_.wire_record_for_testing(), 0u) << "after identify " << i;
    }
}

}  // namespace
