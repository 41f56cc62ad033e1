/*
 * Shares device-tree state with other processes through plain files in the root's .devtree folder.
 * Records are replaced whole by a write to a temporary file and a rename, and read back as
 * "name=value" lines. A publisher counts as live only while a shared flock on its host file fails.
 * remote_nodes and remote_node_status read other publishers' node files and remove every file of a
 * key whose host died. remote_request leaves a request file, rings the key's doorbell and waits on
 * its own reply event for a reply file, and remote_reenumerate sends that request to every other
 * publisher.
 */
#include "zvp_devtree_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zvp_files.h"
#include "zvp_named_event.h"
#include "zvp_status.h"

namespace zvp_devtree_files {

namespace {

// Base 0 takes decimal or 0x-prefixed hex, so "1024" and "0x400" both give 1024; a missing field
// is an empty string and reads as 0.
uint32_t field_u32(const std::string& text, const char* name) {
    return static_cast<uint32_t>(std::strtoul(field(text, name).c_str(), nullptr, 0));
}

}  // namespace

std::string shared_folder() {
    std::string dir = zvp_system_root() + "/.devtree";
    // When the folder already exists mkdir fails, which is ignored; the path is returned either
    // way.
    mkdir(dir.c_str(), 0700);
    return dir;
}

std::string file_part(std::string s) {
    // Both separators become '_', so an id such as USB\VID_1\7 becomes USB_VID_1_7 and stays one
    // name inside the folder.
    for (char& c : s)
        if (c == '/' || c == '\\') c = '_';
    return s;
}

bool write_whole(const std::string& path, const std::string& text) {
    static std::atomic<uint64_t> n{0};
    // The pid and a per-process counter give each write, from any thread or process, its own
    // temporary file, so two writers of one path never share one; rename then replaces path in one
    // step.
    const std::string tmp = path + ".tmp" + std::to_string(getpid()) + "." + std::to_string(n++);
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A short write counts as a failure, and the temporary file is then removed instead of
    // renamed.
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool read_whole(const std::string& path, std::string* out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    // One read of at most 512 bytes; an empty file gives an empty string and true.
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n < 0) return false;
    out->assign(buf, static_cast<size_t>(n));
    return true;
}

// "name=value" lines.
std::string field(const std::string& text, const char* name) {
    const std::string key = std::string(name) + "=";
    // Matches only at the start of a line, and the key includes '=', so for "class" a line
    // "classic=1" is skipped; for "id=7\nclass=ab\n" the result is "ab".
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, key.size(), key) == 0) return text.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return {};
}

std::string guid_text(const zvp_guid& g) {
    std::string out;
    const auto* p = reinterpret_cast<const uint8_t*>(&g);
    char b[3];
    // Two lowercase hex digits per byte of the struct, in memory order, so two class texts are
    // equal exactly when their bytes are.
    for (size_t i = 0; i < sizeof g; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

std::vector<std::string> files_with_prefix(const std::string& dir, const std::string& prefix, bool with_temporaries) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        // Without temporaries, names containing ".tmp" are skipped, host.<key>.tmp among them, so
        // a host file that is still being made is not listed.
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 &&
                (with_temporaries || !std::strstr(e->d_name, ".tmp")))
                out.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool host_alive(const std::string& dir, const std::string& key) {
    const int fd = open((dir + "/host." + key).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The owner holds an exclusive flock while it lives, so a shared lock that fails means alive;
    // a shared lock that succeeds goes away with the close.
    const bool alive = flock(fd, LOCK_SH | LOCK_NB) != 0;
    close(fd);
    return alive;
}

// Every file of a dead publisher's key. Its key is never used again, so this
// cannot race with a new publisher.
void remove_key_files(const std::string& dir, const std::string& key) {
    // The trailing dot keeps key 12 from matching the files of key 123.
    for (const char* kind : {"node.", "req.", "work.", "rep."})
        for (const std::string& f : files_with_prefix(dir, kind + key + ".", true)) unlink((dir + "/" + f).c_str());
    unlink((dir + "/host." + key + ".tmp").c_str());
    // The host file goes last because remote_nodes finds keys only through it; if removal stops
    // early, the next reader still finds the key and finishes.
    unlink((dir + "/host." + key).c_str());
}

std::string doorbell_name(const std::string& key) { return "Global\\zvp-devtree-" + key; }
std::string reply_name(const std::string& tag) { return "Global\\zvp-devtree-reply-" + tag; }

std::vector<std::pair<std::string, std::string>> remote_nodes(const zvp_guid& class_guid,
                                                              const std::vector<std::string>& own_keys) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string dir = shared_folder();
    const std::string cls = guid_text(class_guid);
    for (const std::string& h : files_with_prefix(dir, "host.")) {
        // Strips "host.", so "host.A" gives key "A".
        const std::string key = h.substr(5);
        if (std::find(own_keys.begin(), own_keys.end(), key) != own_keys.end()) continue;
        if (!host_alive(dir, key)) {
            remove_key_files(dir, key);
            continue;
        }
        std::string text;
        for (const std::string& f : files_with_prefix(dir, "node." + key + "."))
            if (read_whole(dir + "/" + f, &text) && field(text, "class") == cls)
                out.emplace_back(key, field(text, "id"));
    }
    return out;
}

int32_t remote_node_status(const std::string& key, const std::string& instance_id, zvp_devnode_state* out) {
    const std::string dir = shared_folder();
    std::string text;
    // Read first, then check the publisher: a record of a host that died is
    // never reported, whatever it says.
    if (!read_whole(dir + "/node." + key + "." + file_part(instance_id), &text) || !host_alive(dir, key))
        return ERROR_FILE_NOT_FOUND;
    out->status = field_u32(text, "status");
    out->problem = field_u32(text, "problem");
    return ERROR_SUCCESS;
}

int32_t remote_request(const std::string& key, const std::string& text) {
    const std::string dir = shared_folder();
    if (!host_alive(dir, key)) return ERROR_FILE_NOT_FOUND;
    static std::atomic<uint32_t> seq{0};
    // The pid and a per-process counter make the request file, the reply file and the reply event
    // unique among all requesters.
    const std::string tag = std::to_string(getpid()) + "." + std::to_string(++seq);
    const std::string req = dir + "/req." + key + "." + tag;
    const std::string rep = dir + "/rep." + key + "." + tag;
    // The reply event exists before the request is written, so a host that answers at once finds
    // it.
    zvp_named_event* reply = zvp_named_event_create(reply_name(tag).c_str(), false, false);
    zvp_named_event* bell = zvp_named_event_open(doorbell_name(key).c_str());
    int32_t result = ERROR_FILE_NOT_FOUND;
    if (reply && bell && write_whole(req, text)) {
        zvp_named_event_set(bell);
        std::string answer;
        if (zvp_named_event_wait(reply, kRemoteReplyMs) == ZVP_WAIT_OBJECT_0 && read_whole(rep, &answer)) {
            result = static_cast<int32_t>(std::strtol(field(answer, "result").c_str(), nullptr, 10));
        } else {
            // Removing the request withdraws it when it is still unclaimed; a claimed one was
            // already renamed to work.<key>.<tag> and may still run. Liveness is checked again to
            // tell a dead host from a slow one.
            unlink(req.c_str());
            result = host_alive(dir, key) ? ERROR_TIMEOUT : ERROR_FILE_NOT_FOUND;
        }
    }
    zvp_named_event_close(reply);
    zvp_named_event_close(bell);
    unlink(rep.c_str());  // after the reply event is gone no host writes it again
    return result;
}

int32_t remote_reenumerate(const std::string& dir, const std::vector<std::string>& own_keys) {
    int32_t result = ERROR_SUCCESS;
    for (const std::string& h : files_with_prefix(dir, "host.")) {
        const std::string key = h.substr(5);
        if (std::find(own_keys.begin(), own_keys.end(), key) != own_keys.end()) continue;
        // Only the first other failure is kept; a host gone meanwhile does not count, and the
        // hosts after a failure are still asked.
        const int32_t e = remote_request(key, "op=reenumerate\n");
        if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND && result == ERROR_SUCCESS) result = e;
    }
    return result;
}

}  // namespace zvp_devtree_files
