// The HTML file sink: one directory per day under the log directory, numbered
// part files that rotate once they exceed the deliverable's threshold, and a
// named mutex that keeps appends of several processes apart.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zv_component.h"
#include "zv_log_internal.h"
#include "zv_settings.h"
#include "zvp_files.h"
#include "zvp_registry.h"
#include "zvp_status.h"
#include "zvp_sync.h"

namespace {

constexpr size_t kPathSize = 260;
constexpr const char* kDefaultDirectory = "C:\\zerinova\\Logs\\";
constexpr char kHeader[] =
    "<html><head><meta charset=\"utf-8\"></head><body style=\"font-family:Consolas,monospace\">\n";
constexpr char kFooter[] = "</body></html>\n";
constexpr uint32_t kCloseWaitMs = 200;

struct file_sink_state {
    char day[24] = "";  // "YYYYMMDD" of the open part (room for any 16-bit year)
    uint32_t part = 0;  // 0: not chosen yet for this day
    zvp_file* file = nullptr;
    char path[kPathSize] = "";
    zvp_mutex* mutex = nullptr;
    char directory[kPathSize] = "";  // ends with a backslash unless it did not fit
};

file_sink_state g;  // under the log lock

void write_all(zvp_file* f, const char* data, size_t len) {
    uint32_t written = 0;
    zvp_file_write(f, data, static_cast<uint32_t>(len), &written);  // a failed write loses this line only
}

void close_file() {
    if (g.file) zvp_file_close(g.file);
    g.file = nullptr;
}

// The driver's LogDirectory string. Read straight from the registry: the
// settings reader logs, and this runs under the log lock. An empty value or
// one that does not fit the buffer is not used.
bool read_directory_setting(char (&dir)[kPathSize]) {
    zvp_reg_key* key = nullptr;
    if (zvp_reg_open_key(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, ZVP_KEY_READ, &key) != ERROR_SUCCESS) return false;
    char buf[kPathSize];
    uint32_t size = sizeof buf;
    uint32_t type = ZVP_REG_NONE;
    const int32_t r = zvp_reg_query_value(key, "LogDirectory", &type, buf, &size);
    zvp_reg_close_key(key);
    if (r != ERROR_SUCCESS || type != ZVP_REG_SZ) return false;
    const size_t n = strnlen(buf, size);
    if (n == 0 || n >= sizeof buf) return false;
    memcpy(dir, buf, n);
    dir[n] = '\0';
    if (dir[n - 1] != '\\' && n + 1 < sizeof dir) {
        dir[n] = '\\';
        dir[n + 1] = '\0';
    }
    return true;
}

void load_directory() {
    if (g.directory[0]) return;
    if (kZvComponent.directory_setting && read_directory_setting(g.directory)) return;
    snprintf(g.directory, sizeof g.directory, "%s", kDefaultDirectory);
}

// Part number in a name of the form "<prefix><number>.htm", read as the
// platform's scanf "%u" would read it.
bool parse_part(const std::string& name, uint32_t* part) {
    const size_t plen = strlen(kZvComponent.file_prefix);
    if (name.compare(0, plen, kZvComponent.file_prefix) != 0) return false;
    const char* digits = name.c_str() + plen;
    char* end = nullptr;
    const unsigned long v = strtoul(digits, &end, 10);
    if (end == digits) return false;
    *part = static_cast<uint32_t>(v);
    return true;
}

// The largest part in the day directory, or the one after it when that file
// is already past the threshold; 1 when the day has none.
uint32_t choose_part(const char* day_dir) {
    char pattern[kPathSize];
    const int r = snprintf(pattern, sizeof pattern, "%s\\%s*.htm", day_dir, kZvComponent.file_prefix);
    if (r < 0 || static_cast<size_t>(r) >= sizeof pattern) return 1;
    bool found = false;
    uint32_t best = 0;
    uint64_t best_size = 0;
    zvp_find_files(pattern, [&](const std::string& name, uint64_t size) {
        uint32_t n = 0;
        if (!parse_part(name, &n) || (found && n <= best)) return;
        found = true;
        best = n;
        best_size = size;
    });
    if (!found) return 1;
    return best_size > kZvComponent.rotation_threshold ? best + 1 : best;
}

void open_part() {
    const int r =
        snprintf(g.path, sizeof g.path, "%s%s\\%s%u.htm", g.directory, g.day, kZvComponent.file_prefix, g.part);
    // A path that does not fit would name another file: the line is lost instead.
    if (r < 0 || static_cast<size_t>(r) >= sizeof g.path) {
        g.path[0] = '\0';
        return;
    }
    int32_t error = 0;
    g.file = zvp_file_open(g.path, ZVP_FILE_WRITE | ZVP_FILE_APPEND, ZVP_SHARE_READ | ZVP_SHARE_WRITE, ZVP_OPEN_ALWAYS,
                           0, &error);
    if (!g.file) return;  // this line is lost; the next one tries again
    uint64_t size = 0;
    if (zvp_file_size(g.file, &size) && size == 0) write_all(g.file, kHeader, sizeof kHeader - 1);
}

// Leaves g.file open on the part the next line belongs to (or nullptr).
void select_file(const zvp_calendar& now) {
    char day[sizeof g.day];
    snprintf(day, sizeof day, "%04d%02d%02d", int{now.year}, int{now.month}, int{now.day});
    if (strcmp(day, g.day) != 0) {
        memcpy(g.day, day, sizeof day);
        g.part = 0;
        close_file();
    }

    if (g.part != 0 && g.file) {
        uint64_t size = 0;
        if (zvp_file_size(g.file, &size) && size > kZvComponent.rotation_threshold) {
            close_file();
            ++g.part;
        }
    }
    if (g.part != 0 && g.file) return;

    char day_dir[kPathSize];
    const int r = snprintf(day_dir, sizeof day_dir, "%s%s", g.directory, g.day);
    if (r < 0 || static_cast<size_t>(r) >= sizeof day_dir) return;
    // Only before a scan or an open: an open file keeps its directory, and two
    // directory creations per line would double the cost of a line.
    zvp_create_directory_tree(g.directory);  // failures show up as a failed open
    zvp_create_directory_tree(day_dir);
    if (g.part == 0) g.part = choose_part(day_dir);
    if (!g.file) open_part();
}

bool acquired(zvp_wait_result r) { return r == ZVP_WAIT_OBJECT_0 || r == ZVP_WAIT_ABANDONED; }

}  // namespace

void zv_log_file_append(const char* colour, const char* line, const zvp_calendar& now) {
    load_directory();
    // Without the mutex the append goes ahead without cross-process exclusion.
    if (!g.mutex) g.mutex = zvp_mutex_create(false, kZvComponent.mutex_name);

    char wrapped[kZvLogBufferSize];
    const int r = snprintf(wrapped, sizeof wrapped, "<font color=%s>%s</font><br>\n", colour, line);
    if (r <= 0) return;
    const size_t len = static_cast<size_t>(r) < sizeof wrapped ? static_cast<size_t>(r) : sizeof wrapped - 1;

    const bool owned = g.mutex && acquired(zvp_mutex_wait(g.mutex, ZVP_INFINITE));
    select_file(now);
    if (g.file) write_all(g.file, wrapped, len);
    if (owned) zvp_mutex_release(g.mutex);
}

void zv_log_file_shutdown() {
    bool owned = false;
    if (g.mutex && kZvComponent.close_waits_for_mutex) owned = acquired(zvp_mutex_wait(g.mutex, kCloseWaitMs));
    if (g.file) write_all(g.file, kFooter, sizeof kFooter - 1);
    close_file();
    // Released only when the wait above took it; a timed-out wait owns nothing.
    if (owned) zvp_mutex_release(g.mutex);
    if (g.mutex) zvp_mutex_close(g.mutex);
    g.mutex = nullptr;
}

void zv_log_file_reset() {
    close_file();
    if (g.mutex) zvp_mutex_close(g.mutex);
    g = file_sink_state{};
}
