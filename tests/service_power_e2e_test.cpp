// The maintenance service and the driver in separate processes: the service
// is started as the service manager starts it (a child process with
// NOTIFY_SOCKET, on this test's system root), the driver runs here on a
// virtual reader, and the power manager's broadcasts made here reach the
// driver only through the service and the named global events.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "vr_mcu.h"
#include "vr_reader.h"
#include "zv_bringup.h"
#include "zv_cmd_func.h"
#include "zv_device_testing.h"
#include "zv_ioctl.h"
#include "zv_notify_socket_testing.h"
#include "zv_service_spawn_testing.h"
#include "zvp_driver_host.h"
#include "zvp_power_manager.h"
#include "zvp_process.h"

namespace {

bool is_state(const std::string& report, const char* state) {
    return zv_notify_socket::field(report, "STATUS").rfind(state, 0) == 0;
}

}  // namespace

class ServicePowerE2E : public ::testing::Test {
protected:
    void SetUp() override {
        zv_reset_driver_state_for_testing();
        zv_log_set_capture_for_testing([this](uint8_t, const std::string& text) {
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard g(stamps_m_);
            stamps_.emplace_back(now, text);
        });
        ASSERT_EQ(host_.load_entry(&DriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(host_.add_device(&reader_, &device_), STATUS_SUCCESS);
        ASSERT_EQ(host_.start_device(device_), STATUS_SUCCESS);
        ASSERT_TRUE(sock_.ok());
    }
    void TearDown() override {
        host_.unload();
        zv_log_set_capture_for_testing(nullptr);
        zvp_usb_reset_faults();
    }
    // Waits (real time, bounded) for the driver's line; *ms receives the real
    // time from start to the moment the line was logged (stamped as it is
    // logged, so the polling here does not add to it).
    bool logged_soon(const std::string& line, std::chrono::steady_clock::time_point start, double* ms) {
        for (int i = 0; i < 10000; ++i) {
            {
                std::lock_guard g(stamps_m_);
                for (const auto& [when, text] : stamps_)
                    if (text.find(line) != std::string::npos) {
                        *ms = std::chrono::duration<double, std::milli>(when - start).count();
                        return true;
                    }
            }
            usleep(500);
        }
        return false;
    }
    size_t count(const std::string& needle) {
        std::lock_guard g(stamps_m_);
        size_t n = 0;
        for (const auto& s : stamps_) n += s.second.find(needle) != std::string::npos;
        return n;
    }
    bool usb_status_answers() {
        std::array<uint8_t, 30> out{};
        size_t n = 0;
        return host_.device_control(device_, IOCTL_BIOMETRIC_GET_USB_STATUS, nullptr, 0, out.data(), out.size(), &n) ==
                   STATUS_SUCCESS &&
               n == out.size();
    }

    // The service's stop: SIGTERM to the pid this test started, then its
    // reports in order.
    void stop_service(pid_t pid) {
        kill(pid, SIGTERM);
        EXPECT_TRUE(sock_.read_until([](const std::string& r) { return is_state(r, "STOPPED"); }));
        EXPECT_EQ(zv_wait_exit(pid), 0);
        const std::vector<std::string> expected = {
            "START_PENDING checkpoint=1 wait_hint=3000 exit=0", "RUNNING checkpoint=0 wait_hint=0 exit=0",
            "STOP_PENDING checkpoint=1 wait_hint=5000 exit=0", "STOP_PENDING checkpoint=2 wait_hint=5000 exit=0",
            "STOPPED checkpoint=0 wait_hint=0 exit=0"};
        EXPECT_EQ(sock_.statuses(), expected);
    }
    pid_t start_service() {
        return zv_spawn_service({"NOTIFY_SOCKET=" + sock_.path(), "ZV_SYSTEM_ROOT=" + env_.root(),
                                 std::string(ZVP_PROCESS_SCOPE_VARIABLE) + "=" + std::to_string(getpid())});
    }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    std::mutex stamps_m_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> stamps_;
    vr_reader reader_;
    vr_mcu mcu_{reader_};
    zvp_driver_host host_;
    zvp_wdf_device* device_ = nullptr;
    zv_notify_socket sock_;
};

// A scripted suspend reaches the driver ("Enter RS mode. ATC=0."), resume
// brings it out, the reader still answers through its session, and the
// service then stops with its states in order. The latency from broadcast to
// the driver's line is measured (printed), not asserted.
TEST_F(ServicePowerE2E, SuspendAndResumeReachTheDriverThroughTheService) {
    const pid_t pid = start_service();
    ASSERT_GT(pid, 0);
    const bool ready = sock_.read_until([](const std::string& r) { return is_state(r, "RUNNING"); });
    EXPECT_TRUE(ready);
    EXPECT_EQ(count("Enter RS mode"), 0u);

    double suspend_ms = 0, resume_ms = 0;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(zvp_power_broadcast(zvp_power_event::suspend), ERROR_SUCCESS);
    EXPECT_TRUE(ready && logged_soon("[Driver] I Enter RS mode. ATC=0.", start, &suspend_ms));
    start = std::chrono::steady_clock::now();
    ASSERT_EQ(zvp_power_broadcast(zvp_power_event::resume), ERROR_SUCCESS);
    EXPECT_TRUE(ready && logged_soon("[Driver] I Exit RS mode.", start, &resume_ms));
    EXPECT_EQ(count("Enter RS mode"), 1u);  // one suspend, one entry
    EXPECT_TRUE(usb_status_answers());
    std::printf("suspend broadcast to \"Enter RS mode\": %.3f ms; resume to \"Exit RS mode\": %.3f ms\n", suspend_ms,
                resume_ms);
    RecordProperty("suspend_to_rs_mode_us", static_cast<int>(suspend_ms * 1000));

    stop_service(pid);
}

// The whole night of a machine: the service signals the suspend to the driver
// ("Enter RS mode. ATC=0."), then the system sleeps and the reader loses its
// power and with it the session; at wake-up the device re-enters D0, the
// service signals the resume ("Exit RS mode."), the retry worker renews the
// session (on the virtual clock), and a classified command is served over the
// new session only. The reader's wire check sees no classified plaintext and
// nothing sealed under the retired keys.
TEST_F(ServicePowerE2E, SystemSleepAndWakeRenewTheSessionBeforeAClassifiedCommand) {
    const uint32_t sessions = reader_.secure_sessions();
    ASSERT_GE(sessions, 1u);  // started with a session
    const pid_t pid = start_service();
    ASSERT_GT(pid, 0);
    const bool ready = sock_.read_until([](const std::string& r) { return is_state(r, "RUNNING"); });
    EXPECT_TRUE(ready);

    double ms = 0;
    ASSERT_EQ(zvp_power_broadcast(zvp_power_event::suspend), ERROR_SUCCESS);
    EXPECT_TRUE(ready && logged_soon("[Driver] I Enter RS mode. ATC=0.", std::chrono::steady_clock::now(), &ms));
    ASSERT_EQ(host_.system_sleep(device_), STATUS_SUCCESS);
    EXPECT_FALSE(reader_.powered());
    EXPECT_EQ(reader_.secure_state(), vr_secure_state::idle);  // the session ended with the power
    const size_t before_wake = reader_.secure_commands().size();

    ASSERT_EQ(host_.system_resume(device_), STATUS_SUCCESS);
    ASSERT_EQ(zvp_power_broadcast(zvp_power_event::resume), ERROR_SUCCESS);
    EXPECT_TRUE(ready && logged_soon("[Driver] I Exit RS mode.", std::chrono::steady_clock::now(), &ms));
    EXPECT_TRUE(usb_status_answers());  // waits for the worker's new session
    EXPECT_EQ(count("EvtKexRetryTimer: handshake succeeded after"), 1u);
    EXPECT_EQ(reader_.secure_sessions(), sessions + 1);
    EXPECT_EQ(reader_.secure_state(), vr_secure_state::active);
    const std::vector<vr_secure_command> commands = reader_.secure_commands();
    size_t diag = 0;
    for (size_t i = before_wake; i < commands.size(); ++i) {
        EXPECT_EQ(commands[i].session, sessions + 1) << "command 0x" << std::hex << int(commands[i].cmd);
        diag += commands[i].cmd == ZV_CMD_USB_DIAG;
    }
    EXPECT_GE(diag, 1u);
    EXPECT_TRUE(reader_.wire_violations().empty()) << reader_.wire_report();
    EXPECT_EQ(count("Enter RS mode"), 1u);
    EXPECT_EQ(count("Exit RS mode"), 1u);

    stop_service(pid);
}
