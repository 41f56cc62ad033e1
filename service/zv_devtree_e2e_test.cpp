// The device tree across processes: the driver host in one process publishes
// its readers, the service's health monitor in another finds and restarts
// them, and the tree behaves when the host dies or two services act at once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "zv_service_test_fixture.h"
#include "zvp_files.h"
#include "zvp_named_event.h"
#include "zvp_sync.h"

namespace {

constexpr const char* kReady[2] = {"Global\\test-host-ready-0", "Global\\test-host-ready-1"};
constexpr const char* kQuit[2] = {"Global\\test-host-quit-0", "Global\\test-host-quit-1"};
constexpr const char* kGo = "Global\\test-requesters-go";
constexpr const char* kReaderId = "USB\\VID_6E3A&PID_0E01\\1";
constexpr const char* kOtherReaderId = "USB\\VID_6E3B&PID_0E01\\1";

int exit_code(pid_t pid, int options = 0) {
    int status = 0;
    waitpid(pid, &status, options);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 0xFF;
}

// The host process (number n of two): a driver host with one reader of the
// vendor on its bus, ready once the node is published, until told to quit.
// Its exit code is the number of changes the tree made to the node, plus 100
// when the node did not end started. A reader plugged in but not added has no
// node until a re-enumeration. It runs on a clock of its own,
// auto-advancing, so the driver's start passes its own waits; it is outside
// the parent's virtual time.
enum class plugged { start_fails, started, not_added };

[[noreturn]] void run_host(int n, plugged how, uint16_t vid) {
    zvp_clock_install(new zvp_virtual_clock(zvp_virtual_clock::kDefaultStart, true));
    alarm(20);
    reader_unit u(vid);
    zvp_driver_host host;
    if (host.load_library(ZV_DRIVER_LIBRARY_PATH) != STATUS_SUCCESS) _exit(90);
    int code = 0;
    {
        zvp_usb_bus bus(host);
        // No interfaces: the device cannot start until healed.
        if (how == plugged::start_fails) u.reader.config().interfaces = std::vector<std::vector<zvp_usb_pipe_info>>{};
        const std::string id = bus.plug(&u.reader, how != plugged::not_added);
        u.reader.config().interfaces.reset();  // only a restart brings it up
        zvp_devnode_state st;
        if (id != (vid == 0x6E3A ? kReaderId : kOtherReaderId) ||
            bus.node_state(id, &st) != (how != plugged::not_added) ||
            (how != plugged::not_added && st.problem != (how == plugged::start_fails ? 10u : 0u)))
            _exit(91);
        // Both opened before the parent hears of it: the parent may stop this
        // process at any point after, and must not find it holding the
        // named events' folder lock.
        zvp_named_event* ready = zvp_named_event_open(kReady[n]);
        zvp_named_event* quit = zvp_named_event_open(kQuit[n]);
        zvp_named_event_set(ready);
        zvp_named_event_wait(quit, ZVP_INFINITE);
        code = static_cast<int>(bus.history().size());
        if (!bus.node_state(id, &st) || (st.status & ZVP_DN_STARTED) == 0) code += 100;
    }
    host.unload();
    _exit(code);
}

// The class's nodes as this process sees them.
std::vector<std::string> biometric_nodes() {
    std::vector<std::string> out;
    zvp_devinfo_set* set = zvp_devtree_get_class_devices(ZVP_GUID_DEVCLASS_BIOMETRIC);
    std::string id;
    for (uint32_t i = 0; zvp_devtree_instance_id(set, i, &id) == ERROR_SUCCESS; ++i) out.push_back(id);
    zvp_devtree_destroy_list(set);
    return out;
}

uint32_t index_of(zvp_devinfo_set* set, const std::string& want) {
    std::string id;
    uint32_t i = 0;
    while (zvp_devtree_instance_id(set, i, &id) == ERROR_SUCCESS && id != want) ++i;
    return i;
}

// Disables or enables the index-th node of set, as the health monitor does.
int32_t change(zvp_devinfo_set* set, uint32_t index, zvp_dics_state state) {
    const int32_t e = zvp_devtree_set_property_change(set, index, state);
    return e != ERROR_SUCCESS ? e : zvp_devtree_call_class_installer(set, index);
}

// Files the tree left in the shared folder.
size_t shared_files() {
    size_t n = 0;
    const std::string dir = zvp_system_root() + "/.devtree";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

}  // namespace

// The parent stands for the service: a manual clock that nobody advances, so
// a wait for the host's answer lasts until it comes (the host is outside this
// process's virtual time). Hosts are forked while this process has one thread
// (threads do not survive a fork; ThreadSanitizer refuses new ones after).
class DeviceTreeAcrossProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        zv_log_reset_for_testing();
        zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "fplog", 1);
        zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "srvclevel", 0);
        zv_log_init();
        zv_health_monitor_init();
        for (int n = 0; n < 2; ++n) {
            ready_[n] = zvp_named_event_create(kReady[n], false, false);
            quit_[n] = zvp_named_event_create(kQuit[n], true, false);
        }
    }
    void TearDown() override {
        zv_health_monitor_term();
        for (int n = 0; n < 2; ++n) {
            zvp_named_event_close(ready_[n]);
            zvp_named_event_close(quit_[n]);
        }
        zv_log_close();
        zv_log_reset_for_testing();
    }
    pid_t fork_host(int n, plugged how, uint16_t vid = 0x6E3A) {
        const pid_t pid = zvp_fork_for_testing();
        if (pid == 0) run_host(n, how, vid);
        return pid;
    }
    void wait_ready(int n) { EXPECT_EQ(zvp_named_event_wait(ready_[n], ZVP_INFINITE), ZVP_WAIT_OBJECT_0); }
    // Runs one disable of the node on a platform thread (it waits on the
    // clock for the answer) while meanwhile runs here.
    int32_t disable_while(const std::string& id, const std::function<void()>& meanwhile) {
        zvp_devinfo_set* set = zvp_devtree_get_class_devices(ZVP_GUID_DEVCLASS_BIOMETRIC);
        const uint32_t index = index_of(set, id);
        int32_t result = -1;
        zvp_thread* t = zvp_thread_start([&] { result = change(set, index, ZVP_DICS_DISABLE); });
        EXPECT_TRUE(env_.clock().wait_for_waiters(1));
        meanwhile();
        zvp_thread_close(t);
        zvp_devtree_destroy_list(set);
        return result;
    }

    zvp_test_environment env_;
    zv_log_capture log_;
    zvp_named_event* ready_[2] = {};
    zvp_named_event* quit_[2] = {};
};

// A reader that failed to start in the host process (problem 10) is found
// by the health monitor here through the tree and restarted (disable, wait
// for the stop, enable); it comes up, as both processes see.
TEST_F(DeviceTreeAcrossProcesses, HealthMonitorRestartsAReaderOfAnotherProcess) {
    const pid_t host = fork_host(0, plugged::start_fails);
    wait_ready(0);

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(EnumAndControlDevice());
    // Measured, not asserted: one scan with its restart across the processes.
    std::printf("scan and safe restart across processes: %.3f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());

    EXPECT_EQ(log_.count(std::string("device PnP problem detected, errcode=10, restarting ") + kReaderId, 4), 1u)
        << log_.all();
    EXPECT_EQ(log_.count("failed"), 0u) << log_.all();
    zvp_devinfo_set* set = zvp_devtree_get_class_devices(ZVP_GUID_DEVCLASS_BIOMETRIC);
    std::string id;
    zvp_devnode_state st;
    ASSERT_EQ(zvp_devtree_instance_id(set, 0, &id), ERROR_SUCCESS);
    EXPECT_EQ(id, kReaderId);
    ASSERT_EQ(zvp_devtree_node_status(set, 0, &st), ERROR_SUCCESS);
    EXPECT_EQ(st.status, ZVP_DN_DRIVER_LOADED | ZVP_DN_STARTED);
    EXPECT_EQ(st.problem, 0u);
    zvp_devtree_destroy_list(set);
    zvp_named_event_set(quit_[0]);
    EXPECT_EQ(exit_code(host), 2);  // disable, enable; started
    EXPECT_EQ(shared_files(), 0u);  // the host's detach took its files
}

// A reader plugged into the host process but never added has no node; a
// re-enumeration from this process brings it up there.
TEST_F(DeviceTreeAcrossProcesses, AReenumerationAddsAReaderOfAnotherProcess) {
    const pid_t host = fork_host(0, plugged::not_added);
    wait_ready(0);
    EXPECT_TRUE(biometric_nodes().empty());
    uint32_t root = 0;
    ASSERT_EQ(zvp_devtree_locate_root(&root), ERROR_SUCCESS);
    EXPECT_EQ(zvp_devtree_reenumerate(root), ERROR_SUCCESS);
    EXPECT_EQ(biometric_nodes(), std::vector<std::string>{kReaderId});
    zvp_named_event_set(quit_[0]);
    EXPECT_EQ(exit_code(host), 1);  // the re-enumeration; started
}

// The host dies with a request outstanding (stopped, so it cannot take it,
// then killed): the requester's bounded wait ends with ERROR_FILE_NOT_FOUND,
// the node read from the dead host is not reported (never as started), it
// leaves the tree, and the dead host's files are removed. A host that lives
// but does not answer in time gives ERROR_TIMEOUT, and its request is
// withdrawn: it never runs once the host goes on.
TEST_F(DeviceTreeAcrossProcesses, AHostThatDiesOrHangsEndsTheRequestWithAClearError) {
    const pid_t slow = fork_host(0, plugged::started);
    const pid_t dying = fork_host(1, plugged::started, 0x6E3B);
    wait_ready(0);
    wait_ready(1);

    ASSERT_EQ(kill(slow, SIGSTOP), 0);
    waitpid(slow, nullptr, WUNTRACED);
    EXPECT_EQ(disable_while(kReaderId, [&] { env_.clock().advance_ms(5000); }), ERROR_TIMEOUT);
    ASSERT_EQ(kill(slow, SIGCONT), 0);
    zvp_named_event_set(quit_[0]);
    EXPECT_EQ(exit_code(slow), 0);  // no change reached the node; started

    zvp_devinfo_set* before = zvp_devtree_get_class_devices(ZVP_GUID_DEVCLASS_BIOMETRIC);
    zvp_devnode_state st;
    ASSERT_EQ(zvp_devtree_node_status(before, index_of(before, kOtherReaderId), &st), ERROR_SUCCESS);
    EXPECT_NE(st.status & ZVP_DN_STARTED, 0u);
    ASSERT_EQ(kill(dying, SIGSTOP), 0);
    waitpid(dying, nullptr, WUNTRACED);
    EXPECT_EQ(disable_while(kOtherReaderId,
                            [&] {
                                ASSERT_EQ(kill(dying, SIGKILL), 0);
                                exit_code(dying);
                                env_.clock().advance_ms(5000);
                            }),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(zvp_devtree_node_status(before, index_of(before, kOtherReaderId), &st), ERROR_FILE_NOT_FOUND);
    zvp_devtree_destroy_list(before);
    EXPECT_TRUE(biometric_nodes().empty());
    EXPECT_EQ(shared_files(), 0u);
}

// Two service processes act on one reader at once, each disabling and
// enabling it in turn. The host runs their requests one at a time: every
// request gets its own answer, every change reaches the node, and nothing is
// left in the shared folder.
TEST(DeviceTreeTwoRequesters, EveryRequestOfTwoProcessesAtOnceIsRunAndAnswered) {
    zvp_test_environment env{zvp_test_environment::options::auto_advancing()};
    zvp_named_event* go = zvp_named_event_create(kGo, true, false);
    constexpr int kRounds = 5;
    // Forked first, while this process has one thread; they wait for the host.
    pid_t requesters[2];
    for (pid_t& pid : requesters) {
        pid = zvp_fork_for_testing();
        if (pid != 0) continue;
        // Another process, on the real clock: the host answers within its bound.
        zvp_clock_install(nullptr);
        alarm(20);
        if (zvp_named_event_wait(go, ZVP_INFINITE) != ZVP_WAIT_OBJECT_0) _exit(91);
        int failures = 0;
        for (int i = 0; i < kRounds; ++i) {
            zvp_devinfo_set* set = zvp_devtree_get_class_devices(ZVP_GUID_DEVCLASS_BIOMETRIC);
            std::string seen;
            if (zvp_devtree_instance_id(set, 0, &seen) != ERROR_SUCCESS || seen != kReaderId) _exit(90);
            failures += change(set, 0, ZVP_DICS_DISABLE) != ERROR_SUCCESS;
            failures += change(set, 0, ZVP_DICS_ENABLE) != ERROR_SUCCESS;
            zvp_devtree_destroy_list(set);
        }
        _exit(failures);
    }
    reader_unit u;
    zvp_driver_host host;
    ASSERT_EQ(host.load_library(ZV_DRIVER_LIBRARY_PATH), STATUS_SUCCESS);
    auto bus = std::make_unique<zvp_usb_bus>(host);
    const std::string id = bus->plug(&u.reader);
    zvp_named_event_set(go);
    // Time moves here while the host serves (a start may wait on the clock).
    int codes[2] = {-1, -1};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int done = 0; done < 2 && std::chrono::steady_clock::now() < give_up;) {
        for (int i = 0; i < 2; ++i) {
            int status = 0;
            if (codes[i] < 0 && waitpid(requesters[i], &status, WNOHANG) == requesters[i]) {
                codes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 0xFF;
                ++done;
            }
        }
        zvp_sleep_ms(1);
    }
    EXPECT_EQ(codes[0], 0);
    EXPECT_EQ(codes[1], 0);
    const auto h = bus->history();
    EXPECT_EQ(h.size(), 4u * kRounds);
    zvp_devnode_state st;
    ASSERT_TRUE(bus->node_state(id, &st));
    EXPECT_NE(st.status & ZVP_DN_STARTED, 0u);  // the last change was an enable
    bus.reset();
    host.unload();
    zvp_named_event_close(go);
    EXPECT_EQ(shared_files(), 0u);
}
