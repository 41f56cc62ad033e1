// The idle model of the framework stand-in (zvp_wdf_internal.h): one platform
// thread per started device, a participant of the clock, so the idle
// time-out passes on the virtual clock like every other delay.
#include "zvp_clock.h"
#include "zvp_wdf_internal.h"

namespace {

// Under d->m: the device could go idle now.
bool idle_eligible(zvp_wdf_device* d) {
    if (!d->d0 || d->transition || d->sleeping || d->removing || d->power_refs.load() != 0) return false;
    if (!d->has_s0 || d->s0.enabled == ZVP_TRI_FALSE || d->s0.idle_timeout_ms == 0) return false;
    return true;
}

// Runs one callback under the device's callback lock.
template <typename F>
void locked(zvp_wdf_device* d, F&& f) {
    zvp_wdf_device_acquire_lock(d);
    f();
    zvp_wdf_device_release_lock(d);
}

void power_down_idle(zvp_wdf_device* d) {
    const zvp_wdf_pnp_power_callbacks& cb = d->callbacks;
    if (cb.self_managed_io_suspend) locked(d, [&] { cb.self_managed_io_suspend(d); });
    if (cb.d0_exit) locked(d, [&] { cb.d0_exit(d, ZVP_WDF_POWER_DEVICE_D3); });
}

void power_up_idle(zvp_wdf_device* d) {
    const zvp_wdf_pnp_power_callbacks& cb = d->callbacks;
    if (cb.d0_entry) locked(d, [&] { cb.d0_entry(d, ZVP_WDF_POWER_DEVICE_D3); });
}

void idle_thread(zvp_wdf_device* d) {
    std::unique_lock lk(d->m);
    for (;;) {
        zvp_clock_wait_until(lk, d->cv, ZVP_NO_DEADLINE, [&] {
            return d->idle_quit || idle_eligible(d) || (d->idle_off && d->wake_requested && !d->sleeping);
        });
        if (d->idle_quit) return;
        if (d->idle_off) {
            // A power reference asked the idle device up.
            d->transition = true;
            lk.unlock();
            power_up_idle(d);
            lk.lock();
            d->d0 = true;
            d->idle_off = false;
            d->wake_requested = false;
            d->transition = false;
            zvp_clock_notify_all(d->cv);
            lk.unlock();
            if (d->callbacks.self_managed_io_restart) locked(d, [&] { d->callbacks.self_managed_io_restart(d); });
            lk.lock();
            continue;
        }
        // Idle for the whole time-out, or something changed first.
        const uint64_t deadline = zvp_tick_ms() + d->s0.idle_timeout_ms;
        if (zvp_clock_wait_until(lk, d->cv, deadline, [&] { return d->idle_quit || !idle_eligible(d); })) continue;
        d->transition = true;
        lk.unlock();
        power_down_idle(d);
        lk.lock();
        d->d0 = false;
        d->idle_off = true;
        d->action = ZVP_POWER_ACTION_NONE;
        d->transition = false;
        zvp_clock_notify_all(d->cv);
    }
}

}  // namespace

void zvp_wdf_transition_begin(zvp_wdf_device* d) {
    std::unique_lock lk(d->m);
    zvp_clock_wait_until(lk, d->cv, ZVP_NO_DEADLINE, [&] { return !d->transition; });
    d->transition = true;
}

void zvp_wdf_transition_end(zvp_wdf_device* d) {
    std::lock_guard g(d->m);
    d->transition = false;
    zvp_clock_notify_all(d->cv);
}

void zvp_wdf_idle_start(zvp_wdf_device* d) {
    {
        std::lock_guard g(d->m);
        if (d->idle_thread) return;
        d->idle_quit = false;
    }
    zvp_thread* t = zvp_thread_start([d] { idle_thread(d); });
    std::lock_guard g(d->m);
    d->idle_thread = t;
}

void zvp_wdf_idle_stop(zvp_wdf_device* d) {
    zvp_thread* t;
    {
        std::lock_guard g(d->m);
        t = d->idle_thread;
        d->idle_thread = nullptr;
        d->idle_quit = true;
        zvp_clock_notify_all(d->cv);
    }
    if (t) zvp_thread_close(t);
}
