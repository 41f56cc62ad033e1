// Two readers hosted in one process, with the system's suspend, resume and
// display notifications; readers released in either order, and prepare and
// release cycles that leave no thread, handle or memory behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <memory>
#include <optional>

#include "vr_mcu.h"
#include "vr_reader.h"
#include "zv_bringup.h"
#include "zv_device_context.h"
#include "zv_device_testing.h"
#include "zv_power_notify.h"
#include "zvp_clock.h"
#include "zvp_driver_host.h"
#include "zvp_named_event.h"
#include "zvp_power_manager.h"
#include "zvp_testing.h"

namespace {

size_t entries_of(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

struct hosted_reader {
    vr_reader reader;
    vr_mcu mcu{reader};
    zvp_wdf_device* device = nullptr;
    DEVICE_CONTEXT* ctx() const { return zv_DeviceContextOfDevice(device); }
};

class ZvPowerHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        zv_reset_driver_state_for_testing();
        log_.emplace();
        ASSERT_EQ(host_.load_entry(&DriverEntry), STATUS_SUCCESS);
    }
    void TearDown() override {
        host_.unload();
        log_.reset();
        zv_log_close();
        zv_log_reset_for_testing();
        zvp_usb_reset_faults();
    }
    void bring_up(hosted_reader& r) {
        ASSERT_EQ(host_.add_device(&r.reader, &r.device), STATUS_SUCCESS);
        ASSERT_EQ(host_.start_device(r.device), STATUS_SUCCESS);
        ASSERT_EQ(r.ctx()->m_SensorStatus.load(), ZV_SENSOR_STATUS_READY) << log_->all();
    }
    // As the service does it: open the driver's event and signal it.
    static bool signal(const char* name) {
        zvp_named_event* e = zvp_named_event_open(name);
        if (!e) return false;
        zvp_named_event_set(e);
        zvp_named_event_close(e);
        return true;
    }
    // The relay, the device threads and the anti-touch threads run until all
    // are blocked again (virtual time moves only then).
    static void settle() { zvp_sleep_ms(50); }
    static void display(zvp_power_event ev) {
        uint64_t seq = 0;
        ASSERT_EQ(zvp_power_broadcast(ev, &seq), ERROR_SUCCESS);
        ASSERT_TRUE(zvp_power_wait_delivered(seq, ZVP_INFINITE));
    }
    size_t count(const std::string& needle, int level = -1) { return log_->count(needle, level); }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    zvp_driver_host host_;
    std::optional<zv_log_capture> log_;
};

TEST_F(ZvPowerHostTest, TwoReadersFollowTheSystemAndEitherCanGoFirst) {
    for (const bool first_goes_first : {true, false}) {
        SCOPED_TRACE(first_goes_first);
        log_->clear();
        auto first = std::make_unique<hosted_reader>(), second = std::make_unique<hosted_reader>();
        bring_up(*first);
        bring_up(*second);
        ASSERT_TRUE(signal(ZV_SUSPEND_EVENT_NAME));
        settle();
        EXPECT_EQ(count("Enter RS mode. ATC=0.", 3), 2u);
        EXPECT_EQ(first->ctx()->m_RsMode.load() + second->ctx()->m_RsMode.load(), 2);
        // The disable each suspend posted reached each MCU.
        EXPECT_EQ(first->mcu.state().atc_value, 1);
        EXPECT_EQ(second->mcu.state().atc_value, 1);
        ASSERT_TRUE(signal(ZV_RESUME_EVENT_NAME));
        display(zvp_power_event::display_on);
        settle();
        EXPECT_EQ(first->ctx()->m_RsMode.load() + second->ctx()->m_RsMode.load(), 0);
        EXPECT_EQ(first->ctx()->m_SystemAwake.load() + second->ctx()->m_SystemAwake.load(), 2u);

        auto& gone = first_goes_first ? first : second;
        auto& kept = first_goes_first ? second : first;
        host_.remove_device(gone->device);
        gone.reset();  // its reader goes too: nothing may touch either any more
        settle();
        EXPECT_EQ(kept->ctx()->m_RsMode.load(), 0);  // another's release is no suspend
        display(zvp_power_event::display_off);
        EXPECT_EQ(kept->ctx()->m_SystemAwake.load(), 0u);
        ASSERT_TRUE(signal(ZV_SUSPEND_EVENT_NAME));
        settle();
        EXPECT_EQ(kept->ctx()->m_RsMode.load(), 1);
        host_.remove_device(kept->device);
        EXPECT_FALSE(signal(ZV_SUSPEND_EVENT_NAME));  // no reader: the events are gone
        EXPECT_EQ(count("Failed to unregister"), 0u);
    }
}

TEST_F(ZvPowerHostTest, PrepareAndReleaseCyclesLeaveNothingBehind) {
    hosted_reader r;
    ASSERT_EQ(host_.add_device(&r.reader, &r.device), STATUS_SUCCESS);
    // One cycle first: whatever is made once per process (log files,
    // caches) is made before the counts are taken.
    ASSERT_EQ(host_.start_device(r.device), STATUS_SUCCESS);
    host_.stop_device(r.device);
    log_.reset();  // the capture keeps every line
    // The device's retry timer keeps its thread until the device is deleted;
    // the last stop's notify may have woken it for a moment, hence settled
    // counts. Threads joined by the stop may still be listed, exiting.
    const size_t waiters = env_.clock().settled_waiters();
    const size_t threads = zvp_thread_count_for_testing(), fds = entries_of("/proc/self/fd");
    const size_t heap = mallinfo2().uordblks;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(host_.start_device(r.device), STATUS_SUCCESS);
        if (i % 10 == 0) display(zvp_power_event::display_on);
        host_.stop_device(r.device);
    }
    EXPECT_EQ(zvp_thread_count_settled_for_testing(threads), threads);
    EXPECT_EQ(entries_of("/proc/self/fd"), fds);
    EXPECT_LT(mallinfo2().uordblks, heap + 256 * 1024) << "heap grew by " << mallinfo2().uordblks - heap;
    EXPECT_EQ(env_.clock().settled_waiters(), waiters);
    host_.remove_device(r.device);
    log_.emplace();
}

}  // namespace
