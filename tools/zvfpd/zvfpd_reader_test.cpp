// The daemon's reader in this process, against the virtual reader.
#include "zvfpd_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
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
        return eventually([this] { return !reader_.busy(); });
    }
    vr_touch_view sensor() { return reader_.device_for_testing()->touch.view(); }
    // Waits (bounded, real time) until `ready` holds.
    template <typename Ready>
    static bool eventually(const Ready& ready) {
        for (int i = 0; i < 5000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ready();
    }
    // What an identify makes of the next touch; "" when no touch reached it
    // (bounded: a lost touch would leave it waiting for ever).
    std::string next_identify() {
        auto result = std::make_shared<std::promise<std::string>>();
        reader_.identify([result](const zvfpd_touch_status& s) {
            if (s.done) result->set_value(s.result);
        });
        std::future<std::string> f = result->get_future();
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "";
        return f.get();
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

// Holds the capture's finger-status queries at a gate (before the sensor
// sees them) while a test acts, so the test knows what the capture saw.
class status_gate {
public:
    explicit status_gate(vr_reader& reader) : reader_(reader), next_(reader.command_handler(0x80)) {
        reader_.on_command(0x80, [this](const vr_command& c) {
            if (c.payload == std::vector<uint8_t>{0x02, 0x01}) {
                std::unique_lock<std::mutex> g(lock_);
                if (closed_) {
                    waiting_ = true;
                    cv_.notify_all();
                    // Bounded: a failed test must not hang the capture.
                    cv_.wait_for(g, std::chrono::seconds(10), [this] { return !closed_; });
                    waiting_ = false;
                }
            }
            return next_(c);
        });
    }
    ~status_gate() {
        open();
        reader_.on_command(0x80, next_);
    }
    void close() {
        std::lock_guard<std::mutex> g(lock_);
        closed_ = true;
    }
    void open() {
        std::lock_guard<std::mutex> g(lock_);
        closed_ = false;
        cv_.notify_all();
    }
    // A query waits at the gate (bounded).
    bool query_waiting() {
        std::unique_lock<std::mutex> g(lock_);
        return cv_.wait_for(g, std::chrono::seconds(10), [this] { return waiting_; });
    }

private:
    vr_reader& reader_;
    vr_reader::handler next_;
    std::mutex lock_;
    std::condition_variable cv_;
    bool closed_ = false;
    bool waiting_ = false;
};

// A touch given while an action is being stopped (its client left) is for
// the next action: the stopped job's capture does not take it, and the job
// does not cancel it when it lifts the finger after its capture.
TEST_F(ZvfpdReader, ATouchGivenWhileAnActionStopsReachesTheNextOne) {
    std::string why;
    ASSERT_TRUE(reader_.open(&why)) << why;

    // Stopped between two touches of an enrollment, and a touch given at
    // once: the enrollment's next capture starts stopped (it may poll before
    // the stop cancels it) and lifts after it.
    ASSERT_TRUE(reader_.touch("alice-1", "good"));
    std::atomic<int> statuses{0};
    reader_.enroll("alice", 1, [&](const zvfpd_touch_status&) {
        if (++statuses > 1) return;
        reader_.stop();
        reader_.touch("stranger-1", "good");
    });
    ASSERT_TRUE(idle());
    EXPECT_EQ(statuses, 1);
    EXPECT_TRUE(reader_.enrolled("alice").empty()) << "the stopped enrollment is discarded";
    EXPECT_TRUE(sensor().touch_armed);
    EXPECT_EQ(next_identify(), "verify-no-match") << "the touch was lost";
    ASSERT_TRUE(idle());

    // Stopped while its capture waits for a finger (a login that timed
    // out), the touch given after the stop and seen by the stopped capture's
    // next poll. An identification and a verification (each lifts the finger
    // after its capture).
    for (const bool verify : {false, true}) {
        status_gate gate(reader_.device_for_testing()->reader);
        gate.close();
        if (verify)
            reader_.verify("alice", 0, [](const zvfpd_touch_status&) {});
        else
            reader_.identify([](const zvfpd_touch_status&) {});
        ASSERT_TRUE(gate.query_waiting());
        // The stop waits for the capture to end, which waits at the gate.
        std::thread stopper([&] { reader_.stop(); });
        EXPECT_TRUE(eventually([&] { return sensor().armed_held; }));
        EXPECT_TRUE(reader_.touch("stranger-1", "good"));
        gate.open();
        stopper.join();
        ASSERT_TRUE(idle());
        EXPECT_TRUE(sensor().touch_armed);
        EXPECT_EQ(next_identify(), "verify-no-match") << "the touch was lost";
        ASSERT_TRUE(idle());
    }
}

}  // namespace
