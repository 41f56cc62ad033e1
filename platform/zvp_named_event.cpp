// Named events between processes: a shared file per event, a doorbell per
// system root, a watcher thread per process and root.
//
// Layout under <root>/.named/:
//   ev.<name>  the event's state (kind, signalled word), mapped shared. Every
//              handle holds a shared flock on its own descriptor of it; the
//              event exists while any live process holds one, and the last
//              handle's close removes the file. A process that dies drops its
//              locks with its descriptors, so a dead creator never keeps a
//              name alive (its file is made afresh or removed by the next
//              create or open). A child that closes a handle it inherited
//              through fork() shares its parent's lock: do not.
//   ev.lock    serialises create and open between processes: the "is anybody
//              holding it" probe (an exclusive try-lock) and the initialisation
//              of a fresh event happen under it, so two creators at once make
//              one event and an opener never maps a half-initialised one.
//   ev.bell    a counter every set bumps, followed by a futex wake. Each
//              process with open named events runs one watcher thread per
//              root that sleeps on the counter and wakes the local waiters.
//              Held and removed like an event file.
// Mapped files have their blocks allocated when made, so a full disk fails
// the create instead of faulting a later write; and nothing stays behind in
// the root once no process uses a name.
//
// Local waiters block on one process-wide condition variable through the
// platform clock; their predicate reads the shared words. An auto-reset event
// is consumed by compare-and-swap on the shared word, so exactly one waiter in
// any process takes one set.
#include "zvp_named_event.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "zvp_clock.h"
#include "zvp_files.h"
#include "zvp_internal.h"
#include "zvp_status.h"

namespace {

constexpr uint32_t kMagic = 0x454e565au;  // "ZVNE"

struct shared_event {
    uint32_t magic;
    uint32_t manual;
    std::atomic<uint32_t> signaled;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared words must be lock-free across processes");

std::mutex g_m;  // guards the bell table and the local waits
// Every set (local or, through a watcher, remote) notifies it. Never
// destroyed: threads still waiting when the process exits (a relay, a
// power dispatcher) would make its destructor wait for them for ever.
std::condition_variable& g_cv = *new std::condition_variable;

// Holding g_m across fork() keeps a child from inheriting it locked. The
// condition variable is made afresh in the child: it would still count the
// parent's waiters, which do not exist there, and a broadcast would wait for
// them forever.
void fresh_in_child() {
    new (&g_cv) std::condition_variable();
    g_m.unlock();
}
const int g_fork_hook = pthread_atfork([] { g_m.lock(); }, [] { g_m.unlock(); }, fresh_in_child);

long futex(std::atomic<uint32_t>* word, int op, uint32_t val) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, val, nullptr, nullptr, 0);
}

void ring(std::atomic<uint32_t>* word) {
    word->fetch_add(1);
    futex(word, FUTEX_WAKE, INT_MAX);
}

void* map_shared(int fd, size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// Holds ev.lock of a folder for its scope: creating, opening and removing
// names happen under it. One per thread at a time (a second descriptor of
// the same file would wait for the first).
class folder_guard {
public:
    explicit folder_guard(const std::string& dir)
        : fd_(open((dir + "/ev.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~folder_guard() {
        if (fd_ >= 0) close(fd_);
    }
    folder_guard(const folder_guard&) = delete;
    folder_guard& operator=(const folder_guard&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// The blocks of a mapped file are allocated up front, so that a full disk is
// an error of the create rather than a SIGBUS at the first write.
int32_t allocate(int fd, size_t size) {
    const int r = posix_fallocate(fd, 0, static_cast<off_t>(size));
    return r == 0 ? ERROR_SUCCESS : zvp_error_from_errno(r);
}

// Under the folder guard: the holder of fd was the last one (no other
// descriptor holds a lock on the file), so the name goes with it.
void unlink_if_last(int fd, const std::string& path) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(path.c_str());
}

// The doorbell of one system root and this process's watcher of it. Like an
// event, the file exists while some process holds it.
struct bell {
    std::string dir;
    int fd = -1;
    std::atomic<uint32_t>* word = nullptr;
    std::thread* watcher = nullptr;
    pid_t watcher_pid = 0;
    std::atomic<bool> stop{false};

    // seen is read by ensure_watcher, before the waiter that starts the
    // watcher checks its events: a set between that check and the thread's
    // first futex wait still differs from seen and is passed on.
    void watch(uint32_t seen) {
        while (!stop.load()) {
            futex(word, FUTEX_WAIT, seen);
            uint32_t now = word->load();
            if (now == seen) continue;
            seen = now;
            std::lock_guard g(g_m);
            zvp_clock_notify_all(g_cv);
        }
    }
    // Called under g_m. A child after fork() has the parent's thread object
    // but not the thread: it leaks the object and starts its own.
    void ensure_watcher() {
        if (watcher && watcher_pid == getpid()) return;
        const uint32_t seen = word->load();
        watcher = new std::thread([this, seen] { watch(seen); });
        watcher_pid = getpid();
    }
    ~bell() {
        if (watcher && watcher_pid == getpid()) {
            stop.store(true);
            ring(word);
            watcher->join();
            delete watcher;
        }
        if (word) munmap(word, sizeof(*word));
        if (fd >= 0) {
            folder_guard guard(dir);
            unlink_if_last(fd, dir + "/ev.bell");
            close(fd);
        }
    }
};

std::map<std::string, std::weak_ptr<bell>> g_bells;  // by folder, under g_m

std::string named_folder() {
    std::string dir = zvp_system_root() + "/.named";
    mkdir(dir.c_str(), 0700);
    return dir;
}

// Events are kept only in a real folder nobody else may write to: a folder
// another user made first (or a symbolic link to one) would let that user
// plant event files or links to files of ours.
bool folder_is_private(const std::string& dir) {
    struct stat st {};
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string file_for(const std::string& name) {
    std::string file = name;
    std::replace(file.begin(), file.end(), '/', '_');
    std::replace(file.begin(), file.end(), '\\', '_');
    return "ev." + file;
}

// Under the folder guard.
std::shared_ptr<bell> bell_for(const std::string& dir, int32_t* error) {
    std::lock_guard g(g_m);
    if (auto b = g_bells[dir].lock()) return b;
    auto b = std::make_shared<bell>();
    b->dir = dir;
    // A bell that fails is dropped without the guard its destructor would
    // take (the caller holds it).
    auto fail = [&](int32_t code) -> std::shared_ptr<bell> {
        *error = code;
        if (b->fd >= 0) close(std::exchange(b->fd, -1));
        return nullptr;
    };
    b->fd = open((dir + "/ev.bell").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (b->fd < 0) return fail(zvp_error_from_errno(errno));
    flock(b->fd, LOCK_SH);
    if (int32_t err = allocate(b->fd, sizeof(uint32_t)); err != ERROR_SUCCESS) return fail(err);
    b->word = static_cast<std::atomic<uint32_t>*>(map_shared(b->fd, sizeof(uint32_t)));
    if (!b->word) return fail(zvp_error_from_errno(errno));
    g_bells[dir] = b;
    return b;
}

}  // namespace

struct zvp_named_event {
    std::shared_ptr<bell> doorbell;  // null for a private event
    std::string path;
    int fd = -1;
    bool holds_name = false;  // a live handle: it keeps the name and removes it last
    shared_event* state = nullptr;
    std::unique_ptr<shared_event> private_state;

    ~zvp_named_event() {
        if (fd < 0) return;
        if (state) munmap(state, sizeof(shared_event));
        if (holds_name) {
            folder_guard guard(doorbell->dir);
            unlink_if_last(fd, path);
            close(fd);
        } else {
            close(fd);
        }
    }
};

namespace {

zvp_named_event* make_private(bool manual_reset, bool initial_state) {
    auto* e = new zvp_named_event;
    e->private_state.reset(new shared_event{kMagic, manual_reset ? 1u : 0u, {initial_state ? 1u : 0u}});
    e->state = e->private_state.get();
    return e;
}

// Opens or creates under the folder lock. create == false only opens. The
// event file is removed by the last handle's close; one left by a process
// that died is not live and is made afresh (create) or removed (open).
zvp_named_event* open_named(const char* name, bool create, bool manual_reset, bool initial_state, int32_t* error) {
    int32_t ignored = 0;
    if (!error) error = &ignored;
    *error = ERROR_SUCCESS;
    const std::string dir = named_folder();
    if (!folder_is_private(dir)) {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    std::shared_ptr<bell> doorbell;  // released after the guard below
    folder_guard guard(dir);
    if (!guard.ok()) {
        *error = zvp_error_from_errno(errno);
        return nullptr;
    }
    if (!(doorbell = bell_for(dir, error))) return nullptr;
    auto e = std::make_unique<zvp_named_event>();
    e->path = dir + "/" + file_for(name);
    e->fd = open(e->path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (e->fd < 0) {
        *error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : zvp_error_from_errno(errno);
        return nullptr;
    }
    const bool exists = flock(e->fd, LOCK_EX | LOCK_NB) != 0;
    if (!exists && !create) {
        unlink(e->path.c_str());  // left by a process that died
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    if (!exists && (*error = allocate(e->fd, sizeof(shared_event))) != ERROR_SUCCESS) {
        unlink(e->path.c_str());
        return nullptr;
    }
    // A live file another process holds is taken only if it is an event:
    // a shorter one (left half made, or planted) would fault the first read
    // through the mapping.
    struct stat st {};
    if (exists && (fstat(e->fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(shared_event)))) {
        *error = ERROR_INVALID_DATA;
        return nullptr;
    }
    e->state = static_cast<shared_event*>(map_shared(e->fd, sizeof(shared_event)));
    if (!e->state) {
        *error = zvp_error_from_errno(errno);
        return nullptr;
    }
    if (!exists) {
        e->state->manual = manual_reset ? 1 : 0;
        e->state->signaled.store(initial_state ? 1 : 0);
        e->state->magic = kMagic;
    } else if (e->state->magic != kMagic || e->state->manual > 1) {
        *error = ERROR_INVALID_DATA;
        return nullptr;
    }
    // From exclusive (fresh) or none (existing) to shared: the handle now
    // keeps the name alive. Nobody else can hold it exclusively here, since
    // exclusive holds happen only under the folder lock we hold.
    flock(e->fd, LOCK_SH);
    if (exists && create) *error = ERROR_ALREADY_EXISTS;
    e->doorbell = std::move(doorbell);
    e->holds_name = true;
    return e.release();
}

}  // namespace

zvp_named_event* zvp_named_event_create(const char* name, bool manual_reset, bool initial_state, int32_t* error) {
    if (!name || !*name) {
        if (error) *error = ERROR_SUCCESS;
        return make_private(manual_reset, initial_state);
    }
    return open_named(name, true, manual_reset, initial_state, error);
}

zvp_named_event* zvp_named_event_open(const char* name, int32_t* error) {
    if (!name || !*name) {
        if (error) *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    return open_named(name, false, false, false, error);
}

// Not under g_m: dropping the last handle of a root joins its watcher, which
// takes g_m to notify.
void zvp_named_event_close(zvp_named_event* e) { delete e; }

void zvp_named_event_set(zvp_named_event* e) {
    if (!e) return;
    e->state->signaled.store(1);
    if (e->doorbell) ring(e->doorbell->word);
    std::lock_guard g(g_m);
    zvp_clock_notify_all(g_cv);
}

void zvp_named_event_reset(zvp_named_event* e) {
    if (e) e->state->signaled.store(0);
}

zvp_wait_result zvp_named_event_wait(zvp_named_event* e, uint32_t timeout_ms) {
    return zvp_named_event_wait_any(&e, 1, timeout_ms);
}

zvp_wait_result zvp_named_event_wait_any(zvp_named_event* const* events, uint32_t n, uint32_t timeout_ms) {
    if (!events || n == 0 || n > 64) return ZVP_WAIT_FAILED;
    for (uint32_t i = 0; i < n; ++i)
        if (!events[i]) return ZVP_WAIT_FAILED;
    const uint64_t deadline = zvp_deadline_after(timeout_ms);
    std::unique_lock lk(g_m);
    for (uint32_t i = 0; i < n; ++i)
        if (events[i]->doorbell) events[i]->doorbell->ensure_watcher();
    // The clock may ask the predicate again after it held: the consumed index
    // is remembered so an auto-reset signal is taken once.
    int64_t hit = -1;
    auto ready = [&] {
        if (hit >= 0) return true;
        for (uint32_t i = 0; i < n; ++i) {
            shared_event& s = *events[i]->state;
            uint32_t expected = 1;
            if (s.manual ? s.signaled.load() == 1 : s.signaled.compare_exchange_strong(expected, 0)) {
                hit = i;
                return true;
            }
        }
        return false;
    };
    if (!zvp_clock_wait_until(lk, g_cv, deadline, ready)) return ZVP_WAIT_TIMEOUT;
    return static_cast<zvp_wait_result>(ZVP_WAIT_OBJECT_0 + hit);
}
