// The system root, Windows-style path mapping, directories and file search.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "zvp_files.h"
#include "zvp_internal.h"
#include "zvp_status.h"

namespace {

std::mutex g_root_m;
std::string g_root_override;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// '*' matches any run, '?' one character; the caller lower-cases both sides.
bool wildcard_match(const std::string& pat, const std::string& name) {
    size_t p = 0, n = 0, star = std::string::npos, resume = 0;
    while (n < name.size()) {
        if (p < pat.size() && (pat[p] == '?' || pat[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pat.size() && pat[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size();
}

// The non-empty components between '/' separators.
std::vector<std::string> components(const std::string& p) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        if (j > i) out.push_back(p.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

}  // namespace

int32_t zvp_error_from_errno(int e) {
    switch (e) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
        case ENAMETOOLONG:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case EINVAL:
        case EOVERFLOW:
            return ERROR_INVALID_PARAMETER;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case EIO:
            return ERROR_WRITE_FAULT;
        case EAGAIN:
            return ERROR_SHARING_VIOLATION;
        default:
            return ERROR_GEN_FAILURE;
    }
}

std::string zvp_system_root() {
    {
        std::lock_guard g(g_root_m);
        if (!g_root_override.empty()) return g_root_override;
    }
    if (const char* env = std::getenv("ZV_SYSTEM_ROOT"); env && *env) return env;
    // No root configured: a private folder per user, so runs on a shared
    // machine do not see each other's files.
    std::string fallback = "/tmp/zvroot-" + std::to_string(getuid());
    mkdir(fallback.c_str(), 0700);
    return fallback;
}

void zvp_set_system_root(const std::string& root) {
    std::lock_guard g(g_root_m);
    g_root_override = root;
}

// Maps a Windows-style path to a host path inside the system root, resolving
// "." and ".." as the real platform does: ".." never climbs above the drive
// ("C:\..\x" is "C:\x") or above the share of a UNC path. Both separators.
//   "C:\a\b", "C:a\b"      -> <root>/C/a/b  (no current folder per drive)
//   "\a", "/a"             -> <root>/C/a    (rooted: the system drive)
//   "\\srv\share\a"        -> <root>/UNC/srv/share/a
//   "\\?\C:\a", "\\.\C:\a" -> as "C:\a"; "\\?\UNC\srv\share\a" as a share
//   "a\b"                  -> <root>/C/a/b  (relative: on the system drive)
// Host paths are not passed through: "/etc" is "C:\etc". "" for a path that
// names nothing (empty, an embedded NUL, a share without a usable server and
// share name), which every file call then fails to find.
std::string zvp_map_path(const std::string& win_path) {
    if (win_path.empty() || win_path.find('\0') != std::string::npos) return "";
    std::string p = win_path;
    std::replace(p.begin(), p.end(), '\\', '/');
    bool unc = false;
    if (p.rfind("//?/", 0) == 0 || p.rfind("//./", 0) == 0) {
        p.erase(0, 4);
        if (lower(p.substr(0, 4)) == "unc/") {
            p.erase(0, 4);
            unc = true;
        }
    } else if (p.rfind("//", 0) == 0) {
        p.erase(0, 2);
        unc = true;
    }
    std::string anchor;  // the folder under the root that ".." cannot leave
    std::vector<std::string> parts = components(p);
    if (unc) {
        if (parts.size() < 2) return "";
        for (size_t i = 0; i < 2; ++i)
            if (parts[i] == "." || parts[i] == "..") return "";
        anchor = "UNC/" + parts[0] + "/" + parts[1];
        parts.erase(parts.begin(), parts.begin() + 2);
    } else if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
        anchor = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p[0]))));
        parts = components(p.substr(2));
    } else {
        // Rooted ("/a") and relative ("a/b") paths both resolve on the system
        // drive: a relative path must never reach the root's own folders
        // (the sealing keys, the registry store, named objects).
        anchor = "C";
    }
    std::vector<std::string> kept;
    for (std::string& c : parts) {
        if (c == ".") continue;
        if (c != "..")
            kept.push_back(std::move(c));
        else if (!kept.empty())
            kept.pop_back();
    }
    std::string out = zvp_system_root();
    if (!anchor.empty()) {
        out += '/';
        out += anchor;
        // The system drive always exists; other drives exist when their folder does.
        if (anchor == "C") mkdir(out.c_str(), 0755);
    }
    for (const std::string& c : kept) {
        out += '/';
        out += c;
    }
    return out;
}

bool zvp_file_exists(const std::string& win_path) {
    struct stat st {};
    return stat(zvp_map_path(win_path).c_str(), &st) == 0;
}

int32_t zvp_create_directory_tree(const std::string& win_path) {
    std::string host = zvp_map_path(win_path);
    struct stat st {};
    if (stat(host.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    for (size_t i = 1; i <= host.size(); ++i) {
        if (i < host.size() && host[i] != '/') continue;
        std::string part = host.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return zvp_error_from_errno(errno);
    }
    if (stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_SUCCESS;
}

void zvp_find_files(const std::string& win_pattern,
                    const std::function<void(const std::string& name, uint64_t size)>& each) {
    std::string host = zvp_map_path(win_pattern);
    size_t slash = host.rfind('/');
    std::string dir = slash == 0 ? "/" : host.substr(0, slash);
    std::string pat = lower(host.substr(slash + 1));
    std::vector<std::pair<std::string, uint64_t>> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (!wildcard_match(pat, lower(name))) continue;
            struct stat st {};
            if (stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            found.emplace_back(name, static_cast<uint64_t>(st.st_size));
        }
        closedir(d);
    }
    // Sorted, so callers see the same order on every run.
    std::sort(found.begin(), found.end());
    for (auto& [name, size] : found) each(name, size);
}
