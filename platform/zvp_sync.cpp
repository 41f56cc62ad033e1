// Events, recursive mutexes and threads on the platform clock.
//
// All event and mutex state lives under one process-wide lock with one
// condition variable, so a wait on several objects is a single predicate and
// every wait goes through zvp_clock_wait_until (virtual time works). Sets and
// releases wake every waiter; each re-checks its own objects. That costs
// spurious wake-ups, which is fine for the handful of objects the system uses.
//
// Named objects are shared by name within the process. A named mutex also
// holds an exclusive flock on <root>/.named/<name> while owned, which makes it
// exclusive between processes on the same system root; waiting for another
// process polls on the clock. Named events are in-process only for now: a
// "Global\" event shared between processes would keep its signalled state in
// a file (or shared memory) under <root>/.named/ and poll it the same way.
#include "zvp_sync.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "zvp_clock.h"
#include "zvp_files.h"
#include "zvp_internal.h"
#include "zvp_status.h"

namespace {

constexpr uint32_t kCrossProcessPollMs = 10;

struct event_obj {
    bool manual;
    bool signaled;
};

struct mutex_obj {
    uint32_t owner = 0;  // thread id, 0 when free
    uint32_t count = 0;  // recursion depth
    bool abandoned = false;
    int fd = -1;  // the cross-process lock file of a named mutex
    pid_t pid = getpid();
    ~mutex_obj() {
        if (fd >= 0) close(fd);
    }
};

std::mutex g_m;  // guards every event and mutex state and the tables
// Notified on every set, release and abandonment. Never destroyed: threads
// still waiting when the process exits (a device's anti-touch or power
// threads) would make its destructor wait for them for ever.
std::condition_variable& g_cv = *new std::condition_variable;
std::map<std::string, std::weak_ptr<event_obj>> g_named_events;
std::map<std::string, std::weak_ptr<mutex_obj>> g_named_mutexes;
std::string g_fault_mutex_name;

void set_error(int32_t* error, int32_t code) {
    if (error) *error = code;
}

std::nullptr_t fail(int32_t* error, int32_t code) {
    set_error(error, code);
    return nullptr;
}

void release_ownership(mutex_obj& o) {
    o.owner = 0;
    o.count = 0;
    if (o.fd >= 0) flock(o.fd, LOCK_UN);
    zvp_clock_notify_all(g_cv);
}

// Mutexes the calling thread owns; whatever is still owned when the thread
// ends is abandoned: freed, and the next owner learns it from its wait.
struct owned_mutexes {
    std::vector<std::weak_ptr<mutex_obj>> list;
    void abandon_all() {
        std::lock_guard g(g_m);
        uint32_t me = zvp_current_thread_id();
        for (auto& w : list)
            if (auto o = w.lock(); o && o->owner == me) {
                release_ownership(*o);
                o->abandoned = true;
            }
        list.clear();
    }
    ~owned_mutexes() { abandon_all(); }
};
thread_local owned_mutexes t_owned;

void forget_owned(const std::shared_ptr<mutex_obj>& o) {
    std::erase_if(t_owned.list, [&](const std::weak_ptr<mutex_obj>& w) { return w.lock() == o || w.expired(); });
}

// Takes the cross-process lock for a thread that already owns the mutex in
// this process, polling on the clock until the deadline.
bool lock_across_processes(std::unique_lock<std::mutex>& lk, mutex_obj& o, uint64_t deadline) {
    for (;;) {
        if (flock(o.fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return true;
        uint64_t now = zvp_tick_ms();
        if (now >= deadline) return false;
        lk.unlock();
        zvp_sleep_ms(static_cast<uint32_t>(std::min<uint64_t>(kCrossProcessPollMs, deadline - now)));
        lk.lock();
    }
}

int open_named_lock(const std::string& name, int32_t* error) {
    std::string dir = zvp_system_root() + "/.named";
    mkdir(dir.c_str(), 0700);
    std::string file = name;
    std::replace(file.begin(), file.end(), '/', '_');
    std::replace(file.begin(), file.end(), '\\', '_');
    int fd = open((dir + "/" + file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) set_error(error, zvp_error_from_errno(errno));
    return fd;
}

}  // namespace

namespace {
// The thread id is asked for on every log line; the kernel is asked once per
// thread. A forked child starts with the parent's copy, so fork clears it.
thread_local uint32_t t_thread_id = 0;
const int g_tid_fork_hook = pthread_atfork(nullptr, nullptr, [] { t_thread_id = 0; });
}  // namespace

uint32_t zvp_current_thread_id() {
    if (t_thread_id == 0) t_thread_id = static_cast<uint32_t>(syscall(SYS_gettid));
    return t_thread_id;
}

// ---------------------------------------------------------------------------
// Events

struct zvp_event {
    std::shared_ptr<event_obj> obj;
};

// Creating an existing named event opens it (its state unchanged) and reports
// ERROR_ALREADY_EXISTS alongside the handle.
zvp_event* zvp_event_create(bool manual_reset, bool initial_state, const char* name, int32_t* error) {
    std::lock_guard g(g_m);
    set_error(error, ERROR_SUCCESS);
    if (name && *name) {
        if (auto existing = g_named_events[name].lock()) {
            set_error(error, ERROR_ALREADY_EXISTS);
            return new zvp_event{existing};
        }
    }
    auto obj = std::make_shared<event_obj>(event_obj{manual_reset, initial_state});
    if (name && *name) g_named_events[name] = obj;
    return new zvp_event{obj};
}

zvp_event* zvp_event_open(const char* name, int32_t* error) {
    if (!name || !*name) return fail(error, ERROR_INVALID_PARAMETER);
    std::lock_guard g(g_m);
    auto it = g_named_events.find(name);
    auto obj = it == g_named_events.end() ? nullptr : it->second.lock();
    if (!obj) return fail(error, ERROR_FILE_NOT_FOUND);
    set_error(error, ERROR_SUCCESS);
    return new zvp_event{obj};
}

void zvp_event_close(zvp_event* e) { delete e; }

void zvp_event_set(zvp_event* e) {
    if (!e) return;
    std::lock_guard g(g_m);
    e->obj->signaled = true;
    zvp_clock_notify_all(g_cv);
}

void zvp_event_reset(zvp_event* e) {
    if (!e) return;
    std::lock_guard g(g_m);
    e->obj->signaled = false;
}

zvp_wait_result zvp_event_wait(zvp_event* e, uint32_t timeout_ms) { return zvp_event_wait_any(&e, 1, timeout_ms); }

// The lowest signalled index wins; an auto-reset event is reset by the wait it satisfies.
zvp_wait_result zvp_event_wait_any(zvp_event* const* events, uint32_t n, uint32_t timeout_ms) {
    if (!events || n == 0 || n > 64) return ZVP_WAIT_FAILED;
    for (uint32_t i = 0; i < n; ++i)
        if (!events[i]) return ZVP_WAIT_FAILED;
    uint64_t deadline = zvp_deadline_after(timeout_ms);
    std::unique_lock lk(g_m);
    uint32_t hit = n;
    auto ready = [&] {
        for (hit = 0; hit < n; ++hit)
            if (events[hit]->obj->signaled) return true;
        return false;
    };
    if (!zvp_clock_wait_until(lk, g_cv, deadline, ready)) return ZVP_WAIT_TIMEOUT;
    if (!events[hit]->obj->manual) events[hit]->obj->signaled = false;
    return static_cast<zvp_wait_result>(ZVP_WAIT_OBJECT_0 + hit);
}

// ---------------------------------------------------------------------------
// Mutexes

struct zvp_mutex {
    std::shared_ptr<mutex_obj> obj;
};

// Creating an existing named mutex opens it, ignores initially_owned and
// reports ERROR_ALREADY_EXISTS alongside the handle. A new named mutex that
// another process holds is created, but not owned.
zvp_mutex* zvp_mutex_create(bool initially_owned, const char* name, int32_t* error) {
    std::shared_ptr<mutex_obj> obj;
    bool existed = false;
    {
        std::lock_guard g(g_m);
        if (name && *name) {
            if (g_fault_mutex_name == name) {
                g_fault_mutex_name.clear();
                return fail(error, ERROR_ACCESS_DENIED);
            }
            obj = g_named_mutexes[name].lock();
            // A child after fork() must not share its parent's lock file description.
            existed = obj && obj->pid == getpid();
            if (!existed) {
                obj = std::make_shared<mutex_obj>();
                obj->fd = open_named_lock(name, error);
                if (obj->fd < 0) return nullptr;
                g_named_mutexes[name] = obj;
            }
        } else {
            obj = std::make_shared<mutex_obj>();
        }
    }
    set_error(error, existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    auto* m = new zvp_mutex{obj};
    if (initially_owned && !existed) zvp_mutex_wait(m, 0);
    return m;
}

void zvp_mutex_close(zvp_mutex* m) { delete m; }

zvp_wait_result zvp_mutex_wait(zvp_mutex* m, uint32_t timeout_ms) {
    if (!m) return ZVP_WAIT_FAILED;
    mutex_obj& o = *m->obj;
    const uint32_t me = zvp_current_thread_id();
    uint64_t deadline = zvp_deadline_after(timeout_ms);
    // Not under g_m: a thread's first use of its list registers the list's
    // destructor with the C library, which takes the loader's lock, while a
    // library unloading on another thread holds that lock and its
    // destructor (closing its log) may wait for g_m.
    owned_mutexes& owned = t_owned;
    std::unique_lock lk(g_m);
    if (o.owner == me) {
        ++o.count;
        return ZVP_WAIT_OBJECT_0;
    }
    if (!zvp_clock_wait_until(lk, g_cv, deadline, [&] { return o.owner == 0; })) return ZVP_WAIT_TIMEOUT;
    o.owner = me;
    o.count = 1;
    if (o.fd >= 0 && !lock_across_processes(lk, o, deadline)) {
        o.owner = 0;
        o.count = 0;
        zvp_clock_notify_all(g_cv);
        return ZVP_WAIT_TIMEOUT;
    }
    owned.list.push_back(m->obj);
    return std::exchange(o.abandoned, false) ? ZVP_WAIT_ABANDONED : ZVP_WAIT_OBJECT_0;
}

bool zvp_mutex_release(zvp_mutex* m) {
    if (!m) return false;
    std::lock_guard g(g_m);
    mutex_obj& o = *m->obj;
    if (o.owner != zvp_current_thread_id()) return false;
    if (--o.count == 0) {
        release_ownership(o);
        forget_owned(m->obj);
    }
    return true;
}

void zvp_mutex_fault_create(const char* name) {
    std::lock_guard g(g_m);
    g_fault_mutex_name = name ? name : "";
}

// ---------------------------------------------------------------------------
// Threads

namespace {
struct thread_state {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
};
}  // namespace

struct zvp_thread {
    std::thread th;
    std::shared_ptr<thread_state> st;
};

// The body runs as a participant of the clock, and the call returns only once
// it is one, so a clock advance right after the start waits for the thread.
// The thread reports itself done before it stops taking part, so a joiner is
// counted running again before time can move on.
zvp_thread* zvp_thread_start(std::function<void()> body) {
    auto st = std::make_shared<thread_state>();
    auto* t = new zvp_thread{{}, st};
    t->th = std::thread([st, body = std::move(body)] {
        zvp_clock_participant participant;
        {
            std::lock_guard g(st->m);
            st->started = true;
        }
        st->cv.notify_all();
        body();
        t_owned.abandon_all();  // before the thread counts as ended
        std::lock_guard g(st->m);
        st->done = true;
        zvp_clock_notify_all(st->cv);
    });
    std::unique_lock lk(st->m);
    st->cv.wait(lk, [&] { return st->started; });
    return t;
}

zvp_wait_result zvp_thread_join(zvp_thread* t, uint32_t timeout_ms) {
    if (!t) return ZVP_WAIT_FAILED;
    uint64_t deadline = zvp_deadline_after(timeout_ms);
    std::unique_lock lk(t->st->m);
    return zvp_clock_wait_until(lk, t->st->cv, deadline, [&] { return t->st->done; }) ? ZVP_WAIT_OBJECT_0
                                                                                      : ZVP_WAIT_TIMEOUT;
}

void zvp_thread_close(zvp_thread* t) {
    if (!t) return;
    // A thread closing its own handle cannot join itself. Others wait on the
    // clock first, so that a participant joining counts as blocked.
    if (t->th.get_id() == std::this_thread::get_id()) {
        t->th.detach();
    } else if (t->th.joinable()) {
        zvp_thread_join(t, ZVP_INFINITE);
        t->th.join();
    }
    delete t;
}

void zvp_sync_reset() {
    std::lock_guard g(g_m);
    g_named_events.clear();
    g_named_mutexes.clear();
    g_fault_mutex_name.clear();
}
