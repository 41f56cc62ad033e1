// One-shot framework timers. Each timer owns a platform thread that sleeps on
// the platform clock until the due time and then runs the callback, holding
// the device's callback lock when the timer is serialised. A platform thread
// is a participant of the virtual clock, so advancing time past a due time
// returns only after the callback has run.
#include "zvp_clock.h"
#include "zvp_wdf_internal.h"

namespace {

// Waits for the callback lock unless the firing is cancelled meanwhile; true
// when the lock was taken. Called with device->m held.
bool take_callback_lock(zvp_wdf_timer* t, std::unique_lock<std::mutex>& lk, uint64_t generation) {
    zvp_wdf_device* d = t->device;
    zvp_clock_wait_until(lk, d->cv, ZVP_NO_DEADLINE,
                         [&] { return t->quit || t->generation != generation || d->cb_depth == 0; });
    if (t->quit || t->generation != generation) return false;
    d->cb_owner = std::this_thread::get_id();
    d->cb_depth = 1;
    return true;
}

void timer_thread(zvp_wdf_timer* t) {
    zvp_wdf_device* d = t->device;
    std::unique_lock lk(d->m);
    for (;;) {
        zvp_clock_wait_until(lk, d->cv, ZVP_NO_DEADLINE, [&] { return t->quit || t->armed; });
        if (t->quit) return;
        const uint64_t generation = t->generation;
        // Acknowledged while still holding the mutex: the starter resumes only
        // after this thread is registered with the clock for its due time.
        t->acked = generation;
        zvp_clock_notify_all(d->cv);
        // True when the timer was stopped, re-armed or is quitting before the
        // due time passed.
        if (zvp_clock_wait_until(lk, d->cv, t->due_ms, [&] { return t->quit || t->generation != generation; }))
            continue;
        const bool serialised = t->config.automatic_serialization;
        if (serialised && !take_callback_lock(t, lk, generation)) continue;
        t->armed = false;
        t->running = true;
        t->runner = std::this_thread::get_id();
        lk.unlock();
        t->config.callback(t);
        lk.lock();
        t->running = false;
        t->runner = {};
        ++t->fired;
        if (serialised && --d->cb_depth == 0) d->cb_owner = {};
        zvp_clock_notify_all(d->cv);
    }
}

}  // namespace

NTSTATUS zvp_wdf_timer_create(zvp_wdf_device* parent, const zvp_wdf_timer_config& config, zvp_wdf_timer** out) {
    if (!out) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    if (!parent || !config.callback) return STATUS_INVALID_PARAMETER;
    NTSTATUS st = zvp_take_fault(parent->fn, ZVP_FAULT_TIMER_CREATE);
    if (!NT_SUCCESS(st)) return st;
    auto t = std::make_unique<zvp_wdf_timer>();
    t->device = parent;
    t->config = config;
    zvp_wdf_timer* raw = t.get();
    {
        std::lock_guard g(parent->m);
        if (parent->removing) return STATUS_DEVICE_REMOVED;
        parent->timers.push_back(std::move(t));
    }
    raw->thread = zvp_thread_start([raw] { timer_thread(raw); });
    *out = raw;
    return STATUS_SUCCESS;
}

bool zvp_wdf_timer_start(zvp_wdf_timer* timer, uint32_t due_ms) {
    if (!timer) return false;
    zvp_wdf_device* d = timer->device;
    const uint64_t due = zvp_tick_ms() + due_ms;
    std::unique_lock lk(d->m);
    if (timer->quit) return false;
    const bool was = timer->armed;
    timer->armed = true;
    timer->due_ms = due;
    const uint64_t generation = ++timer->generation;
    zvp_clock_notify_all(d->cv);
    // An idle timer thread must be waiting for the new due time before the
    // caller can move the clock past it. A running callback (possibly the
    // caller) re-arms on its own thread, which stays busy on the clock until
    // it waits again, so that case needs no hand-shake (and must not wait:
    // the callback may be blocked on something the caller holds).
    if (!timer->running)
        zvp_clock_wait_until(lk, d->cv, ZVP_NO_DEADLINE, [&] {
            return timer->quit || timer->generation != generation || timer->acked == generation;
        });
    return was;
}

bool zvp_wdf_timer_stop(zvp_wdf_timer* timer, bool wait) {
    if (!timer) return false;
    zvp_wdf_device* d = timer->device;
    std::unique_lock lk(d->m);
    const bool was = timer->armed;
    timer->armed = false;
    ++timer->generation;
    zvp_clock_notify_all(d->cv);
    // A callback stopping its own timer cannot wait for itself.
    if (wait && timer->running && timer->runner != std::this_thread::get_id())
        zvp_clock_wait_until(lk, d->cv, ZVP_NO_DEADLINE, [&] { return !timer->running; });
    return was;
}

zvp_wdf_device* zvp_wdf_timer_parent(zvp_wdf_timer* timer) { return timer ? timer->device : nullptr; }

uint32_t zvp_wdf_timer_fired_count(zvp_wdf_timer* timer) {
    if (!timer) return 0;
    std::lock_guard g(timer->device->m);
    return timer->fired;
}

uint32_t zvp_wdf_device_active_timers(zvp_wdf_device* device) {
    if (!device) return 0;
    std::lock_guard g(device->m);
    uint32_t n = 0;
    for (const auto& t : device->timers) n += t->armed || t->running;
    return n;
}

void zvp_wdf_device_stop_timers(zvp_wdf_device* device) {
    std::vector<std::unique_ptr<zvp_wdf_timer>> timers;
    {
        std::unique_lock lk(device->m);
        for (auto& t : device->timers) {
            t->quit = true;
            t->armed = false;
            ++t->generation;
        }
        zvp_clock_notify_all(device->cv);
        const auto me = std::this_thread::get_id();
        zvp_clock_wait_until(lk, device->cv, ZVP_NO_DEADLINE, [&] {
            for (auto& t : device->timers)
                if (t->running && t->runner != me) return false;
            return true;
        });
        timers.swap(device->timers);
    }
    for (auto& t : timers) zvp_thread_close(t->thread);
}
