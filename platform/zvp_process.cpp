#include "zvp_process.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "zvp_status.h"

namespace {

// Through syscall(): this C library's pidfd header lacks C++ linkage.
int open_pidfd(uint32_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u)); }
int signal_through_pidfd(int fd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0u));
}

std::atomic<uint32_t> g_scope{zvp_process_scope_from_text(std::getenv(ZVP_PROCESS_SCOPE_VARIABLE))};
std::mutex g_exit_codes_m;
std::map<uint32_t, uint32_t> g_exit_codes;

// Base name of the executable; false when it cannot be read.
bool read_image(uint32_t pid, std::string* image) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/exe", pid);
    char target[4096];
    const ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) return false;
    std::string t(target, static_cast<size_t>(n));
    constexpr const char kDeleted[] = " (deleted)";
    if (t.size() > sizeof kDeleted - 1 && t.ends_with(kDeleted)) t.resize(t.size() - (sizeof kDeleted - 1));
    const size_t slash = t.rfind('/');
    *image = slash == std::string::npos ? t : t.substr(slash + 1);
    return !image->empty();
}

// The parent from /proc/<pid>/stat (the field after the state, which follows
// the last ')' since the comm may itself hold parentheses).
bool read_parent(uint32_t pid, uint32_t* parent) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (!f) return false;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // After the ')': a space, the one-letter state, a space, the parent.
    const char* close = std::strrchr(buf, ')');
    if (!close || close[1] != ' ' || !close[2] || close[3] != ' ') return false;
    const char* digits = close + 4;
    char* end = nullptr;
    errno = 0;
    const unsigned long ppid = std::strtoul(digits, &end, 10);
    if (end == digits || *digits < '0' || *digits > '9' || errno || ppid > UINT32_MAX || *end != ' ') return false;
    *parent = static_cast<uint32_t>(ppid);
    return true;
}

// Whether pid descends from ancestor (following parents, bounded).
bool descends_from(uint32_t pid, uint32_t ancestor) {
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        uint32_t parent = 0;
        if (!read_parent(pid, &parent)) return false;
        if (parent == ancestor) return true;
        pid = parent;
    }
    return false;
}

bool in_scope(uint32_t pid) {
    const uint32_t scope = g_scope.load();
    return scope == 0 || descends_from(pid, scope);
}

}  // namespace

struct zvp_process {
    int pidfd;
    uint32_t pid;
    std::string image;
};

std::vector<zvp_process_entry> zvp_process_snapshot() {
    std::vector<zvp_process_entry> out;
    DIR* dir = opendir("/proc");
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(e->d_name, &end, 10);
        if (*end != '\0' || pid == 0 || pid > UINT32_MAX) continue;
        zvp_process_entry p{static_cast<uint32_t>(pid), 0, {}};
        if (!read_image(p.pid, &p.image) || !read_parent(p.pid, &p.parent_pid) || !in_scope(p.pid)) continue;
        out.push_back(std::move(p));
    }
    closedir(dir);
    return out;
}

uint32_t zvp_process_scope_from_text(const char* text) {
    if (!text || !*text) return 0;
    // Only digits: strtoul alone would take a sign (a negative wraps round
    // to any value, 1 among them) and leading blanks.
    const size_t n = std::strlen(text);
    if (n > 10 || std::strspn(text, "0123456789") != n) return UINT32_MAX;
    const unsigned long pid = std::strtoul(text, nullptr, 10);
    return pid > 0 && pid < UINT32_MAX ? static_cast<uint32_t>(pid) : UINT32_MAX;
}

void zvp_process_set_scope(uint32_t pid) { g_scope.store(pid); }
uint32_t zvp_process_scope() { return g_scope.load(); }

// The pidfd pins the process: a signal sent through it reaches that process
// or none, whatever now holds its pid. The checks read /proc/<pid>, which
// names the pinned process only while it lives, so a liveness probe through
// the pidfd after them shows they were of it and not of a successor. Between
// the checks and the signal the process may still execute another program:
// that window is left open (no interface closes it).
zvp_process* zvp_process_open(uint32_t pid, const std::string& image, int32_t* error) {
    auto fail = [&](int fd, int32_t e) -> zvp_process* {
        if (fd >= 0) close(fd);
        if (error) *error = e;
        return nullptr;
    };
    const int fd = open_pidfd(pid);
    if (fd < 0) return fail(-1, errno == ESRCH ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
    std::string current;
    if (!read_image(pid, &current) || !in_scope(pid)) return fail(fd, ERROR_ACCESS_DENIED);
    if (current != image || signal_through_pidfd(fd, 0) != 0) return fail(fd, ERROR_INVALID_PARAMETER);
    if (error) *error = ERROR_SUCCESS;
    return new zvp_process{fd, pid, std::move(current)};
}

bool zvp_process_terminate(zvp_process* p, uint32_t exit_code) {
    if (!p) return false;
    {
        std::lock_guard g(g_exit_codes_m);
        g_exit_codes[p->pid] = exit_code;
    }
    return signal_through_pidfd(p->pidfd, SIGKILL) == 0;
}

void zvp_process_close(zvp_process* p) {
    if (!p) return;
    close(p->pidfd);
    delete p;
}

uint32_t zvp_process_requested_exit_code(uint32_t pid) {
    std::lock_guard g(g_exit_codes_m);
    auto it = g_exit_codes.find(pid);
    return it == g_exit_codes.end() ? 0 : it->second;
}
