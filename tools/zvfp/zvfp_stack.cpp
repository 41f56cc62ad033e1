/*
 * Gives a zvfp command its installed driver stack: it writes the driver's default settings and
 * realm key into the registry when absent, reads and sets the file-log switch, prunes old dated
 * log folders and finds today's newest driver log, and resolves the driver and adapter libraries
 * beside the executable. The adapter choice is process-wide state, so zvfp_select_adapter must run
 * before zvfp_adapter_library_path. zvfp_device ties a virtual reader, its touch sensor and
 * template store to a driver host. bring_up loads, adds and starts the device, then follows any
 * restarts, and shut_down unloads it.
 */
#include "zvfp_stack.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "zv_component.h"
#include "zv_realm.h"
#include "zv_settings.h"
#include "zvp_clock.h"
#include "zvp_files.h"
#include "zvp_registry.h"

namespace {

// The query passes no buffer and only checks whether the value exists. Any success, whatever its
// type, returns early, so a value set by the user survives a later install. A failed write is
// ignored.
void set_dword_if_absent(zvp_reg_key* key, const char* name, uint32_t value) {
    uint32_t type = 0, size = 0;
    if (zvp_reg_query_value(key, name, &type, nullptr, &size) == ERROR_SUCCESS) return;
    zvp_reg_set_value(key, name, ZVP_REG_DWORD, &value, sizeof value);
}

// Local time, formatted as zero-padded yyyymmdd, matching the day-folder names that
// zvfp_prune_logs compares against.
std::string today_log_dir() {
    zvp_calendar c = zvp_calendar_from_100ns(zvp_local_time_precise());
    char day[16];
    std::snprintf(day, sizeof day, "%04u%02u%02u", c.year, c.month, c.day);
    return std::string("C:\\zerinova\\Logs\\") + day;
}

}  // namespace

void zvfp_install() {
    zvp_reg_key* key = nullptr;
    if (zvp_reg_create_key(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, ZVP_KEY_READ | ZVP_KEY_WRITE, &key) ==
        ERROR_SUCCESS) {
        set_dword_if_absent(key, "drvlevel", 2);
        // No display notifications reach the driver here, so the capture
        // polls with finger detection on instead of waiting for a wake.
        set_dword_if_absent(key, "captureMode", 2);
        zvp_reg_close_key(key);
    }
    // The driver opens its realm key but never creates it.
    if (zvp_reg_create_key(ZVP_HKEY_LOCAL_MACHINE, ZV_REALM_KEY_PATH, ZVP_KEY_READ | ZVP_KEY_WRITE, &key) ==
        ERROR_SUCCESS)
        zvp_reg_close_key(key);
}

// A failure to open the key or read the value counts as off. The type is not checked, and only
// exactly 1 is on, so 2 reads as off.
bool zvfp_file_log_on() {
    zvp_reg_key* key = nullptr;
    if (zvp_reg_open_key(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, ZVP_KEY_READ, &key) != ERROR_SUCCESS) return false;
    uint32_t value = 0, size = sizeof value;
    const bool on = zvp_reg_query_value(key, "fplog", nullptr, &value, &size) == ERROR_SUCCESS && value == 1;
    zvp_reg_close_key(key);
    return on;
}

bool zvfp_set_file_log(bool on) {
    zvp_reg_key* key = nullptr;
    // Create rather than open, so the switch can be set before zvfp_install has made the key.
    if (zvp_reg_create_key(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, ZVP_KEY_READ | ZVP_KEY_WRITE, &key) !=
        ERROR_SUCCESS)
        return false;
    const uint32_t value = on ? 1 : 0;
    const bool ok = zvp_reg_set_value(key, "fplog", ZVP_REG_DWORD, &value, sizeof value) == ERROR_SUCCESS;
    zvp_reg_close_key(key);
    return ok;
}

namespace {

// The driver's LogDirectory setting, "" when it is not a string.
std::string configured_log_dir() {
    zvp_reg_key* key = nullptr;
    if (zvp_reg_open_key(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, ZVP_KEY_READ, &key) != ERROR_SUCCESS) return "";
    char dir[520] = {};
    // The size is one less than the buffer, so the last byte stays zero and the string is
    // terminated even when the stored value fills the buffer.
    uint32_t type = 0, size = sizeof dir - 1;
    const bool ok = zvp_reg_query_value(key, "LogDirectory", &type, dir, &size) == ERROR_SUCCESS;
    zvp_reg_close_key(key);
    return ok && type == ZVP_REG_SZ ? std::string(dir) : "";
}

// Exactly eight ASCII digits. The date itself is not checked, so "99999999" also passes.
bool is_day_folder(const std::string& name) {
    if (name.size() != 8) return false;
    for (char c : name)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// keep_days 7 subtracts 6 days, so the oldest name kept is six days back. Removing every earlier
// name leaves seven days, today included. keep_days 1 subtracts nothing and keeps only today.
void zvfp_prune_logs(int keep_days) {
    // The oldest day kept, as the log names its folders (local date).
    const uint64_t day_100ns = 86400ull * 10000000ull;
    const zvp_calendar c =
        zvp_calendar_from_100ns(zvp_local_time_precise() - static_cast<uint64_t>(keep_days - 1) * day_100ns);
    char oldest[16];
    std::snprintf(oldest, sizeof oldest, "%04u%02u%02u", c.year, c.month, c.day);
    std::vector<std::string> dirs = {"C:\\zerinova\\Logs\\"};
    if (std::string configured = configured_log_dir(); !configured.empty()) dirs.push_back(configured);
    for (const std::string& dir : dirs) {
        std::error_code ec;
        // An unreadable or missing folder sets ec and yields an empty iteration rather than
        // throwing.
        const std::filesystem::path host = zvp_map_path(dir);
        for (const auto& e : std::filesystem::directory_iterator(host, ec)) {
            const std::string name = e.path().filename().string();
            // A folder of another day only; a missing one or a failed removal
            // is left for the next run.
            if (is_day_folder(name) && name < oldest && e.is_directory(ec)) std::filesystem::remove_all(e.path(), ec);
        }
    }
}

std::string zvfp_driver_log_path() {
    std::string found;
    uint32_t best = 0;
    // Only names of the form <prefix><number>.htm count. The highest number wins, and on equal
    // numbers (>=) the one enumerated last wins. Since best starts at 0, a file numbered 0 is
    // still found.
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

namespace {

// When /proc/self/exe cannot be read or has no such file beside it, the build-time path is
// returned unchecked.
std::string library_beside_self(const char* name, const char* built) {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        std::filesystem::path beside = self.parent_path() / name;
        if (std::filesystem::exists(beside, ec)) return beside.string();
    }
    return built;
}

vr_moc_state flash_state() {
    vr_moc_state s;
    s.flash = "C:\\zerinova\\vreader\\flash.bin";
    return s;
}

}  // namespace

std::string zvfp_driver_library_path() { return library_beside_self("ZerinFpDriverUmdf.so", ZV_DRIVER_LIBRARY_PATH); }
namespace {
// Written only by zvfp_select_adapter and read when the adapter path is resolved.
zvfp_adapter g_adapter = zvfp_adapter::moc;  // one command per process: set once, before the stack comes up
}  // namespace

void zvfp_select_adapter(zvfp_adapter adapter) { g_adapter = adapter; }
zvfp_adapter zvfp_selected_adapter() { return g_adapter; }

std::string zvfp_adapter_library_path() {
    if (g_adapter == zvfp_adapter::ess)
        return library_beside_self("ZerinMocEssAdapter.so", ZV_ESS_ADAPTER_LIBRARY_PATH);
    return library_beside_self("ZerinMocAdapter.so", ZV_ADAPTER_LIBRARY_PATH);
}

// Members are built in declaration order: reader, then mcu and touch on it, then moc. So touch
// already exists when the body attaches moc to it.
zvfp_device::zvfp_device(vr_config config) : reader(std::move(config)), moc(reader, flash_state()) {
    vr_moc_attach(moc, touch);
}
zvfp_device::~zvfp_device() { shut_down(); }

NTSTATUS zvfp_device::bring_up(const std::string& library) {
    NTSTATUS st = host.load_library(library);
    if (!NT_SUCCESS(st)) return st;
    // A link, when one is set, stands between the host and the reader. Otherwise the reader is the
    // USB function.
    st = host.add_device(link ? link : &reader, &device);
    if (!NT_SUCCESS(st)) return st;
    // A failed start still goes on to settle. The returned status stays the start's, not settle's.
    st = host.start_device(device);
    // A firmware update restarts the reader (into its bootloader, then into
    // the new application): the bus brings each restart up as a new device.
    restarts = host.settle();
    // The last device the host holds is the one left after any restarts, or null when none
    // remains.
    device = host.devices().empty() ? nullptr : host.devices().back();
    return st;
}

// The destructor calls this again, so clearing device leaves no pointer to an unloaded driver's
// device.
void zvfp_device::shut_down() {
    host.unload();
    device = nullptr;
}
