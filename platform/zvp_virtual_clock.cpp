// The virtual clock (contract in zvp_clock.h). Time moves in steps, each to
// the earliest deadline, and a step is taken only while every participant is
// blocked on the clock. The thread whose block or exit makes that true takes
// the step itself, so no clock thread is needed and a single thread can drive
// time alone.
#include <chrono>
#include <list>
#include <vector>

#include "zvp_clock.h"

struct zvp_virtual_clock::waiter {
    std::mutex* user_mutex;
    std::condition_variable* user_cv;
    uint64_t deadline;  // 100 ns; UINT64_MAX for a wait without time-out
    bool counts;        // a participant: its block is what lets time move
    bool advance;       // an advance() caller: its deadline bounds manual time
    // Set under user_mutex (by a step, or by a notifier that holds it); the
    // waiter reads it under user_mutex.
    bool released = false;
    bool gone = false;     // chosen by a step or a notify; under state::m
    bool running = false;  // counted running again before it left; under state::m
    int pinned = 0;        // a step is about to lock user_mutex; under state::m
};

struct zvp_virtual_clock::state {
    std::mutex m;
    std::condition_variable changed;  // a waiter came or left, a pin dropped, a step ended
    uint64_t start_utc;
    uint64_t now_100ns = 0;
    int64_t local_offset = 0;
    bool auto_advance;
    bool stepping = false;
    std::list<waiter*> waiters;
    int running_participants = 0;
};

namespace {
thread_local zvp_clock_source* t_participant_of = nullptr;
thread_local int t_participant_depth = 0;
}  // namespace

zvp_clock_participant::zvp_clock_participant() : clock_(zvp_clock_current()) {
    if (t_participant_depth++ > 0) return;
    t_participant_of = clock_;
    clock_->participant(true);
}

zvp_clock_participant::~zvp_clock_participant() {
    if (--t_participant_depth > 0) return;
    t_participant_of = nullptr;
    clock_->participant(false);
}

zvp_virtual_clock::zvp_virtual_clock(uint64_t start_utc_100ns, bool auto_advance) : s_(std::make_unique<state>()) {
    s_->start_utc = start_utc_100ns;
    s_->auto_advance = auto_advance;
}

zvp_virtual_clock::~zvp_virtual_clock() = default;

void zvp_virtual_clock::participant(bool begin) {
    std::unique_lock g(s_->m);
    s_->running_participants += begin ? 1 : -1;
    s_->changed.notify_all();
    if (!begin) drive(g);
}

void zvp_virtual_clock::set_auto_advance(bool on) {
    std::unique_lock g(s_->m);
    s_->auto_advance = on;
    drive(g);
}

void zvp_virtual_clock::set_local_offset_minutes(int32_t minutes) {
    std::lock_guard g(s_->m);
    s_->local_offset = static_cast<int64_t>(minutes) * 600000000ll;
}

uint64_t zvp_virtual_clock::system_time_100ns() {
    std::lock_guard g(s_->m);
    return s_->start_utc + s_->now_100ns;
}

int64_t zvp_virtual_clock::local_offset_100ns(uint64_t) {
    std::lock_guard g(s_->m);
    return s_->local_offset;
}

uint64_t zvp_virtual_clock::tick_ms() {
    std::lock_guard g(s_->m);
    return s_->now_100ns / 10000;
}

size_t zvp_virtual_clock::waiters() {
    std::lock_guard g(s_->m);
    return s_->waiters.size();
}

size_t zvp_virtual_clock::settled_waiters(uint32_t real_timeout_ms) {
    const int caller = t_participant_of == this ? 1 : 0;  // running: it is here
    std::unique_lock g(s_->m);
    s_->changed.wait_for(g, std::chrono::milliseconds(real_timeout_ms), [&] {
        if (s_->stepping || s_->running_participants > caller) return false;
        for (waiter* w : s_->waiters)
            if (w->gone) return false;
        return true;
    });
    return s_->waiters.size();
}

bool zvp_virtual_clock::wait_for_waiters(size_t n, uint32_t real_timeout_ms) {
    std::unique_lock g(s_->m);
    return s_->changed.wait_for(g, std::chrono::milliseconds(real_timeout_ms), [&] { return s_->waiters.size() >= n; });
}

// Takes steps while time may move: no step in progress, every participant
// blocked, every waiter released by the last step gone from its wait, and a
// deadline within reach (any in auto-advance mode, else up to the furthest
// advance() target). Called with state::m held, after any change that can
// make those hold; the caller holds no user mutex.
void zvp_virtual_clock::drive(std::unique_lock<std::mutex>& g) {
    for (;;) {
        if (s_->stepping || s_->running_participants > 0) return;
        uint64_t limit = s_->auto_advance ? UINT64_MAX : 0;
        uint64_t next = UINT64_MAX;
        for (waiter* w : s_->waiters) {
            if (w->gone) {
                if (w->deadline <= s_->now_100ns) return;  // released at this time, not out yet
                continue;
            }
            if (w->advance && w->deadline > limit) limit = w->deadline;
            if (w->deadline < next) next = w->deadline;
        }
        if (next == UINT64_MAX || next > limit) return;
        step(g, next);
    }
}

// Moves time to `to` and releases the waiters due there. Released
// participants count as running from here on, so the next step waits for
// them. The user mutexes are locked with state::m dropped (the waiters lock
// them in the other order); pins keep the waiters alive meanwhile.
void zvp_virtual_clock::step(std::unique_lock<std::mutex>& g, uint64_t to) {
    s_->stepping = true;
    s_->now_100ns = to;
    std::vector<waiter*> due;
    for (waiter* w : s_->waiters) {
        if (w->gone || w->deadline > to) continue;
        w->gone = true;
        ++w->pinned;
        if (w->counts && !w->running) {
            w->running = true;
            ++s_->running_participants;
        }
        due.push_back(w);
    }
    g.unlock();
    for (waiter* w : due) {
        std::lock_guard u(*w->user_mutex);
        w->released = true;
        w->user_cv->notify_all();
    }
    g.lock();
    for (waiter* w : due) --w->pinned;
    s_->stepping = false;
    s_->changed.notify_all();
}

void zvp_virtual_clock::notify_all(std::condition_variable& cv) {
    {
        std::lock_guard g(s_->m);
        for (waiter* w : s_->waiters) {
            if (w->user_cv != &cv || w->gone) continue;
            w->gone = true;
            w->released = true;  // the notifier holds user_mutex
            if (w->counts && !w->running) {
                w->running = true;
                ++s_->running_participants;
            }
        }
    }
    cv.notify_all();
}

// Registers w; the caller holds state::m. A participant now counts as
// blocked, which may let time move: the caller then drives, holding no user
// mutex, so that a step can lock any waiter's.
void zvp_virtual_clock::add_waiter(waiter& w) {
    s_->waiters.push_back(&w);
    if (w.counts) --s_->running_participants;
    s_->changed.notify_all();
}

// Unregisters w once no step holds a pin on it. The caller holds state::m
// but no user mutex. A participant counts as running again.
void zvp_virtual_clock::remove_waiter(waiter& w) {
    std::unique_lock g(s_->m);
    s_->changed.wait(g, [&] { return w.pinned == 0; });
    s_->waiters.remove(&w);
    if (w.counts && !w.running) ++s_->running_participants;
    s_->changed.notify_all();
    drive(g);
}

bool zvp_virtual_clock::wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, uint64_t deadline_ms,
                                   const std::function<bool()>& ready) {
    const uint64_t deadline = deadline_ms == ZVP_NO_DEADLINE ? UINT64_MAX : deadline_ms * 10000;
    const bool counts = t_participant_of == this;
    for (;;) {
        if (ready()) return true;
        waiter w{lk.mutex(), &cv, deadline, counts, false};
        {
            std::unique_lock g(s_->m);
            if (s_->now_100ns >= deadline) return false;
            add_waiter(w);
            lk.unlock();
            drive(g);
        }
        lk.lock();
        cv.wait(lk, [&] { return w.released || ready(); });
        lk.unlock();
        remove_waiter(w);
        lk.lock();
    }
}

void zvp_virtual_clock::sleep_ms(uint32_t ms) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    uint64_t deadline = ms == ZVP_INFINITE ? ZVP_NO_DEADLINE : tick_ms() + ms;
    wait_until(lk, cv, deadline, [] { return false; });
}

void zvp_virtual_clock::advance_ms(uint64_t ms) {
    uint64_t target;
    {
        std::lock_guard g(s_->m);
        target = s_->now_100ns + ms * 10000;
    }
    advance_to(target);
}

void zvp_virtual_clock::advance_us(uint64_t us) {
    uint64_t target;
    {
        std::lock_guard g(s_->m);
        target = s_->now_100ns + us * 10;
    }
    advance_to(target);
}

// Blocks like a sleep until target (its deadline is what lets manual time
// move), then until the threads due have left their waits and every other
// participant is blocked again: a thread released at t has done its work at t
// when this returns. The caller counts as blocked throughout.
void zvp_virtual_clock::advance_to(uint64_t target) {
    const bool counts = t_participant_of == this;
    std::mutex m;
    std::condition_variable cv;
    waiter w{&m, &cv, target, false, true};
    bool added = false;
    {
        std::unique_lock g(s_->m);
        if (counts) --s_->running_participants;
        if (s_->now_100ns < target) {
            add_waiter(w);
            added = true;
        }
        s_->changed.notify_all();
        drive(g);
    }
    if (added) {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return w.released; });
        lk.unlock();
        remove_waiter(w);
    }
    std::unique_lock g(s_->m);
    s_->changed.wait(g, [&] {
        if (s_->stepping || s_->running_participants > 0) return false;
        for (waiter* o : s_->waiters)
            if (o->gone && o->deadline <= s_->now_100ns) return false;
        return true;
    });
    if (counts) ++s_->running_participants;
}
