// Driver and device objects of the framework stand-in: creation from a
// device init, the callback lock, recorded interfaces, device state and PnP
// capabilities, D0 state and power references. The queue and its requests
// are in zvp_wdf_request.cpp.
#include <algorithm>

#include "zvp_clock.h"
#include "zvp_wdf_internal.h"

// ---- driver object ----------------------------------------------------------

NTSTATUS zvp_wdf_driver_create(zvp_wdf_driver* driver, const zvp_wdf_driver_config& config) {
    // The driver object must exist and the entry point must supply a device-add callback; the
    // cleanup callback may stay null.
    if (!driver || !config.device_add) return STATUS_INVALID_PARAMETER;
    // A repeat call is refused before the fault switch is consulted, so a second create never uses
    // up a countdown of ZVP_FAULT_DRIVER_CREATE.
    if (driver->created) return STATUS_INVALID_DEVICE_STATE;
    // No USB function is passed, so only the process-wide switches of this fault point can fail
    // the call.
    NTSTATUS st = zvp_take_fault(nullptr, ZVP_FAULT_DRIVER_CREATE);
    if (!NT_SUCCESS(st)) return st;
    driver->config = config;
    driver->created = true;
    return STATUS_SUCCESS;
}

// ---- device object ------------------------------------------------------------

void zvp_wdf_device_init_set_pnp_power_callbacks(zvp_wdf_device_init* init, const zvp_wdf_pnp_power_callbacks& cb) {
    if (init) init->callbacks = cb;
}

NTSTATUS zvp_wdf_device_create(zvp_wdf_device_init** init, const zvp_wdf_context_attributes& attributes,
                               zvp_wdf_device** out) {
    // The output is cleared before any other check, so every failure after this point leaves *out
    // null.
    if (!out) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    if (!init || !*init) return STATUS_INVALID_PARAMETER;
    // The fault is taken before anything is allocated, so on failure *init stays valid and owned
    // by the caller for a retry.
    NTSTATUS st = zvp_take_fault((*init)->fn, ZVP_FAULT_WDF_DEVICE_CREATE);
    if (!NT_SUCCESS(st)) return st;
    zvp_wdf_device_init* in = *init;
    auto* d = new zvp_wdf_device;
    d->fn = in->fn;
    d->driver = in->driver;
    d->callbacks = in->callbacks;
    d->context = attributes.context;
    d->context_destroy = attributes.destroy;
    // The init object is not freed here; it keeps a pointer to the device it produced, while the
    // caller's handle to it is nulled to show it was consumed.
    in->created = d;
    *init = nullptr;
    *out = d;
    return STATUS_SUCCESS;
}

zvp_wdf_device* zvp_wdf_device_create_for_usb(zvp_usb_function* fn) {
    // The device gets the USB function only, with no driver, callbacks or context, and starts in
    // D0 like any new device.
    auto* d = new zvp_wdf_device;
    d->fn = fn;
    return d;
}

// Timers first (their callbacks may read the context), then the context,
// then the queue and the device.
void zvp_wdf_device_delete(zvp_wdf_device* device) {
    if (!device) return;
    // Marking removal first wakes every power-reference waiter, which then returns
    // STATUS_DEVICE_REMOVED instead of waiting on.
    zvp_wdf_device_mark_removing(device);
    zvp_wdf_device_stop_timers(device);
    {
        // Waiters woken by the removal must be gone before the memory is.
        std::unique_lock lk(device->m);
        // Those woken waiters still touch device->m and cv when they leave, so the memory stays
        // until their count drops to zero.
        zvp_clock_wait_until(lk, device->cv, ZVP_NO_DEADLINE, [&] { return device->in_waits == 0; });
    }
    if (device->context_destroy && device->context) device->context_destroy(device->context);
    device->context = nullptr;
    // The queue and the timers are owned through unique_ptr members and go with the device.
    delete device;
}

void zvp_wdf_device_set_context(zvp_wdf_device* device, void* context) {
    if (device) device->context = context;
}
void* zvp_wdf_device_context(zvp_wdf_device* device) { return device ? device->context : nullptr; }

// ---- callback lock ------------------------------------------------------------

void zvp_wdf_device_acquire_lock(zvp_wdf_device* device) {
    if (!device) return;
    std::unique_lock lk(device->m);
    const auto me = std::this_thread::get_id();
    // The lock is recursive: if the host holds it at depth 1 and a callback on the same thread
    // acquires again, the depth becomes 2 and two releases are needed before another thread gets
    // in.
    if (device->cb_depth && device->cb_owner == me) {
        ++device->cb_depth;
        return;
    }
    // Other threads wait on the platform clock until the depth is zero, so the virtual clock
    // counts them as blocked.
    zvp_clock_wait_until(lk, device->cv, ZVP_NO_DEADLINE, [&] { return device->cb_depth == 0; });
    device->cb_owner = me;
    device->cb_depth = 1;
}

void zvp_wdf_device_release_lock(zvp_wdf_device* device) {
    if (!device) return;
    std::lock_guard g(device->m);
    // A release by a thread that does not own the lock, or when it is not held, is ignored.
    if (device->cb_depth == 0 || device->cb_owner != std::this_thread::get_id()) return;
    if (--device->cb_depth == 0) {
        device->cb_owner = {};
        zvp_clock_notify_all(device->cv);
    }
}

// ---- interfaces, device state, capabilities -----------------------------------

NTSTATUS zvp_wdf_device_create_interface(zvp_wdf_device* device, const zvp_guid& guid, const char* reference) {
    if (!device) return STATUS_INVALID_PARAMETER;
    NTSTATUS st = zvp_take_fault(device->fn, ZVP_FAULT_INTERFACE_CREATE);
    if (!NT_SUCCESS(st)) return st;
    std::lock_guard g(device->m);
    // Only whether a reference string was given is kept, not the string itself.
    device->interfaces.push_back({guid, reference != nullptr});
    return STATUS_SUCCESS;
}

size_t zvp_wdf_device_interface_count(zvp_wdf_device* device) {
    if (!device) return 0;
    std::lock_guard g(device->m);
    return device->interfaces.size();
}

bool zvp_wdf_device_interface(zvp_wdf_device* device, size_t index, zvp_guid* guid, bool* has_reference) {
    if (!device) return false;
    std::lock_guard g(device->m);
    // An index past the end returns false and leaves both outputs untouched.
    if (index >= device->interfaces.size()) return false;
    if (guid) *guid = device->interfaces[index].guid;
    if (has_reference) *has_reference = device->interfaces[index].has_reference;
    return true;
}

void zvp_wdf_device_set_device_state(zvp_wdf_device* device, const zvp_wdf_device_state& s) {
    if (!device) return;
    std::lock_guard g(device->m);
    device->state = s;
    device->has_state = true;
}

void zvp_wdf_device_set_pnp_capabilities(zvp_wdf_device* device, const zvp_wdf_pnp_capabilities& c) {
    if (!device) return;
    std::lock_guard g(device->m);
    device->caps = c;
    device->has_caps = true;
}

bool zvp_wdf_device_get_device_state(zvp_wdf_device* device, zvp_wdf_device_state* out) {
    if (!device || !out) return false;
    std::lock_guard g(device->m);
    *out = device->state;
    return device->has_state;
}

bool zvp_wdf_device_get_pnp_capabilities(zvp_wdf_device* device, zvp_wdf_pnp_capabilities* out) {
    if (!device || !out) return false;
    std::lock_guard g(device->m);
    *out = device->caps;
    return device->has_caps;
}

// ---- D0 state and power references ----------------------------------------------

zvp_power_action zvp_wdf_device_system_power_action(zvp_wdf_device* device) {
    if (!device) return ZVP_POWER_ACTION_NONE;
    std::lock_guard g(device->m);
    return device->action;
}

bool zvp_wdf_device_in_d0(zvp_wdf_device* device) {
    if (!device) return false;
    std::lock_guard g(device->m);
    return device->d0;
}

void zvp_wdf_device_set_d0(zvp_wdf_device* device, bool in_d0, zvp_power_action action) {
    std::lock_guard g(device->m);
    device->d0 = in_d0;
    device->action = action;
    // The notify wakes power-reference waiters and the idle thread, which re-check D0.
    zvp_clock_notify_all(device->cv);
}

void zvp_wdf_device_mark_removing(zvp_wdf_device* device) {
    std::lock_guard g(device->m);
    device->removing = true;
    zvp_clock_notify_all(device->cv);
}

void zvp_wdf_device_mark_stopped(zvp_wdf_device* device, bool stopped) {
    std::lock_guard g(device->m);
    device->stopped = stopped;
    zvp_clock_notify_all(device->cv);
}

// A reference on a device that idled asks it up; one that waits returns once
// it is in D0. The count changes under the device's mutex, so the idle model
// sees every reference.
NTSTATUS zvp_wdf_power_reference(zvp_wdf_device* device, bool wait_for_d0) {
    // A null device gets STATUS_INVALID_DEVICE_STATE, not STATUS_INVALID_PARAMETER.
    if (!device) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS st = zvp_take_fault(device->fn, ZVP_FAULT_POWER_REFERENCE);
    if (!NT_SUCCESS(st)) return st;
    std::unique_lock lk(device->m);
    // An idle-off device is asked up only while the system is not sleeping; during sleep a waiter
    // just waits for D0, removal or a stop.
    if (device->idle_off && !device->sleeping) {
        device->wake_requested = true;
        zvp_clock_notify_all(device->cv);
    }
    if (wait_for_d0) {
        // The waiter is counted so that device deletion waits until it has left the wait.
        ++device->in_waits;
        zvp_clock_wait_until(lk, device->cv, ZVP_NO_DEADLINE,
                             [&] { return device->d0 || device->removing || device->stopped; });
        --device->in_waits;
        zvp_clock_notify_all(device->cv);
        // D0 takes precedence: a device that is in D0 gives success even if removal began.
        // Otherwise removal gives STATUS_DEVICE_REMOVED and a PnP stop gives
        // STATUS_DEVICE_NOT_READY, and no reference is taken.
        if (!device->d0) return device->removing ? STATUS_DEVICE_REMOVED : STATUS_DEVICE_NOT_READY;
    }
    // A non-waiting reference counts at once, even when the device is not in D0.
    device->power_refs.fetch_add(1);
    // A nonzero count makes the idle thread's time-out wait end, because the device is no longer
    // eligible to idle.
    zvp_clock_notify_all(device->cv);
    return STATUS_SUCCESS;
}

void zvp_wdf_power_dereference(zvp_wdf_device* device) {
    if (!device) return;
    std::lock_guard g(device->m);
    device->power_refs.fetch_sub(1);
    zvp_clock_notify_all(device->cv);
}

// The count is read atomically without the mutex, so it can change right after it is read.
int32_t zvp_wdf_power_references(zvp_wdf_device* device) { return device ? device->power_refs.load() : 0; }
