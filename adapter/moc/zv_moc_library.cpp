// The adapter library's own start and end: its log and event provider come
// up when the library is loaded and go down when it is unloaded, and the
// storage adapter is given the device-control client to remove templates
// from the MCU.
#include <unistd.h>

#include <cstdint>

#include "zv_io_ctrl.h"
#include "zv_log.h"
#include "zv_sc_cmd.h"
#include "zv_settings.h"
#include "zv_storage_mcu.h"
#include "zvp_sync.h"

namespace {

int32_t send(HANDLE sensor, uint8_t command, const uint8_t* data, size_t len) {
    const zv_sc_cmd_info* info = zv_sc_cmd_find(command);
    uint16_t value = info ? info->value : 1;
    return zv_io_ctrl_WriteReadData(static_cast<zv_sensor_handle>(sensor), value, command, data, len, nullptr, 0);
}

int32_t remove_template(void*, HANDLE sensor, const uint8_t template_id[32]) {
    return send(sensor, ZV_SC_CMD_ENROLL_REMOVE, template_id, 32);
}

int32_t remove_all(void*, HANDLE sensor) { return send(sensor, ZV_SC_CMD_DEL_ALL_FINGERS, nullptr, 0); }

__attribute__((constructor)) void library_attach() {
    zv_event_register();
    zv_log_init();
    zv_trace_register();
    ZV_LOG_I("MOC DLL PROCESS ATTACH(PID:%d TID:%d).", static_cast<int>(getpid()),
             static_cast<int>(zvp_current_thread_id()));
    ZV_LOG_M("1.0.0.7653");
    static const zv_storage_mcu_ops ops = {remove_template, remove_all, nullptr};
    zv_storage_set_mcu_ops(&ops);
}

__attribute__((destructor)) void library_detach() {
    ZV_LOG_I("MOC DLL PROCESS DETACH(PID:%d TID:%d).", static_cast<int>(getpid()),
             static_cast<int>(zvp_current_thread_id()));
    zv_storage_set_mcu_ops(nullptr);
    zv_event_unregister();
    zv_log_close();
    zv_trace_unregister();
}

}  // namespace
