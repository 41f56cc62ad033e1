// The service host: started as the service manager starts it (a child
// process with NOTIFY_SOCKET), started from a console, and its control
// handler's state machine in process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "zv_child_image_testing.h"
#include "zv_log_capture_testing.h"
#include "zv_notify_socket_testing.h"
#include "zv_service_host.h"
#include "zv_service_spawn_testing.h"
#include "zvp_named_event.h"
#include "zvp_power_manager.h"
#include "zvp_process.h"
#include "zvp_status.h"
#include "zvp_testing.h"

namespace {

bool is_state(const std::string& report, const char* state) {
    return zv_notify_socket::field(report, "STATUS").rfind(state, 0) == 0;
}

// Polls (real time, bounded) until the other process has set the event.
bool signalled_soon(zvp_named_event* e) {
    for (int i = 0; i < 5000; ++i) {
        if (zvp_named_event_wait(e, 0) == ZVP_WAIT_OBJECT_0) return true;
        usleep(1000);
    }
    return false;
}

// A service whose handler posts far more controls than the dispatcher's
// pipe holds, from the dispatcher thread itself.
std::atomic<int> g_flood_dropped{0};
std::atomic<bool> g_flood_done{false};

uint32_t flood_handler(uint32_t control, uint32_t, void*, void*) {
    if (control == 128) {
        for (int i = 0; i < 20000; ++i)
            if (!zvp_service_post_control(129)) ++g_flood_dropped;
        g_flood_done = true;
    }
    return 0;
}

void flood_main(uint32_t, char** argv) {
    zvp_service_register_handler(argv[0], flood_handler, nullptr);
    zvp_service_post_control(128);
    for (int i = 0; i < 5000 && !g_flood_done; ++i) usleep(1000);
}

}  // namespace

// The service manager starts the program, waits for READY=1, stops it with
// SIGTERM and reads every state, checkpoint and wait hint in order.
TEST(ServiceProcess, StartedByTheServiceManagerReportsEveryStateInOrder) {
    zv_notify_socket sock;
    ASSERT_TRUE(sock.ok());
    zvp_test_environment env;  // a fresh system root for the child
    const pid_t pid = zv_spawn_service({"NOTIFY_SOCKET=" + sock.path(), "ZV_SYSTEM_ROOT=" + env.root()});
    ASSERT_GT(pid, 0);
    const bool ready = sock.read_until([](const std::string& r) { return is_state(r, "RUNNING"); });
    kill(pid, SIGTERM);
    const bool stopped = ready && sock.read_until([](const std::string& r) { return is_state(r, "STOPPED"); });
    EXPECT_EQ(zv_wait_exit(pid), 0);
    ASSERT_TRUE(ready && stopped);

    const std::vector<std::string> expected = {
        "START_PENDING checkpoint=1 wait_hint=3000 exit=0", "RUNNING checkpoint=0 wait_hint=0 exit=0",
        "STOP_PENDING checkpoint=1 wait_hint=5000 exit=0",  // the handler, on SIGTERM
        "STOP_PENDING checkpoint=2 wait_hint=5000 exit=0",  // the service main, once woken
        "STOPPED checkpoint=0 wait_hint=0 exit=0"};
    EXPECT_EQ(sock.statuses(), expected);
    const auto& r = sock.reports();
    ASSERT_EQ(r.size(), expected.size());
    EXPECT_EQ(zv_notify_socket::field(r[0], "EXTEND_TIMEOUT_USEC"), "3000000");
    EXPECT_EQ(zv_notify_socket::field(r[1], "READY"), "1");
    for (size_t i : {2u, 3u}) {
        EXPECT_EQ(zv_notify_socket::field(r[i], "STOPPING"), "1");
        EXPECT_EQ(zv_notify_socket::field(r[i], "EXTEND_TIMEOUT_USEC"), "5000000");
    }
}

// Posting a control never blocks: once the pipe is full it is dropped, so a
// handler (or SIGTERM's handler, on the same thread) never waits for the
// dispatcher it runs on. In a child process, reaped by its pid if it hangs.
TEST(ServiceManager, APostedControlNeverBlocksTheDispatcher) {
    zv_notify_socket sock;
    ASSERT_TRUE(sock.ok());
    const pid_t pid = zvp_fork_for_testing();
    if (pid == 0) {
        setenv("NOTIFY_SOCKET", sock.path().c_str(), 1);
        const zvp_service_table_entry table{"FloodService", flood_main};
        const bool ok = zvp_service_start_dispatcher(&table);
        _exit(ok && g_flood_done && g_flood_dropped > 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(zv_wait_exit(pid, 5000), 0);
}

// Started from a console the program ends at once with 0 and tells whoever
// started it why on its standard error.
TEST(ServiceProcess, StartedFromAConsoleSaysWhyItEnds) {
    zvp_test_environment env;
    const std::string err = env.root() + "/stderr.txt";
    const pid_t pid = zv_spawn_service({"ZV_SYSTEM_ROOT=" + env.root()}, false, err);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(zv_wait_exit(pid), 0);
    std::ifstream in(err);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("ZerinRpcService: not started by the service manager"), std::string::npos) << text;
}

// A stop that arrives while the program is still starting (SIGTERM sent
// before the service main even runs) is held until the service runs, then
// stops it: the service manager sends it once and would otherwise wait out
// its time-out and kill the service.
TEST(ServiceProcess, AStopDuringStartUpStopsTheServiceOnceRunning) {
    zv_notify_socket sock;
    ASSERT_TRUE(sock.ok());
    zvp_test_environment env;
    const pid_t pid =
        zv_spawn_service({"NOTIFY_SOCKET=" + sock.path(), "ZV_SYSTEM_ROOT=" + env.root()}, /*hold_stop_signal=*/true);
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    const bool stopped = sock.read_until([](const std::string& r) { return is_state(r, "STOPPED"); }, 3000);
    EXPECT_EQ(zv_wait_exit(pid, 3000), 0);
    ASSERT_TRUE(stopped) << ::testing::PrintToString(sock.statuses());
    const std::vector<std::string> expected = {
        "START_PENDING checkpoint=1 wait_hint=3000 exit=0", "RUNNING checkpoint=0 wait_hint=0 exit=0",
        "STOP_PENDING checkpoint=1 wait_hint=5000 exit=0", "STOP_PENDING checkpoint=2 wait_hint=5000 exit=0",
        "STOPPED checkpoint=0 wait_hint=0 exit=0"};
    EXPECT_EQ(sock.statuses(), expected);
}

// The service in its own process hears the power manager's broadcasts made
// by another process of the same system root: suspend and resume reach the
// driver's events (held here in the driver's place), display off ends this
// test's enrollment host and only it, and the service still stops cleanly.
TEST(ServiceProcess, RelaysBroadcastsFromAnotherProcess) {
    zv_notify_socket sock;
    ASSERT_TRUE(sock.ok());
    zvp_test_environment env;
    zvp_named_event* suspend = zvp_named_event_create("Global\\zerinfpSrvc_hEventSuspend", false, false);
    zvp_named_event* resume = zvp_named_event_create("Global\\zerinfpSrvc_hEventResume", false, false);
    zv_child_image host(env.root(), "BioEnrollmentHost.exe");
    zv_child_image bystander(env.root(), "BioEnrollmentHost");
    const pid_t pid = zv_spawn_service({"NOTIFY_SOCKET=" + sock.path(), "ZV_SYSTEM_ROOT=" + env.root(),
                                        std::string(ZVP_PROCESS_SCOPE_VARIABLE) + "=" + std::to_string(getpid())});
    ASSERT_GT(pid, 0);
    const bool ready = sock.read_until([](const std::string& r) { return is_state(r, "RUNNING"); });
    EXPECT_TRUE(ready);

    EXPECT_EQ(zvp_power_broadcast(zvp_power_event::suspend), ERROR_SUCCESS);
    EXPECT_TRUE(ready && signalled_soon(suspend));
    EXPECT_EQ(zvp_named_event_wait(resume, 0), ZVP_WAIT_TIMEOUT);
    EXPECT_EQ(zvp_power_broadcast(zvp_power_event::resume), ERROR_SUCCESS);
    EXPECT_TRUE(ready && signalled_soon(resume));
    EXPECT_EQ(zvp_power_broadcast(zvp_power_event::display_off), ERROR_SUCCESS);
    int ended = -1;
    for (int i = 0; ready && i < 5000 && ended < 0; ++i, usleep(1000)) ended = host.ended_by(false);
    EXPECT_EQ(ended, SIGKILL);
    EXPECT_EQ(bystander.ended_by(false), -1);

    kill(pid, SIGTERM);
    EXPECT_TRUE(sock.read_until([](const std::string& r) { return is_state(r, "STOPPED"); }));
    EXPECT_EQ(zv_wait_exit(pid), 0);
    zvp_named_event_close(suspend);
    zvp_named_event_close(resume);
}

class ServiceHost : public ::testing::Test {
protected:
    void SetUp() override {
        zv_log_reset_for_testing();
        env_.clock().advance_ms(1000);  // a stop request at tick 0 would read as none
        ASSERT_TRUE(sock_.ok());
        setenv("NOTIFY_SOCKET", sock_.path().c_str(), 1);
    }
    void TearDown() override {
        unsetenv("NOTIFY_SOCKET");
        zv_service_set_stop_pending_hook_for_testing(nullptr);
        zv_service_fail_stop_event_for_testing(false);
        zv_log_reset_for_testing();
    }
    static int run_process() {
        char name[] = "ZerinRpcService";
        char* argv[] = {name, nullptr};
        return zv_ServiceProcessMain(1, argv);
    }

    zvp_test_environment env_;
    zv_notify_socket sock_;
    zv_log_capture log_;
};

// Started from a console the dispatcher fails at once; the process logs its
// start, shuts down and returns 0 without ever running the service.
TEST_F(ServiceHost, StartedOutsideTheServiceManagerEndsAtOnce) {
    setenv("NOTIFY_SOCKET", "", 1);  // empty is no service manager either
    const zvp_service_table_entry table{ZV_SERVICE_NAME, ServiceMain};
    int32_t error = 0;
    EXPECT_FALSE(zvp_service_start_dispatcher(&table, &error));
    EXPECT_EQ(error, ZVP_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(run_process(), 0);
    EXPECT_EQ(log_.count("[ Srvc ] I 1.0.0.7653", 3), 1u) << log_.all();
    EXPECT_EQ(log_.count("[ Srvc ] I Process start: PID=", 2), 1u);
    EXPECT_EQ(log_.count("argc=1", 2), 1u);
    EXPECT_EQ(log_.count("[ Srvc ] I Tick=1000", 2), 1u);
    EXPECT_EQ(log_.count("SERVICE_RUNNING"), 0u);
}

// Stop, shutdown and pre-shutdown each stop the service the same way; a
// second stop control is ignored once the state left RUNNING, and an
// interrogate while stopping reports STOP_PENDING with the current checkpoint.
TEST_F(ServiceHost, EachStopControlStopsOnceAndInterrogateReportsStopPending) {
    for (uint32_t control : {ZVP_SERVICE_CONTROL_STOP, ZVP_SERVICE_CONTROL_SHUTDOWN, ZVP_SERVICE_CONTROL_PRESHUTDOWN}) {
        SCOPED_TRACE(control);
        zv_notify_socket sock;
        setenv("NOTIFY_SOCKET", sock.path().c_str(), 1);
        log_.clear();
        zv_log_reset_for_testing();
        // Runs on the service main while it stops: the handler's answers to
        // both controls have arrived once the interrogate's report is read.
        zv_service_set_stop_pending_hook_for_testing([&] {
            zvp_service_post_control(control);
            zvp_service_post_control(ZVP_SERVICE_CONTROL_INTERROGATE);
            int stop_pending_2 = 0;
            sock.read_until([&](const std::string& r) {
                return zv_notify_socket::field(r, "STATUS") == "STOP_PENDING checkpoint=2 wait_hint=5000 exit=0" &&
                       ++stop_pending_2 == 2;
            });
        });
        std::thread process([] { EXPECT_EQ(run_process(), 0); });
        ASSERT_TRUE(sock.read_until([](const std::string& r) { return is_state(r, "RUNNING"); }));
        ASSERT_TRUE(zvp_service_post_control(control));
        process.join();
        sock.read_until([](const std::string& r) { return is_state(r, "STOPPED"); });

        const std::vector<std::string> expected = {
            "START_PENDING checkpoint=1 wait_hint=3000 exit=0", "RUNNING checkpoint=0 wait_hint=0 exit=0",
            "STOP_PENDING checkpoint=1 wait_hint=5000 exit=0",  "STOP_PENDING checkpoint=2 wait_hint=5000 exit=0",
            "STOP_PENDING checkpoint=2 wait_hint=5000 exit=0",  // the interrogate
            "STOPPED checkpoint=0 wait_hint=0 exit=0"};
        EXPECT_EQ(sock.statuses(), expected);
        const std::string handled = "[ Srvc ] I ServiceCtrlHandlerEx: dwControl=" + std::to_string(control);
        EXPECT_EQ(log_.count(handled, 2), 2u) << log_.all();
        EXPECT_EQ(log_.count("[ Srvc ] I ServiceCtrlHandlerEx: dwControl=4", 2), 1u);
        EXPECT_EQ(log_.count("[ Srvc ] I SERVICE_CONTROL_STOP/SHUTDOWN/PRESHUTDOWN received, tick=1000", 3), 1u);
        for (const char* line : {"[ Srvc ] I SERVICE_RUNNING", "[ Srvc ] I SERVICE_STOP_PENDING (event signaled)",
                                 "[ Srvc ] I Threads exited, elapsed since stop request = 0 ms",
                                 "[ Srvc ] I SERVICE_STOPPED, total stop time = 0 ms"})
            EXPECT_EQ(log_.count(line, 3), 1u) << line;
        EXPECT_EQ(log_.count("SERVICE_STOPPED", 3), 2u);
    }
}

// Without its stop event the service reports STOPPED with the error as its
// exit code, straight from START_PENDING, and the process ends normally.
TEST_F(ServiceHost, StopEventFailureStopsFromStartPending) {
    zv_service_fail_stop_event_for_testing(true);
    EXPECT_EQ(run_process(), 0);
    sock_.read_until([](const std::string& r) { return is_state(r, "STOPPED"); });
    const std::vector<std::string> expected = {"START_PENDING checkpoint=1 wait_hint=3000 exit=0",
                                               "STOPPED checkpoint=0 wait_hint=0 exit=8"};
    EXPECT_EQ(sock_.statuses(), expected);
    EXPECT_EQ(log_.count("SERVICE_RUNNING"), 0u);
}

// A second dispatcher while one runs is refused, and the running one is
// left as it was.
TEST_F(ServiceHost, ASecondDispatcherIsRefused) {
    static int32_t nested_error;
    static bool nested_started;
    nested_error = 0;
    nested_started = true;
    const zvp_service_table_entry table{
        "OuterService", [](uint32_t, char**) {
            const zvp_service_table_entry inner{"InnerService", [](uint32_t, char**) {}};
            nested_started = zvp_service_start_dispatcher(&inner, &nested_error);
        }};
    EXPECT_TRUE(zvp_service_start_dispatcher(&table));
    EXPECT_FALSE(nested_started);
    EXPECT_EQ(nested_error, ZVP_ERROR_SERVICE_ALREADY_RUNNING);
}

// A control handler that cannot be registered (the manager dispatched the
// main under another name): the main returns without reporting anything.
TEST_F(ServiceHost, HandlerRegistrationFailureReportsNothing) {
    const zvp_service_table_entry table{"AnotherService", ServiceMain};
    int32_t error = -1;
    EXPECT_TRUE(zvp_service_start_dispatcher(&table, &error));
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(sock_.read_until([](const std::string&) { return true; }, 0));
    EXPECT_TRUE(sock_.reports().empty());
    EXPECT_EQ(log_.count("SERVICE_RUNNING"), 0u);
}
