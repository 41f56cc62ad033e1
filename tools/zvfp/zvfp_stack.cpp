#include "zvfp_stack.h"

#include <cstdio>
#include <string>

#include "zv_log.h"
#include "zv_settings.h"
#include "zvp_clock.h"
#include "zvp_files.h"
#include "zvp_registry.h"

namespace {

void set_dword_if_absent(zvp_reg_key* key, const char* name, uint32_t value) {
    uint32_t type = 0, size = 0;
    if (zvp_reg_query_value(key, name, &type, nullptr, &size) == ERROR_SUCCESS) return;
    zvp_reg_set_value(key, name, ZVP_REG_DWORD, &value, sizeof value);
}

std::string today_log_dir() {
    zvp_calendar c = zvp_calendar_from_100ns(zvp_local_time_precise());
    char day[16];
    std::snprintf(day, sizeof day, "%04u%02u%02u", c.year, c.month, c.day);
    return std::string("C:\\zerinova\\Logs\\") + day;
}

}  // namespace

void zvfp_install_and_start_log() {
    zvp_reg_key* key = nullptr;
    if (zvp_reg_create_key(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, ZVP_KEY_READ | ZVP_KEY_WRITE, &key) ==
        ERROR_SUCCESS) {
        set_dword_if_absent(key, "fplog", 1);
        set_dword_if_absent(key, "drvlevel", 2);
        zvp_reg_close_key(key);
    }
    zv_log_init();
    zv_event_register();
}

void zvfp_stop_log() {
    zv_log_close();
    zv_event_unregister();
}

std::string zvfp_driver_log_path() {
    std::string found;
    uint32_t best = 0;
    zvp_find_files(today_log_dir() + "\\" + kZvComponent.file_prefix + "*.htm", [&](const std::string& name, uint64_t) {
        unsigned n = 0;
        std::string fmt = std::string(kZvComponent.file_prefix) + "%u.htm";
        if (std::sscanf(name.c_str(), fmt.c_str(), &n) == 1 && n >= best) {
            best = n;
            found = name;
        }
    });
    return found.empty() ? "" : zvp_map_path(today_log_dir() + "\\" + found);
}

zvfp_link::zvfp_link(vr_config config) : reader(std::move(config)) { device = zvp_wdf_device_create_for_usb(&reader); }

zvfp_link::~zvfp_link() {
    usb.DeInit();
    zvp_wdf_device_delete(device);
}

NTSTATUS zvfp_link::open() {
    NTSTATUS st = usb.Init(device);
    usb.m_Session = &session;
    usb.m_SessionLock = &session_lock;
    return st;
}
