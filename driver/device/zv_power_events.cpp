// System suspend and resume, as the maintenance service signals them, and RS
// mode (the capture thread does not query the finger while it is set).
//
// The service signals each named auto-reset event once per transition. One
// signal can release only one waiter, so devices must not wait on the named
// events themselves: with two readers in one process a suspend would reach
// one of them, and one reader's release (which wakes its threads) would
// consume or fake a signal for the other. Instead, one relay per event and
// process waits on the named event and sets a private event on every device
// attached to it; each device's threads end on a stop event of their own.
//
// A relay exists while a device is attached: the first attach creates the
// named event and starts its thread, the last detach stops and joins the
// thread and closes the event, so the name is gone (and the service's open
// fails) while no reader is prepared. A device detaches before its events
// close, under the relay's lock that every fan-out takes, so a fan-out never
// sets a closed event. If the driver host dies, its handles close with it and
// the name goes away; a second driver host process on the same root would
// share the named event and take every other signal (one process owns a
// root's reader at a time).
#include <mutex>
#include <set>
#include <utility>

#include "zv_device_context.h"
#include "zv_log.h"
#include "zv_power_notify.h"
#include "zvp_clock.h"
#include "zvp_named_event.h"
#include "zvp_sync.h"

namespace {

struct power_relay {
    power_relay(const char* n, zvp_event* DEVICE_CONTEXT::*t) : name(n), target(t) {}
    const char* name;
    zvp_event* DEVICE_CONTEXT::*target;
    std::mutex m;  // devices and the lifecycle below
    std::set<DEVICE_CONTEXT*> devices;
    zvp_named_event* system_event = nullptr;
    zvp_named_event* stop = nullptr;
    zvp_thread* thread = nullptr;
};

power_relay g_suspend{ZV_SUSPEND_EVENT_NAME, &DEVICE_CONTEXT::m_hSuspendEvent};
power_relay g_resume{ZV_RESUME_EVENT_NAME, &DEVICE_CONTEXT::m_hResumeEvent};

// The thread gets its handles when it starts: a detach may take them from
// the relay (under the lock) before a slow thread first runs, and closes
// them only after joining it.
void relay_loop(power_relay* r, zvp_named_event* stop, zvp_named_event* system_event) {
    zvp_named_event* events[] = {stop, system_event};
    while (zvp_named_event_wait_any(events, 2, ZVP_INFINITE) == ZVP_WAIT_OBJECT_0 + 1) {
        // The wait consumed the signal of an auto-reset event; an event some
        // other process created first may be manual-reset and would stay set,
        // so it is consumed here, before the fan-out (a set after this reset
        // comes round again; one before it is covered by this fan-out).
        zvp_named_event_reset(system_event);
        std::lock_guard g(r->m);
        for (DEVICE_CONTEXT* ctx : r->devices) zvp_event_set(ctx->*(r->target));
    }
}

// Returns a system error code; the device's private event must exist.
int32_t relay_attach(power_relay& r, DEVICE_CONTEXT* ctx) {
    std::lock_guard g(r.m);
    if (!r.thread) {
        int32_t error = 0;
        r.system_event = zvp_named_event_create(r.name, false, false, &error);
        if (!r.system_event) return error;
        // A fresh event starts clear; one another process holds keeps its
        // state (a signal there may still be meant for it).
        if (error != ERROR_ALREADY_EXISTS) zvp_named_event_reset(r.system_event);
        r.stop = zvp_named_event_create(nullptr, true, false);
        r.thread = zvp_thread_start(
            [rp = &r, stop = r.stop, system_event = r.system_event] { relay_loop(rp, stop, system_event); });
    }
    r.devices.insert(ctx);
    return ERROR_SUCCESS;
}

void relay_detach(power_relay& r, DEVICE_CONTEXT* ctx) {
    zvp_thread* thread = nullptr;
    zvp_named_event *system_event = nullptr, *stop = nullptr;
    {
        std::lock_guard g(r.m);
        if (!r.devices.erase(ctx) || !r.devices.empty()) return;
        thread = std::exchange(r.thread, nullptr);
        system_event = std::exchange(r.system_event, nullptr);
        stop = std::exchange(r.stop, nullptr);
    }
    // Outside the lock: the relay takes it for a fan-out.
    zvp_named_event_set(stop);
    zvp_thread_close(thread);
    zvp_named_event_close(stop);
    zvp_named_event_close(system_event);
}

// Waits for the device's own event or its stop signal; true for the event.
bool wait_for(DEVICE_CONTEXT* ctx, zvp_event* event) {
    zvp_event* events[] = {ctx->m_hPowerThreadsStop, event};
    const zvp_wait_result r = zvp_event_wait_any(events, 2, ZVP_INFINITE);
    return r == ZVP_WAIT_OBJECT_0 + 1 && ctx->m_PowerThreadsRunning.load();
}

void PowerSuspendThread(DEVICE_CONTEXT* ctx) {
    while (wait_for(ctx, ctx->m_hSuspendEvent)) {
        ctx->m_RsMode.store(1);
        const bool atc = ctx->m_Features && ctx->m_Features->atc_en;
        if (atc) zv_RequestAntiTouch(ctx, ZV_ATC_DISABLE);
        ZV_LOG_M("Enter RS mode. ATC=%d.", atc ? 0 : -1);
        zvp_event_reset(ctx->m_hSuspendEvent);
    }
}

void PowerResumeThread(DEVICE_CONTEXT* ctx) {
    while (wait_for(ctx, ctx->m_hResumeEvent)) {
        ctx->m_RsMode.store(0);
        ZV_LOG_M("Exit RS mode.");
        zvp_event_reset(ctx->m_hResumeEvent);
    }
}

// One of the two: the device's private event, its attachment to the relay,
// its thread. Failures are logged with the lines of that event.
NTSTATUS start_one(DEVICE_CONTEXT* ctx, power_relay& relay, const char* label, void (*body)(DEVICE_CONTEXT*),
                   zvp_thread* DEVICE_CONTEXT::*thread) {
    int32_t error = 0;
    zvp_event*& event = ctx->*(relay.target);
    event = zvp_event_create(false, false, nullptr, &error);
    if (event && (error = relay_attach(relay, ctx)) != ERROR_SUCCESS) {
        zvp_event_close(event);
        event = nullptr;
    }
    if (!event) {
        ZV_LOG_E_IN("RegisterPowerResume", "%sEvent CreateEvent failed %d", label, static_cast<int>(error));
        return STATUS_INTERNAL_ERROR;
    }
    // No reset here: the event was made clear, and the relay may already
    // have set it for a signal that was waiting when this device attached.
    ZV_LOG_I("%sEvent CreateEvent success.", label);
    ctx->*thread = zvp_thread_start([ctx, body] { body(ctx); });
    if (!(ctx->*thread)) {
        ZV_LOG_E_IN("RegisterPowerResume", "Power%sThread CreateThread(..) = %x failed.", label,
                    static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
        return STATUS_INTERNAL_ERROR;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// The running flag is set before the threads start (a thread that set it
// itself could run after the release cleared it, and wait forever on a
// context being freed). Handles made before a failure stay in the context
// and zv_ReleasePowerResume releases them.
NTSTATUS zv_RegisterPowerResume(DEVICE_CONTEXT* ctx) {
    ZV_LOG_ENTER("RegisterPowerResume");
    ctx->m_hPowerThreadsStop = zvp_event_create(true, false, nullptr);
    ctx->m_PowerThreadsRunning.store(1);
    NTSTATUS st = start_one(ctx, g_suspend, "Suspend", PowerSuspendThread, &DEVICE_CONTEXT::m_hSuspendThread);
    if (NT_SUCCESS(st)) st = start_one(ctx, g_resume, "Resume", PowerResumeThread, &DEVICE_CONTEXT::m_hResumeThread);
    if (!NT_SUCCESS(st)) return st;
    ZV_LOG_LEAVE("RegisterPowerResume");
    return STATUS_SUCCESS;
}

// Detach from the relays (no more fan-out to this device), clear the running
// flag, signal this device's stop, join both threads, then close the events.
// Another device's threads and RS mode are untouched.
void zv_ReleasePowerResume(DEVICE_CONTEXT* ctx) {
    relay_detach(g_suspend, ctx);
    relay_detach(g_resume, ctx);
    ctx->m_PowerThreadsRunning.store(0);
    if (ctx->m_hPowerThreadsStop) zvp_event_set(ctx->m_hPowerThreadsStop);
    for (zvp_thread** t : {&ctx->m_hSuspendThread, &ctx->m_hResumeThread}) {
        zvp_thread_close(*t);  // joins
        *t = nullptr;
    }
    for (zvp_event** e : {&ctx->m_hSuspendEvent, &ctx->m_hResumeEvent, &ctx->m_hPowerThreadsStop}) {
        zvp_event_close(*e);
        *e = nullptr;
    }
}
