// Power and display notifications as the power manager delivers them: the
// suspend and resume relay, the display-off end of enrollment hosts (child
// processes of this test only) and the display-on health check.
#include "zv_power_handlers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "zv_child_image_testing.h"
#include "zv_service_test_fixture.h"
#include "zvp_named_event.h"
#include "zvp_process.h"

extern char** environ;

namespace {

uint32_t display(uint32_t value, uint32_t type = PBT_POWERSETTINGCHANGE, uint32_t length = 4,
                 zvp_guid setting = GUID_CONSOLE_DISPLAY_STATE) {
    zvp_power_setting s{setting, length, {}};
    std::memcpy(s.data, &value, sizeof value);
    return PowerNotificationCallback(nullptr, type, &s);
}

}  // namespace

class PowerHandlers : public ServiceWithReaders {
protected:
    void SetUp() override {
        ServiceWithReaders::SetUp();
        zvp_process_set_scope(static_cast<uint32_t>(getpid()));  // never anything this test did not start
    }
};

// Display off ends every process whose executable is named
// "BioEnrollmentHost.exe" in any case, each with its own line, and no other:
// not a longer name, not one that merely contains it. The name is longer than
// the kernel's 15-character command name, so it is read whole.
TEST_F(PowerHandlers, DisplayOffEndsEveryEnrollmentHostAndOnlyThose) {
    zv_child_image host_a(env_.root(), "BioEnrollmentHost.exe");
    zv_child_image host_b(env_.root(), "bioenrollmenthost.EXE");
    zv_child_image longer(env_.root(), "BioEnrollmentHost.exe.old");
    zv_child_image other(env_.root(), "MyBioEnrollmentHost.exe");
    for (const zv_child_image* c : {&host_a, &host_b, &longer, &other}) ASSERT_GT(c->pid(), 0);

    EXPECT_EQ(display(0), 0u);

    EXPECT_EQ(log_.count("[ Srvc ] I The display is off.", 3), 1u);
    for (zv_child_image* c : {&host_a, &host_b}) {
        char line[64];
        std::snprintf(line, sizeof line, "[ Srvc ] I Suspend process pid: 0x%04x", static_cast<unsigned>(c->pid()));
        EXPECT_EQ(log_.count(line, 2), 1u) << line << "\n" << log_.all();
        EXPECT_EQ(c->ended_by(true), SIGKILL);
        EXPECT_EQ(zvp_process_requested_exit_code(static_cast<uint32_t>(c->pid())), ZV_ENROLLMENT_HOST_EXIT_CODE);
    }
    EXPECT_EQ(log_.count("Suspend process pid"), 2u);
    EXPECT_EQ(longer.ended_by(false), -1);
    EXPECT_EQ(other.ended_by(false), -1);
}

// The snapshot lists this test's children and nothing outside its scope.
TEST_F(PowerHandlers, SnapshotStaysInsideTheScope) {
    zv_child_image child(env_.root(), "ZvScopeProbeImage");
    bool found = false;
    for (const zvp_process_entry& p : zvp_process_snapshot()) {
        EXPECT_NE(p.pid, 1u);
        EXPECT_NE(p.pid, static_cast<uint32_t>(getpid()));  // descendants only
        found |= p.pid == static_cast<uint32_t>(child.pid()) && p.image == "ZvScopeProbeImage";
    }
    EXPECT_TRUE(found);
    int32_t error = 0;
    EXPECT_EQ(zvp_process_open(1, "init", &error), nullptr);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
}

// Every display notification other than off and on only logs.
TEST_F(PowerHandlers, OtherDisplayNotificationsOnlyLog) {
    struct display_case {
        const char* name;
        uint32_t value, type, length;
        zvp_guid setting;
        const char* line;  // the one line logged, or nullptr
    };
    const zvp_guid other_setting = GUID_MONITOR_POWER_ON;
    const display_case cases[] = {
        {"dimmed", 2, PBT_POWERSETTINGCHANGE, 4, GUID_CONSOLE_DISPLAY_STATE, "[ Srvc ] I The display is dimmed."},
        {"unexpected type", 0, 0x8012, 4, GUID_CONSOLE_DISPLAY_STATE,
         "[ Srvc ] W received an unexpected notification with type 0x00008012."},
        {"other setting", 0, PBT_POWERSETTINGCHANGE, 4, other_setting, nullptr},
        {"short data", 0, PBT_POWERSETTINGCHANGE, 2, GUID_CONSOLE_DISPLAY_STATE, nullptr},
    };
    for (const display_case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        EXPECT_EQ(display(c.value, c.type, c.length, c.setting), 0u);
        EXPECT_EQ(log_.lines().size(), c.line ? 1u : 0u) << log_.all();
        if (c.line) {
            EXPECT_EQ(log_.count(c.line), 1u);
        }
    }
    EXPECT_EQ(zvp_devtree_reenumerations(), 0u);
}

// Display on with a reader in a problem state: one safe restart, and the
// reader comes up.
TEST_F(PowerHandlers, DisplayOnRestartsAFailedReader) {
    reader_unit& u = add_reader();
    break_start(u);
    const std::string id = bus_->plug(&u.reader);
    heal_start(u);

    EXPECT_EQ(display(1), 0u);

    EXPECT_EQ(log_.count("[ Srvc ] I The display is on.", 3), 1u);
    const std::vector<std::string> expected = {"disable " + id, "enable " + id};
    EXPECT_EQ(changes(), expected);
    EXPECT_TRUE(started(id));
    EXPECT_EQ(zvp_devtree_reenumerations(), 0u);
}

// Display on with no reader in the tree re-enumerates it, once per
// notification; a reader plugged in and not yet added comes up with it and
// is then found healthy.
TEST_F(PowerHandlers, DisplayOnWithoutAReaderReenumeratesTheTree) {
    EXPECT_EQ(display(1), 0u);
    EXPECT_EQ(display(1), 0u);
    EXPECT_EQ(zvp_devtree_reenumerations(), 2u);
    EXPECT_EQ(log_.count("[ Srvc ] I Refresh DeviceMgr", 3), 2u);

    reader_unit& u = add_reader();
    const std::string id = bus_->plug(&u.reader, false);
    EXPECT_EQ(display(1), 0u);
    EXPECT_EQ(zvp_devtree_reenumerations(), 3u);
    EXPECT_TRUE(started(id));
    EXPECT_EQ(display(1), 0u);
    EXPECT_EQ(zvp_devtree_reenumerations(), 3u);
    EXPECT_EQ(log_.count("Refresh DeviceMgr"), 3u);
}

// The tree's root cannot be located, or its re-enumeration fails: logged.
TEST_F(PowerHandlers, ReenumerationFailuresAreLogged) {
    zvp_devtree_fault(ZVP_DEVTREE_FAULT_LOCATE_ROOT, 1, ERROR_GEN_FAILURE);
    display(1);
    EXPECT_EQ(log_.count("[ Srvc ] E error at PowerNotificationCallback[zv_power_handlers.cpp:"), 1u);
    EXPECT_EQ(log_.count("]: CM_Locate_DevNodeA failed", 5), 1u);
    EXPECT_EQ(zvp_devtree_reenumerations(), 0u);
    zvp_devtree_fault(ZVP_DEVTREE_FAULT_REENUMERATE, 1, ERROR_GEN_FAILURE);
    display(1);
    EXPECT_EQ(log_.count("]: CM_Reenumerate_DevNode failed", 5), 1u);
}

// Suspend and resume signal the driver's events when it is loaded; without
// it the notification is logged and dropped. Other broadcasts only log.
TEST_F(PowerHandlers, SuspendAndResumeReachTheDriverEvents) {
    struct broadcast_case {
        uint32_t type;
        const char* line;
        int signalled;  // 0 suspend, 1 resume, -1 none
    };
    const broadcast_case cases[] = {
        {PBT_APMSUSPEND, "[ Srvc ] I PBT_APMSUSPEND", 0},
        {PBT_APMRESUMESUSPEND, "[ Srvc ] I  PBT_APMRESUMESUSPEND", 1},
        {PBT_APMPOWERSTATUSCHANGE, "[ Srvc ] I PBT_APMPOWERSTATUSCHANGE", -1},
        {PBT_APMRESUMEAUTOMATIC, "[ Srvc ] I PBT_APMRESUMEAUTOMATIC", -1},
        {99, nullptr, -1},
    };
    // The driver is absent: the events do not exist.
    for (const broadcast_case& c : cases) {
        SCOPED_TRACE(c.type);
        log_.clear();
        EXPECT_EQ(PowerResumeNotificationCallback(nullptr, c.type, nullptr), 0u);
        if (c.line) {
            EXPECT_EQ(log_.count(c.line, 3), 1u) << log_.all();
        }
        EXPECT_EQ(log_.count("]: OpenEvent failed", 5), c.signalled >= 0 ? 1u : 0u);
        EXPECT_EQ(log_.count("E error at PowerResumeNotificationCallback[zv_power_handlers.cpp:"),
                  c.signalled >= 0 ? 1u : 0u);
    }
    // The driver's events exist: each is signalled once, and the handle closed.
    zvp_named_event* events[2] = {zvp_named_event_create(ZV_SUSPEND_EVENT_NAME, false, false),
                                  zvp_named_event_create(ZV_RESUME_EVENT_NAME, false, false)};
    for (const broadcast_case& c : cases) {
        SCOPED_TRACE(c.type);
        log_.clear();
        EXPECT_EQ(PowerResumeNotificationCallback(nullptr, c.type, nullptr), 0u);
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(zvp_named_event_wait(events[i], 0), i == c.signalled ? ZVP_WAIT_OBJECT_0 : ZVP_WAIT_TIMEOUT) << i;
        const size_t relayed = c.signalled >= 0 ? 1u : 0u;
        EXPECT_EQ(log_.count("[ Srvc ] D OpenEvent success", 1), relayed);
        EXPECT_EQ(log_.count("[ Srvc ] D close hEvent success.", 1), relayed);
    }
    for (zvp_named_event* e : events) zvp_named_event_close(e);
}

// Through the power manager: a failed registration is logged with the error
// as an HRESULT; the registrations made hear the broadcasts, on the power
// manager's thread.
TEST_F(PowerHandlers, RegistrationsHearBroadcastsAndLogTheirFailures) {
    zvp_power_fault_register(ERROR_ACCESS_DENIED);
    zv_PowerNotificationInit();
    zvp_power_fault_register(ERROR_NOT_ENOUGH_MEMORY);
    zv_PowerResumeNotificationInit();
    EXPECT_EQ(log_.count("]: Failed to register for power state notifications, hr = 0x80070005", 5), 1u) << log_.all();
    EXPECT_EQ(log_.count("]: Failed to register for power resume notifications, hr = 0x80070008", 5), 1u);
    zv_power_notifications_term();

    zv_PowerNotificationInit();
    zv_PowerResumeNotificationInit();
    zvp_named_event* suspend = zvp_named_event_create(ZV_SUSPEND_EVENT_NAME, false, false);
    uint64_t seq = 0;
    ASSERT_EQ(zvp_power_broadcast(zvp_power_event::display_dimmed, &seq), ERROR_SUCCESS);
    ASSERT_EQ(zvp_power_broadcast(zvp_power_event::suspend, &seq), ERROR_SUCCESS);
    ASSERT_TRUE(zvp_power_wait_delivered(seq, 5000));
    EXPECT_EQ(log_.count("[ Srvc ] I The display is dimmed.", 3), 1u);
    EXPECT_EQ(log_.count("[ Srvc ] I PBT_APMSUSPEND", 3), 1u);
    EXPECT_EQ(zvp_named_event_wait(suspend, 0), ZVP_WAIT_OBJECT_0);
    zv_power_notifications_term();
    zvp_named_event_close(suspend);
}
