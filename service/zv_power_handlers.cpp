#include "zv_power_handlers.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "zv_health_monitor.h"
#include "zv_log.h"
#include "zvp_device_tree.h"
#include "zvp_named_event.h"
#include "zvp_process.h"
#include "zvp_status.h"

namespace {

// Opens the driver's event, signals it and closes it again. A driver that
// is not loaded (no event) is logged and the notification is not relayed.
void signal_driver_event(const char* name) {
    zvp_named_event* e = zvp_named_event_open(name);
    if (!e) {
        ZV_LOG_E_IN("PowerResumeNotificationCallback", "OpenEvent failed");
        return;
    }
    ZV_LOG_D("OpenEvent success");
    zvp_named_event_set(e);
    zvp_named_event_close(e);
    ZV_LOG_D("close hEvent success.");
}

void on_display_on() {
    if (EnumAndControlDevice()) return;
    ZV_LOG_M("Refresh DeviceMgr");
    uint32_t root = 0;
    if (zvp_devtree_locate_root(&root) != ERROR_SUCCESS) {
        ZV_LOG_E_IN("PowerNotificationCallback", "CM_Locate_DevNodeA failed");
        return;
    }
    if (zvp_devtree_reenumerate(root) != ERROR_SUCCESS)
        ZV_LOG_E_IN("PowerNotificationCallback", "CM_Reenumerate_DevNode failed");
}

// Both registrations live from start-up to process end; the callbacks run
// on the power manager's thread.
zvp_power_registration* g_display_registration = nullptr;
zvp_power_registration* g_resume_registration = nullptr;

}  // namespace

void zv_EndEnrollmentHosts() {
    std::vector<zvp_process_entry> hosts;
    for (zvp_process_entry& p : zvp_process_snapshot())
        if (strcasecmp(p.image.c_str(), ZV_ENROLLMENT_HOST_IMAGE) == 0) hosts.push_back(std::move(p));
    for (const zvp_process_entry& host : hosts) {
        ZV_LOG_I("Suspend process pid: 0x%04x", host.pid);
        // Opened only while it still runs the image it was listed with: the
        // pid may belong to another program by now.
        zvp_process* proc = zvp_process_open(host.pid, host.image);
        if (!proc) continue;  // gone, another program now, or not ours to end
        zvp_process_terminate(proc, ZV_ENROLLMENT_HOST_EXIT_CODE);
        zvp_process_close(proc);
    }
}

uint32_t PowerResumeNotificationCallback(void*, uint32_t type, const void*) {
    switch (type) {
        case PBT_APMSUSPEND:
            ZV_LOG_M("PBT_APMSUSPEND");
            signal_driver_event(ZV_SUSPEND_EVENT_NAME);
            break;
        case PBT_APMRESUMESUSPEND:
            ZV_LOG_M(" PBT_APMRESUMESUSPEND");
            signal_driver_event(ZV_RESUME_EVENT_NAME);
            break;
        case PBT_APMPOWERSTATUSCHANGE:
            ZV_LOG_M("PBT_APMPOWERSTATUSCHANGE");
            break;
        case PBT_APMRESUMEAUTOMATIC:
            ZV_LOG_M("PBT_APMRESUMEAUTOMATIC");
            break;
        default:
            break;
    }
    return 0;
}

uint32_t PowerNotificationCallback(void*, uint32_t type, const void* setting) {
    if (type != PBT_POWERSETTINGCHANGE) {
        ZV_LOG_W("received an unexpected notification with type 0x%08X.", type);
        return 0;
    }
    const auto* s = static_cast<const zvp_power_setting*>(setting);
    if (!s || !zvp_guid_equal(s->power_setting, GUID_CONSOLE_DISPLAY_STATE) || s->data_length != 4) return 0;
    uint32_t value;
    std::memcpy(&value, s->data, sizeof value);
    if (value == 0) {
        ZV_LOG_M("The display is off.");
        zv_EndEnrollmentHosts();
    } else if (value == 1) {
        ZV_LOG_M("The display is on.");
        on_display_on();
    } else {
        ZV_LOG_M("The display is dimmed.");
    }
    return 0;
}

void zv_PowerResumeNotificationInit() {
    const int32_t e =
        zvp_power_register_suspend_resume(PowerResumeNotificationCallback, nullptr, &g_resume_registration);
    if (e != ERROR_SUCCESS)
        ZV_LOG_E("Failed to register for power resume notifications, hr = 0x%x",
                 static_cast<unsigned>(zvp_hresult_from_error(e)));
}

void zv_PowerNotificationInit() {
    const int32_t e = zvp_power_register_setting(GUID_CONSOLE_DISPLAY_STATE, PowerNotificationCallback, nullptr,
                                                 &g_display_registration);
    if (e != ERROR_SUCCESS)
        ZV_LOG_E("Failed to register for power state notifications, hr = 0x%x",
                 static_cast<unsigned>(zvp_hresult_from_error(e)));
}

// Unregistering waits for a running callback, so none runs once the log and
// the restart lock go.
void zv_power_notifications_term() {
    for (zvp_power_registration** r : {&g_display_registration, &g_resume_registration}) {
        if (*r) zvp_power_unregister(*r);
        *r = nullptr;
    }
}
