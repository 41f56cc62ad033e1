// File handles: share modes, reads and writes, byte-range locks, delete on
// close, replace and delete, and the write faults tests inject.
//
// Share modes are checked exactly between handles of this process. Across
// processes they are best effort: a handle that shares nothing holds an
// exclusive flock, every other handle a shared one, so exclusive opens exclude
// each other between processes while partial sharing is enforced in-process
// only. Byte-range locks are open-file-description locks, which conflict
// between handles of one process as well as between processes, and are
// independent of the flock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "zvp_files.h"
#include "zvp_internal.h"
#include "zvp_status.h"

namespace {

// Access bits line up with the share bits they conflict with.
constexpr uint32_t kRead = ZVP_SHARE_READ, kWrite = ZVP_SHARE_WRITE, kDelete = ZVP_SHARE_DELETE;

struct open_entry {
    pid_t pid;  // a child after fork() does not share its parent's handles
    dev_t dev;
    ino_t ino;
    uint32_t access;  // kRead | kWrite | kDelete
    uint32_t share;
};

std::mutex g_m;                 // guards everything below
std::vector<zvp_file*> g_open;  // every open handle of the process
uint32_t g_fail_nth = 0;        // countdown to the write that fails
uint32_t g_cut_nth = 0, g_cut_keep = 0;

void set_error(int32_t* error, int32_t code) {
    if (error) *error = code;
}

bool fail(int32_t* error, int32_t code) {
    set_error(error, code);
    return false;
}

}  // namespace

struct zvp_file {
    int fd;
    std::string path;
    open_entry entry;
    bool delete_on_close;
};

namespace {

bool conflicts(const open_entry& a, const open_entry& b) {
    return (a.access & ~b.share & 7) != 0 || (b.access & ~a.share & 7) != 0;
}

bool same_file(const open_entry& e, const struct stat& st) {
    return e.pid == getpid() && e.dev == st.st_dev && e.ino == st.st_ino;
}

// True when some open handle of this inode does not share delete access.
bool delete_blocked(const struct stat& st) {
    for (zvp_file* f : g_open)
        if (same_file(f->entry, st) && !(f->entry.share & ZVP_SHARE_DELETE)) return true;
    return false;
}

int open_flags(uint32_t access, zvp_disposition disposition) {
    int flags = O_CLOEXEC | ((access & ZVP_FILE_APPEND) ? O_APPEND : 0);
    switch (disposition) {
        case ZVP_CREATE_NEW:
            return flags | O_CREAT | O_EXCL;
        case ZVP_CREATE_ALWAYS:
        case ZVP_OPEN_ALWAYS:
            return flags | O_CREAT;
        case ZVP_OPEN_EXISTING:
        case ZVP_TRUNCATE_EXISTING:
            return flags;
    }
    return -1;
}

// ENOENT means the file is missing, or a folder on the way to it is.
int32_t missing_error(const std::string& host) {
    struct stat st {};
    std::string parent = host.substr(0, host.rfind('/'));
    if (!parent.empty() && stat(parent.c_str(), &st) != 0) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
}

// Opens read-write whatever the access asked for, so byte-range locks are
// always exclusive and truncation works; access is enforced by this layer.
int open_fd(const std::string& host, int flags, bool writes) {
    int fd = open(host.c_str(), flags | O_RDWR, 0644);
    if (fd < 0 && !writes && (errno == EACCES || errno == EROFS)) fd = open(host.c_str(), flags | O_RDONLY, 0644);
    return fd;
}

}  // namespace

zvp_file* zvp_file_open(const std::string& win_path, uint32_t access, uint32_t share, zvp_disposition disposition,
                        uint32_t flags, int32_t* error) {
    int oflags = open_flags(access, disposition);
    bool writes = (access & (ZVP_FILE_WRITE | ZVP_FILE_APPEND)) != 0;
    if (oflags < 0 || (disposition == ZVP_TRUNCATE_EXISTING && !writes)) {
        set_error(error, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string host = zvp_map_path(win_path);
    // A crashed test process creates and truncates nothing.
    if (disposition != ZVP_OPEN_EXISTING && zvp_faults_block_change(host)) {
        set_error(error, ERROR_WRITE_FAULT);
        return nullptr;
    }
    int fd = open_fd(host, oflags, writes);
    if (fd < 0) {
        set_error(error, errno == ENOENT ? missing_error(host) : zvp_error_from_errno(errno));
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        set_error(error, ERROR_ACCESS_DENIED);
        return nullptr;
    }
    bool doc = (flags & ZVP_DELETE_ON_CLOSE) != 0;
    uint32_t acc = ((access & ZVP_FILE_READ) ? kRead : 0) | (writes ? kWrite : 0) | (doc ? kDelete : 0);
    auto* f = new zvp_file{fd, host, {getpid(), st.st_dev, st.st_ino, acc, share & 7}, doc};
    {
        std::lock_guard g(g_m);
        for (zvp_file* o : g_open)
            if (same_file(o->entry, st) && conflicts(o->entry, f->entry)) {
                close(fd);
                delete f;
                set_error(error, ERROR_SHARING_VIOLATION);
                return nullptr;
            }
        if (flock(fd, ((share & 7) == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
            close(fd);
            delete f;
            set_error(error, ERROR_SHARING_VIOLATION);
            return nullptr;
        }
        g_open.push_back(f);
    }
    // Truncate only once the share check passed, so a refused open leaves the file alone.
    if ((disposition == ZVP_CREATE_ALWAYS || disposition == ZVP_TRUNCATE_EXISTING) && ftruncate(fd, 0) != 0) {
        int32_t code = zvp_error_from_errno(errno);
        zvp_file_close(f);
        set_error(error, code);
        return nullptr;
    }
    set_error(error, ERROR_SUCCESS);
    return f;
}

void zvp_file_close(zvp_file* f) {
    if (!f) return;
    {
        std::lock_guard g(g_m);
        std::erase(g_open, f);
        struct stat st {};
        // Delete only if the name still belongs to this file (it may have been replaced).
        if (f->delete_on_close && !zvp_faults_block_change(f->path) && stat(f->path.c_str(), &st) == 0 &&
            st.st_dev == f->entry.dev && st.st_ino == f->entry.ino)
            unlink(f->path.c_str());
    }
    close(f->fd);
    delete f;
}

bool zvp_file_write(zvp_file* f, const void* data, uint32_t len, uint32_t* written, int32_t* error) {
    if (written) *written = 0;
    if (!f || (len && !data)) return fail(error, ERROR_INVALID_PARAMETER);
    if (!(f->entry.access & kWrite)) return fail(error, ERROR_ACCESS_DENIED);
    bool fault = false, cut = false;
    uint32_t keep = 0;
    {
        std::lock_guard g(g_m);
        if (g_fail_nth && --g_fail_nth == 0) fault = true;
        if (g_cut_nth && --g_cut_nth == 0) cut = true;
        keep = g_cut_keep;
    }
    uint32_t plan_keep = 0;
    switch (zvp_faults_write(f->path, &plan_keep)) {
        case zvp_fault_action::pass:
            break;
        case zvp_fault_action::fail:
            fault = true;
            break;
        case zvp_fault_action::cut:
            cut = true;
            keep = plan_keep;
            break;
    }
    if (fault) return fail(error, ERROR_WRITE_FAULT);
    uint32_t want = cut && keep < len ? keep : len;
    const char* p = static_cast<const char*>(data);
    uint32_t done = 0;
    while (done < want) {
        ssize_t n = write(f->fd, p + done, want - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (written) *written = done;
            return fail(error, n < 0 ? zvp_error_from_errno(errno) : ERROR_WRITE_FAULT);
        }
        done += static_cast<uint32_t>(n);
    }
    if (written) *written = done;
    // A cut write models a write torn by a crash: part of it lands, the call fails.
    if (cut && want < len) return fail(error, ERROR_WRITE_FAULT);
    set_error(error, ERROR_SUCCESS);
    return true;
}

bool zvp_file_read(zvp_file* f, void* data, uint32_t len, uint32_t* got, int32_t* error) {
    if (got) *got = 0;
    if (!f || (len && !data)) return fail(error, ERROR_INVALID_PARAMETER);
    if (!(f->entry.access & kRead)) return fail(error, ERROR_ACCESS_DENIED);
    char* p = static_cast<char*>(data);
    uint32_t done = 0;
    while (done < len) {
        ssize_t n = read(f->fd, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(error, zvp_error_from_errno(errno));
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    if (got) *got = done;
    set_error(error, ERROR_SUCCESS);
    return true;
}

bool zvp_file_seek(zvp_file* f, int64_t offset, int whence, uint64_t* pos) {
    if (!f || (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)) return false;
    off_t r = lseek(f->fd, static_cast<off_t>(offset), whence);
    if (r < 0) return false;
    if (pos) *pos = static_cast<uint64_t>(r);
    return true;
}

bool zvp_file_size(zvp_file* f, uint64_t* size) {
    struct stat st {};
    if (!f || !size || fstat(f->fd, &st) != 0) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool zvp_file_flush(zvp_file* f) { return f && !zvp_faults_flush_fails(f->path) && fsync(f->fd) == 0; }

bool zvp_file_truncate(zvp_file* f) {
    if (!f || !(f->entry.access & kWrite) || zvp_faults_block_change(f->path)) return false;
    off_t pos = lseek(f->fd, 0, SEEK_CUR);
    return pos >= 0 && ftruncate(f->fd, pos) == 0;
}

namespace {
bool range_lock(zvp_file* f, uint64_t offset, uint64_t len, short type) {
    if (!f || len == 0 || offset > INT64_MAX || len > static_cast<uint64_t>(INT64_MAX) - offset) return false;
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(len);
    return fcntl(f->fd, F_OFD_SETLK, &fl) == 0;
}
}  // namespace

bool zvp_file_lock(zvp_file* f, uint64_t offset, uint64_t len) { return range_lock(f, offset, len, F_WRLCK); }
bool zvp_file_unlock(zvp_file* f, uint64_t offset, uint64_t len) { return range_lock(f, offset, len, F_UNLCK); }

bool zvp_file_named_by(zvp_file* f, const std::string& win_path) {
    struct stat st {};
    return f && stat(zvp_map_path(win_path).c_str(), &st) == 0 && st.st_dev == f->entry.dev &&
           st.st_ino == f->entry.ino;
}

namespace {

// Make a new name durable as well as the contents the caller flushed.
void sync_parent(const std::string& host) {
    zvp_faults_count_folder_flush(host);
    int dfd = open(host.substr(0, host.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

// Renames source over target (replace) or only onto a free name; the caller holds g_m.
bool rename_locked(const std::string& target, const std::string& source, bool replace, int32_t* error) {
    std::string to = zvp_map_path(target), from = zvp_map_path(source);
    if (zvp_faults_block_change(to) || zvp_faults_block_change(from)) return fail(error, ERROR_WRITE_FAULT);
    struct stat st {};
    if (stat(from.c_str(), &st) != 0) return fail(error, zvp_error_from_errno(errno));
    if (delete_blocked(st)) return fail(error, ERROR_SHARING_VIOLATION);
    if (replace) {
        if (stat(to.c_str(), &st) == 0 && delete_blocked(st)) return fail(error, ERROR_SHARING_VIOLATION);
        if (rename(from.c_str(), to.c_str()) != 0) return fail(error, zvp_error_from_errno(errno));
    } else {
        // link() refuses an existing name, so a concurrent creator cannot be overwritten.
        if (link(from.c_str(), to.c_str()) != 0)
            return fail(error, errno == EEXIST ? ERROR_ALREADY_EXISTS : zvp_error_from_errno(errno));
        unlink(from.c_str());
    }
    sync_parent(to);
    set_error(error, ERROR_SUCCESS);
    return true;
}

}  // namespace

bool zvp_file_replace(const std::string& target, const std::string& source, int32_t* error) {
    std::lock_guard g(g_m);
    return rename_locked(target, source, true, error);
}

bool zvp_file_move_new(const std::string& target, const std::string& source, int32_t* error) {
    std::lock_guard g(g_m);
    return rename_locked(target, source, false, error);
}

bool zvp_file_set_delete_on_close(zvp_file* f, bool on) {
    if (!f) return false;
    std::lock_guard g(g_m);
    if (on && !f->delete_on_close) {
        struct stat st {};
        if (fstat(f->fd, &st) != 0) return false;
        for (zvp_file* o : g_open)
            if (o != f && same_file(o->entry, st) && !(o->entry.share & ZVP_SHARE_DELETE)) return false;
    }
    f->delete_on_close = on;
    if (on) f->entry.access |= kDelete;
    return true;
}

bool zvp_file_delete(const std::string& win_path, int32_t* error) {
    std::string host = zvp_map_path(win_path);
    std::lock_guard g(g_m);
    if (zvp_faults_block_change(host)) return fail(error, ERROR_WRITE_FAULT);
    struct stat st {};
    if (stat(host.c_str(), &st) != 0) return fail(error, zvp_error_from_errno(errno));
    if (S_ISDIR(st.st_mode)) return fail(error, ERROR_ACCESS_DENIED);
    if (delete_blocked(st)) return fail(error, ERROR_SHARING_VIOLATION);
    if (unlink(host.c_str()) != 0) return fail(error, zvp_error_from_errno(errno));
    set_error(error, ERROR_SUCCESS);
    return true;
}

void zvp_file_fault_fail_write(uint32_t nth) {
    std::lock_guard g(g_m);
    g_fail_nth = nth;
}

void zvp_file_fault_cut_write(uint32_t nth, uint32_t keep) {
    std::lock_guard g(g_m);
    g_cut_nth = nth;
    g_cut_keep = keep;
}

void zvp_files_reset() {
    std::lock_guard g(g_m);
    g_fail_nth = g_cut_nth = g_cut_keep = 0;
}
