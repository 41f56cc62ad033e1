#include "zv_health_monitor.h"

#include <strings.h>

#include "zv_log.h"
#include "zvp_clock.h"
#include "zvp_status.h"
#include "zvp_sync.h"

namespace {

// Serialises restarts. Created once at start-up: callbacks on different
// threads that each created it on first use could make two locks. A
// platform mutex, so that a thread waiting for it counts as blocked on the
// clock while the holder sleeps through its polling.
zvp_mutex* g_restart_lock = nullptr;

constexpr uint32_t kStopPollMs = 150;
constexpr uint64_t kStopWaitMs = 1500;
constexpr uint32_t kEnableRetryMs = 300;
constexpr uint32_t kNotFoundRetryMs = 200;

// The device of the class whose instance identifier equals instance_id
// (ignoring case); the caller destroys *set_out when it is found.
bool lookup_device(const zvp_guid& class_guid, const std::string& instance_id, zvp_devinfo_set** set_out,
                   uint32_t* index_out) {
    zvp_devinfo_set* set = zvp_devtree_get_class_devices(class_guid);
    if (!set) return false;
    std::string id;
    for (uint32_t i = 0; zvp_devtree_instance_id(set, i, &id) == ERROR_SUCCESS; ++i) {
        if (strcasecmp(id.c_str(), instance_id.c_str()) == 0) {
            *set_out = set;
            *index_out = i;
            return true;
        }
    }
    zvp_devtree_destroy_list(set);
    return false;
}

// Polls until the device left the started state, vanished, or the bound passed.
void wait_for_stop(const std::string& instance_id) {
    const uint64_t start = zvp_tick_ms();
    for (;;) {
        zvp_devinfo_set* set = nullptr;
        uint32_t index = 0;
        if (!lookup_device(ZVP_GUID_DEVCLASS_BIOMETRIC, instance_id, &set, &index)) return;
        zvp_devnode_state st;
        const bool read = zvp_devtree_node_status(set, index, &st) == ERROR_SUCCESS;
        zvp_devtree_destroy_list(set);
        if (read && (st.status & ZVP_DN_STARTED) == 0) return;
        if (zvp_tick_ms() - start > kStopWaitMs) return;
        zvp_sleep_ms(kStopPollMs);
    }
}

bool enable_again(const std::string& instance_id) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        zvp_devinfo_set* set = nullptr;
        uint32_t index = 0;
        if (!lookup_device(ZVP_GUID_DEVCLASS_BIOMETRIC, instance_id, &set, &index)) {
            zvp_sleep_ms(kNotFoundRetryMs);
            continue;
        }
        const bool ok = ChangeState(set, index, ZVP_DICS_ENABLE);
        zvp_devtree_destroy_list(set);
        if (ok) return true;
        zvp_sleep_ms(kEnableRetryMs);
    }
    return false;
}

// One matching device: its status, and a restart when its problem calls for one.
void control_device(zvp_devinfo_set* set, uint32_t index, const std::string& id) {
    zvp_devnode_state st;
    if (zvp_devtree_node_status(set, index, &st) != ERROR_SUCCESS) {
        ZV_LOG_W("CM_Get_DevNode_Status failed for %s", id.c_str());
        return;
    }
    ZV_LOG_D("cm_status=0x%08lx, cm_problem=0x%lx", static_cast<unsigned long>(st.status),
             static_cast<unsigned long>(st.problem));
    if (!zv_problem_needs_restart(st.problem)) return;
    ZV_LOG_W("device PnP problem detected, errcode=%lu, restarting %s", static_cast<unsigned long>(st.problem),
             id.c_str());
    if (!zv_SafeRestartDevice(id)) ZV_LOG_E_IN("EnumAndControlDevice", "Safe restart failed for %s", id.c_str());
}

}  // namespace

bool zv_is_reader_instance(const std::string& instance_id) {
    return instance_id.find("VID_6E3A") != std::string::npos || instance_id.find("VEN_ZRV") != std::string::npos;
}

void zv_health_monitor_init() {
    if (!g_restart_lock) g_restart_lock = zvp_mutex_create(false, nullptr);
}

void zv_health_monitor_term() {
    zvp_mutex_close(g_restart_lock);
    g_restart_lock = nullptr;
}

bool ChangeState(zvp_devinfo_set* set, uint32_t index, zvp_dics_state state) {
    const char* name = state == ZVP_DICS_ENABLE ? "ENABLE" : "DISABLE";
    int32_t e = zvp_devtree_set_property_change(set, index, state);
    if (e != ERROR_SUCCESS) {
        ZV_LOG_E("SetupDiSetClassInstallParams failed: %lu (0x%08lX)", static_cast<unsigned long>(e),
                 static_cast<unsigned long>(e));
        return false;
    }
    e = zvp_devtree_call_class_installer(set, index);
    if (e != ERROR_SUCCESS) {
        ZV_LOG_E("DIF_PROPERTYCHANGE(%s) failed: %lu (0x%08lX)", name, static_cast<unsigned long>(e),
                 static_cast<unsigned long>(e));
        return false;
    }
    return true;
}

bool zv_SafeRestartDevice(const std::string& instance_id) {
    // Without the lock (start-up not run) two restarts could interleave: refuse.
    if (!g_restart_lock || zvp_mutex_wait(g_restart_lock, ZVP_INFINITE) != ZVP_WAIT_OBJECT_0) return false;
    zvp_devinfo_set* set = nullptr;
    uint32_t index = 0;
    if (lookup_device(ZVP_GUID_DEVCLASS_BIOMETRIC, instance_id, &set, &index)) {
        ChangeState(set, index, ZVP_DICS_DISABLE);
        zvp_devtree_destroy_list(set);
    } else {
        ZV_LOG_W("Device %s not found for DISABLE", instance_id.c_str());
    }
    wait_for_stop(instance_id);
    const bool ok = enable_again(instance_id);
    zvp_mutex_release(g_restart_lock);
    return ok;
}

bool EnumAndControlDevice() {
    zvp_guid class_guid{};
    if (zvp_devtree_class_guid_from_name("Biometric", &class_guid) != ERROR_SUCCESS) {
        ZV_LOG_E("SetupDiClassGuidsFromNameExA(Biometric) failed");
        return false;
    }
    zvp_devinfo_set* set = zvp_devtree_get_class_devices(class_guid);
    if (!set) return false;
    bool found = false;
    std::string id;
    for (uint32_t i = 0; zvp_devtree_instance_id(set, i, &id) == ERROR_SUCCESS; ++i) {
        ZV_LOG_D("device: %s", id.c_str());
        if (!zv_is_reader_instance(id)) continue;
        found = true;
        control_device(set, i, id);
    }
    zvp_devtree_destroy_list(set);
    return found;
}
