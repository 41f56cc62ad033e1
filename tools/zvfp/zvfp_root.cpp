#include "zvfp_root.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

constexpr long kProcMagic = 0x9fa0;       // /proc
constexpr long kSysfsMagic = 0x62656572;  // /sys

std::string home_folder() {
    if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
    return "";
}

std::string errno_text(int e) { return std::strerror(e); }

// mkdir -p; every folder it creates is private (0700), as state folders are.
bool make_folders(const fs::path& p, std::string* why) {
    fs::path partial;
    for (const auto& part : p) {
        partial /= part;
        if (mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
        *why = "cannot create " + partial.string() + ": " + errno_text(errno);
        return false;
    }
    return true;
}

// Kernel file systems accept neither folders nor files of ours; say so plainly
// rather than with whatever error the kernel picks for them.
bool on_kernel_fs(const fs::path& p) {
    fs::path probe = p;
    struct statfs sf {};
    while (!probe.empty()) {
        if (statfs(probe.c_str(), &sf) == 0)
            return static_cast<long>(sf.f_type) == kProcMagic || static_cast<long>(sf.f_type) == kSysfsMagic;
        if (probe == probe.root_path()) break;
        probe = probe.parent_path();
    }
    return false;
}

}  // namespace

std::string zvfp_choose_root(std::string* why) {
    std::error_code ec;
    if (const char* env = std::getenv("ZV_SYSTEM_ROOT"); env && *env) return fs::absolute(env, ec).lexically_normal();
    // XDG: a relative XDG_STATE_HOME is invalid and ignored.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/')
        return (fs::path(xdg) / "zerinfp").lexically_normal();
    const std::string home = home_folder();
    if (home.empty()) {
        *why = "no home folder is known; set ZV_SYSTEM_ROOT or XDG_STATE_HOME";
        return "";
    }
    return (fs::path(home) / ".local/state/zerinfp").lexically_normal();
}

bool zvfp_prepare_root(const std::string& root, bool probe, std::string* why) {
    const fs::path p(root);
    if (on_kernel_fs(p)) {
        *why = "it is on a kernel file system (/proc or /sys), which cannot hold files";
        return false;
    }
    struct stat st {};
    if (stat(p.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            *why = "it exists and is not a folder";
            return false;
        }
        // The root holds sealing keys readable only by their owner: a folder
        // of another user's is not ours to keep them in.
        if (st.st_uid != geteuid() && geteuid() != 0) {
            *why = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
            return false;
        }
    } else if (!make_folders(p, why)) {
        return false;
    }
    // The folders the stack keeps inside the root: a file in the place of
    // one would fail every write there silently (settings, sealing keys, the
    // system drive), and the run would wait for what was never set up.
    for (const char* inner : {"C", "registry", "protect"}) {
        if (stat((p / inner).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            *why = std::string("its '") + inner + "' is not a folder";
            return false;
        }
    }
    if (!probe) {
        if (access(p.c_str(), W_OK | X_OK) == 0) return true;
        *why = "cannot write in it: " + errno_text(errno);
        return false;
    }
    const fs::path probe_file = p / (".zvfp-probe-" + std::to_string(getpid()));
    const int fd = open(probe_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = "cannot write in it: " + errno_text(errno);
        return false;
    }
    const bool wrote = write(fd, "x", 1) == 1;
    const int write_errno = errno;
    close(fd);
    if (unlink(probe_file.c_str()) != 0) {
        *why = "cannot remove a file in it: " + errno_text(errno);
        return false;
    }
    if (!wrote) {
        *why = "cannot write in it: " + errno_text(write_errno);
        return false;
    }
    return true;
}
