// The device health monitor against the shipped driver (zv_service_test_fixture.h).
#include "zv_health_monitor.h"

#include <gtest/gtest.h>

#include "zv_service_test_fixture.h"
#include "zvp_sync.h"

class HealthMonitor : public ServiceWithReaders {
protected:
    // The fixture made afresh for a table's next case (no readers, an empty
    // log), with one reader added.
    reader_unit& fresh_reader() {
        TearDown();
        readers_.clear();
        SetUp();
        log_.clear();
        return add_reader();
    }
};

namespace {

// How a case's reader comes to its state before the scan.
enum class fault { none, start_fails_once, add_fails_once, failed_after_start, no_driver_installed, no_driver_loaded };

struct problem_case {
    const char* name;
    fault how;
    uint32_t problem;  // what the scan reads
    bool restarted;
    bool started_after;
};

}  // namespace

// Each problem the reader can be in, with the scan's reading and what it did:
// 10, 31, 37 and 43 are restarted (disable, then enable); 28 and a healthy
// reader are only logged.
TEST_F(HealthMonitor, RestartsOnlyTheStartFailureProblems) {
    const problem_case cases[] = {
        {"healthy", fault::none, 0, false, true},
        {"start failed", fault::start_fails_once, 10, true, true},
        {"add failed", fault::add_fails_once, 31, true, true},
        {"failed after start", fault::failed_after_start, 43, true, true},
        {"no driver installed", fault::no_driver_installed, 28, false, true},
        {"driver entry failed", fault::no_driver_loaded, 37, true, false},
    };
    for (const problem_case& c : cases) {
        SCOPED_TRACE(c.name);
        reader_unit& u = fresh_reader();
        if (c.how == fault::start_fails_once) break_start(u);
        if (c.how == fault::add_fails_once) zvp_usb_fault(&u.reader, ZVP_FAULT_WDF_DEVICE_CREATE, 1, STATUS_NO_MEMORY);
        if (c.how == fault::no_driver_loaded) host_.unload();
        const std::string id = bus_->plug(&u.reader);
        EXPECT_EQ(id, "USB\\VID_6E3A&PID_0E01\\1");
        heal_start(u);
        if (c.how == fault::failed_after_start) bus_->force_problem(id, 43);
        if (c.how == fault::no_driver_installed) bus_->force_problem(id, 28);
        EXPECT_EQ(node(id).problem, c.problem);

        EXPECT_TRUE(EnumAndControlDevice());

        EXPECT_EQ(log_.count("[ Srvc ] D device: " + id, 1), 1u) << log_.all();
        char status_line[80];
        std::snprintf(status_line, sizeof status_line, "[ Srvc ] D cm_status=0x%08x, cm_problem=0x%x",
                      c.problem ? ZVP_DN_HAS_PROBLEM | (c.problem == 43 || c.problem == 28 ? 0xA : 0) : 0xA, c.problem);
        EXPECT_EQ(log_.count(status_line, 1), 1u) << status_line << "\n" << log_.all();
        const std::string restarting =
            "[ Srvc ] W device PnP problem detected, errcode=" + std::to_string(c.problem) + ", restarting " + id;
        EXPECT_EQ(log_.count(restarting, 4), c.restarted ? 1u : 0u);
        const std::vector<std::string> restart = {"disable " + id, "enable " + id};
        EXPECT_EQ(changes(), c.restarted ? restart : std::vector<std::string>{});
        EXPECT_EQ(started(id), c.started_after);
        EXPECT_EQ(log_.count("Safe restart failed"), 0u);
    }
}

// Two matching readers with problem 10 are restarted one after the other; a
// device of another maker in the class is listed and left alone.
TEST_F(HealthMonitor, RestartsTwoFailedReadersInTurnAndLeavesOtherDevices) {
    reader_unit& other = add_reader(0x1234);
    reader_unit& a = add_reader();
    reader_unit& b = add_reader();
    break_start(other);
    break_start(a);
    break_start(b);
    const std::string other_id = bus_->plug(&other.reader);
    const std::string a_id = bus_->plug(&a.reader);
    const std::string b_id = bus_->plug(&b.reader);
    heal_start(a);
    heal_start(b);

    EXPECT_TRUE(EnumAndControlDevice());

    const std::vector<std::string> expected = {"disable " + a_id, "enable " + a_id, "disable " + b_id,
                                               "enable " + b_id};
    EXPECT_EQ(changes(), expected);
    EXPECT_TRUE(started(a_id));
    EXPECT_TRUE(started(b_id));
    EXPECT_EQ(node(other_id).problem, 10u);
    EXPECT_EQ(log_.count("[ Srvc ] D device: USB\\VID_1234&PID_0E01\\1", 1), 1u);
    EXPECT_EQ(log_.count("cm_status="), 2u);  // only the two readers are read
}

// No reader of this maker: the scan says so (the display handler then
// re-enumerates the tree).
TEST_F(HealthMonitor, NoMatchingReaderGivesFalse) {
    reader_unit& other = add_reader(0x1234);
    bus_->plug(&other.reader);
    EXPECT_FALSE(EnumAndControlDevice());
    EXPECT_TRUE(changes().empty());
}

// A reader that never leaves the started state is polled every 150 ms and
// enabled again once more than 1.5 s have passed.
TEST_F(HealthMonitor, ReaderThatNeverStopsIsEnabledAfterTheBound) {
    reader_unit& u = add_reader();
    const std::string id = bus_->plug(&u.reader);
    bus_->force_problem(id, 43);
    bus_->veto_stop(id, true);

    EXPECT_TRUE(EnumAndControlDevice());

    const auto h = bus_->history();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].what, "disable");
    EXPECT_EQ(h[1].what, "enable");
    // Polls at 0, 150, ..., 1500 ms find it started; the one at 1650 ms is past the bound.
    EXPECT_EQ(h[1].tick_ms - h[0].tick_ms, 1650u);
    EXPECT_TRUE(started(id));
}

namespace {

struct tree_fault_case {
    const char* name;
    zvp_devtree_fault_point point;
    uint32_t n;
    bool scan_result;
    std::vector<std::string> lines;  // each logged once
    size_t changes;
};

}  // namespace

// Every failure is logged and ends only its own step: a class that cannot
// be resolved ends the scan, a status that cannot be read skips the device,
// a disable that fails (its parameters or the installer) still enables, and
// two failed enables fail the restart.
TEST_F(HealthMonitor, TreeFailuresAreLoggedAndEndOnlyTheirStep) {
    const tree_fault_case cases[] = {
        {"class",
         ZVP_DEVTREE_FAULT_CLASS_GUID,
         1,
         false,
         {"[ Srvc ] E error at EnumAndControlDevice[zv_health_monitor.cpp:",
          "]: SetupDiClassGuidsFromNameExA(Biometric) failed"},
         0},
        {"status",
         ZVP_DEVTREE_FAULT_NODE_STATUS,
         1,
         true,
         {"[ Srvc ] W CM_Get_DevNode_Status failed for USB\\VID_6E3A&PID_0E01\\1"},
         0},
        {"disable",
         ZVP_DEVTREE_FAULT_CHANGE_STATE,
         1,
         true,
         {"[ Srvc ] E error at ChangeState[zv_health_monitor.cpp:",
          "]: DIF_PROPERTYCHANGE(DISABLE) failed: 5 (0x00000005)"},
         1},
        {"enable",
         ZVP_DEVTREE_FAULT_CHANGE_STATE,
         3,
         true,
         {"]: DIF_PROPERTYCHANGE(ENABLE) failed: 5 (0x00000005)",
          "]: Safe restart failed for USB\\VID_6E3A&PID_0E01\\1"},
         0},
    };
    for (const tree_fault_case& c : cases) {
        SCOPED_TRACE(c.name);
        reader_unit& u = fresh_reader();
        break_start(u);
        const std::string id = bus_->plug(&u.reader);
        heal_start(u);
        zvp_devtree_fault(c.point, c.n, ERROR_ACCESS_DENIED);

        EXPECT_EQ(EnumAndControlDevice(), c.scan_result);

        for (const std::string& line : c.lines) EXPECT_GE(log_.count(line), 1u) << line << "\n" << log_.all();
        EXPECT_EQ(changes().size(), c.changes);
    }
    EXPECT_EQ(log_.count("DIF_PROPERTYCHANGE(ENABLE) failed", 5), 2u);  // two attempts, then the restart fails
}

// A restart of a device that is not there any more logs the missing disable
// and gives up after its two enable attempts.
TEST_F(HealthMonitor, RestartOfAVanishedDeviceFails) {
    const uint64_t start = zvp_tick_ms();
    EXPECT_FALSE(zv_SafeRestartDevice("USB\\VID_6E3A&PID_0E01\\9"));
    EXPECT_EQ(log_.count("[ Srvc ] W Device USB\\VID_6E3A&PID_0E01\\9 not found for DISABLE", 4), 1u);
    EXPECT_EQ(zvp_tick_ms() - start, 400u);  // two look-ups 200 ms apart
}

// The restart lock is made at start-up, never on first use: without the
// start-up a restart refuses to run rather than make a lock of its own.
TEST_F(HealthMonitor, RestartLockComesFromStartUpOnly) {
    reader_unit& u = add_reader();
    const std::string id = bus_->plug(&u.reader);
    zv_health_monitor_term();
    EXPECT_FALSE(zv_SafeRestartDevice(id));
    EXPECT_FALSE(zv_SafeRestartDevice(id));
    EXPECT_TRUE(changes().empty());
    zv_health_monitor_init();
    EXPECT_TRUE(zv_SafeRestartDevice(id));
    EXPECT_EQ(changes().size(), 2u);
}

// Concurrent display-on notifications on platform threads, each the first
// use of the restart lock: restarts run one at a time (each disable is
// followed by its own enable), never interleaved. The reader keeps its
// problem and never stops, so every scan restarts it and each restart
// spends 1.65 s of virtual time polling, long enough for the others to come.
TEST_F(HealthMonitor, ConcurrentScansNeverRestartTwiceAtOnce) {
    reader_unit& u = add_reader();
    const std::string id = bus_->plug(&u.reader);
    bus_->force_problem(id, 43);
    bus_->veto_stop(id, true);
    zvp_thread* t[3];
    for (zvp_thread*& th : t) th = zvp_thread_start([] { EXPECT_TRUE(EnumAndControlDevice()); });
    for (zvp_thread* th : t) zvp_thread_close(th);

    const auto h = bus_->history();
    ASSERT_EQ(h.size(), 6u);
    for (size_t i = 0; i < h.size(); i += 2) {
        EXPECT_EQ(h[i].what, "disable") << i;
        EXPECT_EQ(h[i + 1].what, "enable") << i;
        EXPECT_EQ(h[i + 1].tick_ms - h[i].tick_ms, 1650u) << i;
    }
}

// The rules of the scan: exactly problems 10, 31, 37 and 43 call for a
// restart (none of the codes around them), and the reader is matched by its
// vendor's identifiers with their case.
TEST(HealthMonitorRules, RestartProblemsAndReaderMatch) {
    for (uint32_t problem = 0; problem < 64; ++problem)
        EXPECT_EQ(zv_problem_needs_restart(problem), problem == 10 || problem == 31 || problem == 37 || problem == 43)
            << problem;
    struct id_case {
        const char* id;
        bool reader;
    } const ids[] = {
        {"USB\\VID_6E3A&PID_0E01\\1", true},  {"ROOT\\VEN_ZRV&DEV_0001\\0", true},
        {"USB\\vid_6e3a&PID_0E01\\1", false}, {"ROOT\\ven_zrv&DEV_0001\\0", false},
        {"USB\\VID_6E3B&PID_0E01\\1", false}, {"USB\\VID_1234&PID_6E3A\\1", false},
    };
    for (const id_case& c : ids) EXPECT_EQ(zv_is_reader_instance(c.id), c.reader) << c.id;
}
