// Power notifications between processes of one system root.
//
// Under <root>/.power/:
//   bulletin      a shared ring of the last kRing notifications and the number
//                 of the last one posted. Broadcasters write under an exclusive
//                 flock, readers copy under a shared one.
//   proc.<id>     one marker per registered process and generation; its
//                 mailbox is the named event "zvp-power-<id>". A broadcaster
//                 sets every mailbox it can open and removes markers whose
//                 event is gone (the process died or unregistered).
//
// Order matters on both sides: a registrant creates its mailbox before its
// marker and reads the ring's position after both, and its dispatcher looks
// at the ring before every wait, so a broadcast racing a registration is
// either delivered or was made before it. Unregistering removes the marker
// before closing the mailbox. A process that dies leaves a marker whose event
// is gone; the next broadcast removes it. A reader more than kRing behind
// loses the oldest notifications.
#include "zvp_power_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zvp_clock.h"
#include "zvp_files.h"
#include "zvp_internal.h"
#include "zvp_named_event.h"
#include "zvp_status.h"
#include "zvp_sync.h"

namespace {

constexpr uint32_t kRing = 64;
constexpr const char* kMailboxPrefix = "zvp-power-";
constexpr const char* kMarkerPrefix = "proc.";

struct entry {
    uint64_t sequence;
    uint32_t type;
    zvp_power_setting setting;  // used when type is PBT_POWERSETTINGCHANGE
};

struct bulletin {
    std::atomic<uint64_t> last;
    entry ring[kRing];
};

std::string power_folder() {
    std::string dir = zvp_system_root() + "/.power";
    mkdir(dir.c_str(), 0700);
    return dir;
}

// The mapped bulletin of a folder; unmapped and closed with the object.
struct bulletin_file {
    int fd = -1;
    bulletin* b = nullptr;
    int32_t open(const std::string& dir) {
        // Only a real folder nobody else may write to: a folder another
        // user made first would let that user plant a bulletin or markers.
        struct stat dst {};
        if (lstat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode) || (dst.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return ERROR_ACCESS_DENIED;
        fd = ::open((dir + "/bulletin").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return zvp_error_from_errno(errno);
        // A new file is zero-filled: last = 0, an empty ring. The blocks are
        // allocated now, so a full disk fails here instead of faulting a
        // write through the mapping.
        // Only a file still short is touched: a registration changes nothing
        // on disk.
        struct stat st {};
        if (fstat(fd, &st) != 0) return zvp_error_from_errno(errno);
        if (st.st_size < static_cast<off_t>(sizeof(bulletin)))
            if (int r = posix_fallocate(fd, 0, sizeof(bulletin)); r != 0) return zvp_error_from_errno(r);
        void* p = mmap(nullptr, sizeof(bulletin), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return zvp_error_from_errno(errno);
        b = static_cast<bulletin*>(p);
        return ERROR_SUCCESS;
    }
    ~bulletin_file() {
        if (b) munmap(b, sizeof(bulletin));
        if (fd >= 0) close(fd);
    }
};

struct root_state;

}  // namespace

struct zvp_power_registration {
    root_state* rs;
    bool is_setting;
    zvp_guid setting;
    zvp_power_callback callback;
    void* context;
    int busy = 0;  // callbacks running, under g_m
    bool removed = false;
};

namespace {

// One process's registrations on one system root and their dispatcher.
struct root_state {
    std::string root, dir, id;
    pid_t pid = getpid();
    bulletin_file bulletin;
    zvp_named_event* mailbox = nullptr;
    zvp_named_event* stop = nullptr;
    zvp_thread* dispatcher = nullptr;
    uint32_t dispatcher_tid = 0;
    uint64_t seen = 0;       // dispatcher only
    uint64_t delivered = 0;  // under g_m
    bool closed = false;     // under g_m
    std::vector<std::shared_ptr<zvp_power_registration>> regs;
};

std::mutex g_m;  // the tables, busy counts, delivered
// Never destroyed: a dispatcher still waiting when the process exits would
// make its destructor wait for it for ever.
std::condition_variable& g_cv = *new std::condition_variable;
std::map<std::string, std::shared_ptr<root_state>> g_roots;
std::set<zvp_power_registration*> g_live;
int32_t g_fault_register = 0;
std::atomic<uint64_t> g_generation{0};
// Holding g_m across fork() keeps a child from inheriting it locked. The
// condition variable is made afresh in the child: it would still count the
// parent's waiters, which do not exist there, and a broadcast would wait for
// them forever.
void fresh_in_child() {
    new (&g_cv) std::condition_variable();
    g_m.unlock();
}
const int g_fork_hook = pthread_atfork([] { g_m.lock(); }, [] { g_m.unlock(); }, fresh_in_child);

// A child after fork() inherits its parent's table but not the dispatcher
// thread, and the marker and mailbox belong to the parent: the child drops
// (and deliberately leaks) that state and starts its own.
std::shared_ptr<root_state> current_root() {
    auto it = g_roots.find(zvp_system_root());
    if (it == g_roots.end()) return nullptr;
    if (it->second->pid != getpid()) {
        new std::shared_ptr<root_state>(std::move(it->second));
        g_roots.erase(it);
        return nullptr;
    }
    return it->second;
}

bool wants(const zvp_power_registration& r, const entry& e) {
    if (e.type != PBT_POWERSETTINGCHANGE) return !r.is_setting;
    return r.is_setting && zvp_guid_equal(r.setting, e.setting.power_setting);
}

void deliver(root_state& rs, const entry& e) {
    std::vector<std::shared_ptr<zvp_power_registration>> snapshot;
    {
        std::lock_guard g(g_m);
        snapshot = rs.regs;
    }
    for (auto& r : snapshot) {
        {
            std::lock_guard g(g_m);
            if (r->removed || !wants(*r, e)) continue;
            ++r->busy;
        }
        zvp_power_setting setting = e.setting;  // each callback gets its own copy
        r->callback(r->context, e.type, e.type == PBT_POWERSETTINGCHANGE ? &setting : nullptr);
        std::lock_guard g(g_m);
        --r->busy;
        zvp_clock_notify_all(g_cv);
    }
    std::lock_guard g(g_m);
    rs.delivered = e.sequence;
    zvp_clock_notify_all(g_cv);
}

void deliver_pending(root_state& rs) {
    std::vector<entry> pending;
    flock(rs.bulletin.fd, LOCK_SH);
    uint64_t last = rs.bulletin.b->last.load();
    if (last - rs.seen > kRing) rs.seen = last - kRing;
    // Any process of the root can write the bulletin: a slot that does not
    // hold the notification its number names (torn, overwritten or garbage)
    // is skipped, and a setting never claims more data than it carries.
    for (uint64_t s = rs.seen + 1; s <= last; ++s) {
        const entry& e = rs.bulletin.b->ring[s % kRing];
        if (e.sequence == s && e.setting.data_length <= sizeof(e.setting.data)) pending.push_back(e);
    }
    flock(rs.bulletin.fd, LOCK_UN);
    rs.seen = last;
    for (const entry& e : pending) deliver(rs, e);
    std::lock_guard g(g_m);
    rs.delivered = std::max(rs.delivered, last);
    zvp_clock_notify_all(g_cv);
}

void dispatch(root_state* rs) {
    {
        std::lock_guard g(g_m);
        rs->dispatcher_tid = zvp_current_thread_id();
    }
    for (;;) {
        deliver_pending(*rs);
        zvp_named_event* events[] = {rs->stop, rs->mailbox};
        if (zvp_named_event_wait_any(events, 2, ZVP_INFINITE) != ZVP_WAIT_OBJECT_0 + 1) return;
        // Consumed before the bulletin is read: a mailbox another process
        // made first as manual-reset would otherwise keep this loop spinning.
        zvp_named_event_reset(rs->mailbox);
    }
}

std::string marker_path(const root_state& rs) { return rs.dir + "/" + kMarkerPrefix + rs.id; }

void close_root(root_state& rs) {
    unlink(marker_path(rs).c_str());
    if (rs.dispatcher) {
        zvp_named_event_set(rs.stop);
        zvp_thread_close(rs.dispatcher);
    }
    zvp_named_event_close(rs.mailbox);
    zvp_named_event_close(rs.stop);
}

// Called under g_m.
int32_t open_root(std::shared_ptr<root_state>& out) {
    auto rs = std::make_shared<root_state>();
    rs->root = zvp_system_root();
    rs->dir = power_folder();
    rs->id = std::to_string(getpid()) + "-" + std::to_string(++g_generation);
    if (int32_t err = rs->bulletin.open(rs->dir); err != ERROR_SUCCESS) return err;
    int32_t err = ERROR_SUCCESS;
    rs->mailbox = zvp_named_event_create((kMailboxPrefix + rs->id).c_str(), false, false, &err);
    rs->stop = zvp_named_event_create(nullptr, true, false);
    if (!rs->mailbox) {
        zvp_named_event_close(rs->stop);
        return err;
    }
    int fd = open(marker_path(*rs).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        err = zvp_error_from_errno(errno);
        close_root(*rs);
        return err;
    }
    close(fd);
    rs->seen = rs->bulletin.b->last.load();
    rs->delivered = rs->seen;
    root_state* raw = rs.get();
    rs->dispatcher = zvp_thread_start([raw] { dispatch(raw); });
    out = std::move(rs);
    return ERROR_SUCCESS;
}

int32_t add_registration(bool is_setting, const zvp_guid& setting, zvp_power_callback callback, void* context,
                         zvp_power_registration** out) {
    if (!out || !callback) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    std::lock_guard g(g_m);
    if (int32_t fault = std::exchange(g_fault_register, 0)) return fault;
    std::shared_ptr<root_state> rs = current_root();
    if (!rs) {
        if (int32_t err = open_root(rs); err != ERROR_SUCCESS) return err;
        g_roots[rs->root] = rs;
    }
    auto r = std::make_shared<zvp_power_registration>(
        zvp_power_registration{rs.get(), is_setting, setting, callback, context});
    rs->regs.push_back(r);
    g_live.insert(r.get());
    *out = r.get();
    return ERROR_SUCCESS;
}

int32_t post(const std::vector<entry>& entries, uint64_t* sequence) {
    std::string dir = power_folder();
    bulletin_file file;
    if (int32_t err = file.open(dir); err != ERROR_SUCCESS) return err;
    if (!file.b) return ERROR_GEN_FAILURE;  // an error the system left unnamed
    flock(file.fd, LOCK_EX);
    uint64_t last = file.b->last.load();
    for (entry e : entries) {
        e.sequence = ++last;
        file.b->ring[last % kRing] = e;
    }
    file.b->last.store(last);
    flock(file.fd, LOCK_UN);
    if (sequence) *sequence = last;

    DIR* d = opendir(dir.c_str());
    if (!d) return zvp_error_from_errno(errno);
    const size_t prefix = strlen(kMarkerPrefix);
    while (dirent* de = readdir(d)) {
        if (strncmp(de->d_name, kMarkerPrefix, prefix) != 0) continue;
        zvp_named_event* mailbox = zvp_named_event_open((kMailboxPrefix + std::string(de->d_name + prefix)).c_str());
        if (!mailbox) {
            unlinkat(dirfd(d), de->d_name, 0);  // its process is gone
            continue;
        }
        zvp_named_event_set(mailbox);
        zvp_named_event_close(mailbox);
    }
    closedir(d);
    return ERROR_SUCCESS;
}

entry setting_entry(const zvp_guid& guid, uint32_t value) {
    entry e{};
    e.type = PBT_POWERSETTINGCHANGE;
    e.setting.power_setting = guid;
    e.setting.data_length = sizeof(value);
    memcpy(e.setting.data, &value, sizeof(value));
    return e;
}

entry system_entry(uint32_t type) {
    entry e{};
    e.type = type;
    return e;
}

}  // namespace

bool zvp_guid_equal(const zvp_guid& a, const zvp_guid& b) {
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
           memcmp(a.data4, b.data4, sizeof(a.data4)) == 0;
}

int32_t zvp_power_register_suspend_resume(zvp_power_callback callback, void* context, zvp_power_registration** out) {
    return add_registration(false, zvp_guid{}, callback, context, out);
}

int32_t zvp_power_register_setting(const zvp_guid& setting, zvp_power_callback callback, void* context,
                                   zvp_power_registration** out) {
    return add_registration(true, setting, callback, context, out);
}

int32_t zvp_power_unregister(zvp_power_registration* registration) {
    std::shared_ptr<root_state> closing;
    {
        std::unique_lock lk(g_m);
        if (!registration || !g_live.count(registration)) return ERROR_INVALID_HANDLE;
        g_live.erase(registration);
        registration->removed = true;
        root_state* rs = registration->rs;
        const bool on_dispatcher = zvp_current_thread_id() == rs->dispatcher_tid;
        if (!on_dispatcher) zvp_clock_wait_until(lk, g_cv, ZVP_NO_DEADLINE, [&] { return registration->busy == 0; });
        std::erase_if(rs->regs, [&](const auto& r) { return r.get() == registration; });
        // The dispatcher cannot join itself: it stays until the next
        // unregistration from another thread or the end of the process.
        if (rs->regs.empty() && !on_dispatcher) {
            auto it = g_roots.find(rs->root);
            if (it != g_roots.end() && it->second.get() == rs) {
                closing = std::move(it->second);
                closing->closed = true;
                g_roots.erase(it);
                zvp_clock_notify_all(g_cv);
            }
        }
    }
    if (closing) close_root(*closing);  // outside g_m: the dispatcher takes it
    return ERROR_SUCCESS;
}

int32_t zvp_power_broadcast(zvp_power_event event, uint64_t* sequence) {
    switch (event) {
        case zvp_power_event::suspend:
            return post({system_entry(PBT_APMSUSPEND)}, sequence);
        case zvp_power_event::resume:
            return post({system_entry(PBT_APMRESUMEAUTOMATIC), system_entry(PBT_APMRESUMESUSPEND)}, sequence);
        case zvp_power_event::power_status_change:
            return post({system_entry(PBT_APMPOWERSTATUSCHANGE)}, sequence);
        case zvp_power_event::display_off:
            return post({setting_entry(GUID_CONSOLE_DISPLAY_STATE, 0), setting_entry(GUID_MONITOR_POWER_ON, 0)},
                        sequence);
        case zvp_power_event::display_on:
            return post({setting_entry(GUID_CONSOLE_DISPLAY_STATE, 1), setting_entry(GUID_MONITOR_POWER_ON, 1)},
                        sequence);
        case zvp_power_event::display_dimmed:
            return post({setting_entry(GUID_CONSOLE_DISPLAY_STATE, 2)}, sequence);
    }
    return ERROR_INVALID_PARAMETER;
}

int32_t zvp_power_broadcast_setting(const zvp_guid& setting, const void* data, uint32_t length, uint64_t* sequence) {
    entry e{};
    if (length > sizeof(e.setting.data) || (length && !data)) return ERROR_INVALID_PARAMETER;
    e.type = PBT_POWERSETTINGCHANGE;
    e.setting.power_setting = setting;
    e.setting.data_length = length;
    if (length) memcpy(e.setting.data, data, length);
    return post({e}, sequence);
}

bool zvp_power_wait_delivered(uint64_t sequence, uint32_t timeout_ms) {
    const uint64_t deadline = zvp_deadline_after(timeout_ms);
    std::unique_lock lk(g_m);
    std::shared_ptr<root_state> rs = current_root();
    if (!rs) return true;
    return zvp_clock_wait_until(lk, g_cv, deadline, [&] { return rs->closed || rs->delivered >= sequence; });
}

void zvp_power_fault_register(int32_t error) {
    std::lock_guard g(g_m);
    g_fault_register = error;
}
