#include "zv_power_handlers.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "zv_health_monitor.h"
#include "zv_log.h"
#include "zvp_device_tree.h"
#include "zvp_process.h"
#include "zvp_status.h"
#include "zvp_sync.h"

namespace {

// Opens the driver's event, signals it and closes it again. A driver that
// is not loaded (no event) is logged and the notification is not relayed.
void signal_driver_event(const char* name) {
    zvp_event* e = zvp_event_open(name);
    if (!e) {
        ZV_LOG_E_IN("PowerResumeNotificationCallback", "OpenEvent failed");
        return;
    }
    ZV_LOG_D("OpenEvent success");
    zvp_event_set(e);
    zvp_event_close(e);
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

bool same_guid(const zvp_guid& a, const zvp_guid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

void zv_EndEnrollmentHosts() {
    std::vector<uint32_t> pids;
    for (const zvp_process_entry& p : zvp_process_snapshot())
        if (strcasecmp(p.image.c_str(), ZV_ENROLLMENT_HOST_IMAGE) == 0) pids.push_back(p.pid);
    for (uint32_t pid : pids) {
        ZV_LOG_I("Suspend process pid: 0x%04x", pid);
        zvp_process* proc = zvp_process_open(pid);
        if (!proc) continue;  // gone, or not ours to end
        zvp_process_terminate(proc, ZV_ENROLLMENT_HOST_EXIT_CODE);
        zvp_process_close(proc);
    }
}

uint32_t PowerResumeNotificationCallback(void*, uint32_t type, void*) {
    switch (type) {
        case ZV_PBT_APMSUSPEND:
            ZV_LOG_M("PBT_APMSUSPEND");
            signal_driver_event(ZV_SUSPEND_EVENT_NAME);
            break;
        case ZV_PBT_APMRESUMESUSPEND:
            ZV_LOG_M(" PBT_APMRESUMESUSPEND");
            signal_driver_event(ZV_RESUME_EVENT_NAME);
            break;
        case ZV_PBT_APMPOWERSTATUSCHANGE:
            ZV_LOG_M("PBT_APMPOWERSTATUSCHANGE");
            break;
        case ZV_PBT_APMRESUMEAUTOMATIC:
            ZV_LOG_M("PBT_APMRESUMEAUTOMATIC");
            break;
        default:
            break;
    }
    return 0;
}

uint32_t PowerNotificationCallback(void*, uint32_t type, void* setting) {
    if (type != ZV_PBT_POWERSETTINGCHANGE) {
        ZV_LOG_W("received an unexpected notification with type 0x%08X.", type);
        return 0;
    }
    const auto* s = static_cast<const zv_power_setting*>(setting);
    if (!s || !same_guid(s->setting, ZV_GUID_CONSOLE_DISPLAY_STATE) || s->data_length != 4 || !s->data) return 0;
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

// Registration with the platform's power manager comes with its stand-in.
void zv_PowerResumeNotificationInit() {}
void zv_PowerNotificationInit() {}
void zv_power_notifications_term() {}
