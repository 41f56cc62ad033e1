/*
 * Hosts one driver in this process: it loads the driver from a shared library or an entry
 * function, runs its entry point, and then adds, starts, powers, stops and removes devices for USB
 * functions. Each device's PnP and power callbacks run under that device's callback lock. A record
 * per device in devices_ holds its started and sleeping flags, its in-process channel and the
 * tokens of its published interfaces. The channel routes device-control calls, on the caller's
 * thread, into the device's default queue. Calls go in the order load, add, start, power or sleep
 * transitions, then stop or removal; unload removes every device before the driver's cleanup runs.
 */
#include "zvp_driver_host.h"

#include <dlfcn.h>

#include <algorithm>

#include "zvp_clock.h"
#include "zvp_devctl_channel.h"
#include "zvp_wdf_internal.h"

namespace {

// One device-control call delivered to the device's default queue on this
// thread; the request's completion finishes the call.
void deliver_call(zvp_wdf_device* device, const std::shared_ptr<zvp_devctl_call>& call) {
    zvp_wdf_queue* q = zvp_wdf_device_default_queue(device);
    // A device without a default queue fails each call at once with STATUS_INVALID_DEVICE_STATE.
    if (!q) {
        call->finish(STATUS_INVALID_DEVICE_STATE, 0, nullptr);
        return;
    }
    auto r = zvp_wdf_request_make(q, call->code, call->input, call->input_length, call->output, call->output_length);
    // The completion callback holds a copy of the call's shared pointer, which keeps the call
    // alive until the request finishes it.
    r->on_complete = [call](zvp_wdf_io_request& req) { call->finish(req.status, req.information, req.output.data()); };
    bool cancelled;
    {
        // The route is stored and cancel_requested is read under one lock, so a cancel recorded
        // before this point is applied just below, and one made after it finds the route.
        std::lock_guard g(call->m);
        call->route = r;
        cancelled = call->cancel_requested;
    }
    if (cancelled) zvp_wdf_request_cancel(r.get());
    NTSTATUS st = zvp_wdf_queue_deliver(q, r);
    // A refused delivery finishes the call with the queue's status.
    if (!NT_SUCCESS(st)) call->finish(st, 0, nullptr);
}

}  // namespace

// The in-process route: calls on a handle are delivered on the caller's
// thread to the queue of a device of this host. Closed at the device's
// removal; `busy` counts the submits and cancels running inside the
// framework, which the removal waits for before the device goes away.
class zvp_inproc_channel final : public zvp_devctl_channel {
public:
    explicit zvp_inproc_channel(zvp_wdf_device* device) : device_(device) {}

    void submit(const std::shared_ptr<zvp_devctl_call>& call) override {
        // Submits fail with STATUS_DEVICE_REMOVED once the channel is closed or detached; while a
        // submit is inside, busy_ keeps detach from returning.
        zvp_wdf_device* d = enter(true);
        if (!d) {
            call->finish(STATUS_DEVICE_REMOVED, 0, nullptr);
            return;
        }
        deliver_call(d, call);
        leave();
    }

    void cancel(const std::shared_ptr<zvp_devctl_call>& call) override {
        // Cancels also pass a closed channel, so calls that were already delivered can still be
        // cancelled during removal, up to detach.
        zvp_wdf_device* d = enter(false);
        if (!d) return;
        std::shared_ptr<zvp_wdf_io_request> r;
        {
            std::lock_guard g(call->m);
            // A call without a route never reached a queue, so there is nothing to cancel.
            r = std::static_pointer_cast<zvp_wdf_io_request>(call->route);
        }
        if (r) {
            zvp_wdf_request_cancel(r.get());
            std::lock_guard g(d->m);  // a request held in a stopped queue re-checks
            zvp_clock_notify_all(d->cv);
        }
        leave();
    }

    // No new calls from now on.
    void close() {
        std::lock_guard g(m_);
        open_ = false;
    }
    // Waits for the submits and cancels inside the framework, then forgets
    // the device.
    void detach() {
        std::unique_lock lk(m_);
        // Removal blocks until every submit and cancel that entered has left.
        zvp_clock_wait_until(lk, cv_, ZVP_NO_DEADLINE, [&] { return busy_ == 0; });
        device_ = nullptr;
    }

private:
    zvp_wdf_device* enter(bool submitting) {
        std::lock_guard g(m_);
        // A submit needs an open channel, while a cancel needs only an attached device.
        if (!device_ || (submitting && !open_)) return nullptr;
        ++busy_;
        return device_;
    }
    void leave() {
        std::lock_guard g(m_);
        --busy_;
        // Wakes detach, which waits for busy_ to reach zero.
        zvp_clock_notify_all(cv_);
    }

    std::mutex m_;
    std::condition_variable cv_;
    zvp_wdf_device* device_;
    bool open_ = true;
    int busy_ = 0;
};

namespace {

// Runs one PnP or power callback under the device's callback lock.
template <typename F>
auto locked(zvp_wdf_device* device, F&& f) {
    // The unlock object releases the lock when the scope ends, also when f throws, and f's result
    // is returned.
    zvp_wdf_device_acquire_lock(device);
    struct unlock {
        zvp_wdf_device* d;
        ~unlock() { zvp_wdf_device_release_lock(d); }
    } u{device};
    return f();
}

}  // namespace

zvp_driver_host::zvp_driver_host() = default;
zvp_driver_host::~zvp_driver_host() { unload(); }

NTSTATUS zvp_driver_host::load_library(const std::string& path, const char* registry_path) {
    if (loaded()) return STATUS_INVALID_DEVICE_STATE;
    // RTLD_NOW resolves every symbol now, so an unresolved one fails the load here; RTLD_LOCAL
    // keeps the library's symbols from binding libraries loaded later.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) {
        const char* e = dlerror();
        error_ = e ? e : "dlopen failed";
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto entry = reinterpret_cast<zvp_driver_entry_fn>(dlsym(library_, ZVP_DRIVER_ENTRY_NAME));
    if (!entry) {
        const char* e = dlerror();
        error_ = e ? e : "entry point not found";
        // A library without the entry point is closed again, which leaves nothing loaded.
        dlclose(library_);
        library_ = nullptr;
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    entry_ = entry;
    return run_entry(registry_path);
}

NTSTATUS zvp_driver_host::load_entry(zvp_driver_entry_fn entry, const char* registry_path) {
    if (loaded()) return STATUS_INVALID_DEVICE_STATE;
    if (!entry) return STATUS_INVALID_PARAMETER;
    entry_ = entry;
    return run_entry(registry_path);
}

// A failed entry point leaves nothing loaded; the framework does not call
// the cleanup callback of a driver whose creation failed.
NTSTATUS zvp_driver_host::run_entry(const char* registry_path) {
    driver_ = new zvp_wdf_driver;
    NTSTATUS st = entry_(driver_, registry_path);
    // An entry point that returns success without creating the driver still fails.
    if (NT_SUCCESS(st) && !driver_->created) st = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(st)) {
        error_ = "driver entry failed";
        delete driver_;
        driver_ = nullptr;
        entry_ = nullptr;
        if (library_) dlclose(library_);
        library_ = nullptr;
    }
    return st;
}

// remove_device erases each record, so taking the last one each time ends with the list empty;
// driver_ is null afterwards, so the destructor's unload after an explicit one does nothing more.
void zvp_driver_host::unload() {
    while (!devices_.empty()) remove_device(devices_.back().device);
    if (driver_ && driver_->created && driver_->config.cleanup) driver_->config.cleanup(driver_);
    delete driver_;
    driver_ = nullptr;
    entry_ = nullptr;
    if (library_) dlclose(library_);
    library_ = nullptr;
}

NTSTATUS zvp_driver_host::add_device(zvp_usb_function* fn, zvp_wdf_device** out) {
    if (!out) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    // A device can only be added after an entry point that created the driver.
    if (!driver_ || !driver_->created) return STATUS_INVALID_DEVICE_STATE;
    zvp_wdf_device_init init;
    init.driver = driver_;
    init.fn = fn;
    // A new enumeration answers any restart the function announced before.
    if (fn) fn->take_reenumeration_request();
    // device_add reports the device it created through init.created.
    NTSTATUS st = driver_->config.device_add(driver_, &init);
    if (!NT_SUCCESS(st)) {
        // A device created before the failure goes away with its context.
        if (init.created) zvp_wdf_device_delete(init.created);
        return st;
    }
    // Success without a created device counts as a failure.
    if (!init.created) return STATUS_UNSUCCESSFUL;
    // The device is recorded as not started; calls reach it through a channel only after
    // start_device.
    devices_.push_back({init.created, false, false, nullptr, {}});
    *out = init.created;
    return STATUS_SUCCESS;
}

NTSTATUS zvp_driver_host::start_device(zvp_wdf_device* device) {
    device_record* r = find(device);
    if (!r || r->started) return STATUS_INVALID_DEVICE_STATE;
    const zvp_wdf_pnp_power_callbacks& cb = device->callbacks;
    // The stopped mark is cleared and D0 is set before prepare_hardware runs.
    zvp_wdf_device_mark_stopped(device, false);
    zvp_wdf_device_set_d0(device, true, ZVP_POWER_ACTION_NONE);
    NTSTATUS st = STATUS_SUCCESS;
    if (cb.prepare_hardware) st = locked(device, [&] { return cb.prepare_hardware(device); });
    if (!NT_SUCCESS(st)) {
        if (cb.release_hardware) locked(device, [&] { return cb.release_hardware(device); });
        return st;
    }
    // A start enters D0 from D3_FINAL, and a failed start exits back to it.
    if (cb.d0_entry) st = locked(device, [&] { return cb.d0_entry(device, ZVP_WDF_POWER_DEVICE_D3_FINAL); });
    if (NT_SUCCESS(st) && cb.self_managed_io_init) st = locked(device, [&] { return cb.self_managed_io_init(device); });
    // A failure after prepare_hardware is undone in reverse order: D0 exit, leaving D0, then the
    // hardware release.
    if (!NT_SUCCESS(st)) {
        if (cb.d0_exit) locked(device, [&] { return cb.d0_exit(device, ZVP_WDF_POWER_DEVICE_D3_FINAL); });
        zvp_wdf_device_set_d0(device, false, ZVP_POWER_ACTION_NONE);
        if (cb.release_hardware) locked(device, [&] { return cb.release_hardware(device); });
        return st;
    }
    r->started = true;
    // The channel and the interfaces are made only at the first start; a restart after stop_device
    // keeps them, and remove_device withdraws them.
    if (!r->channel) publish(*r);
    if (idle_model_) zvp_wdf_idle_start(device);
    return STATUS_SUCCESS;
}

void zvp_driver_host::publish(device_record& r) {
    r.channel = std::make_shared<zvp_inproc_channel>(r.device);
    zvp_guid guid{};
    // Interfaces are taken by index until the device has none at that index; each one is published
    // on the same channel and its token is kept for withdrawal.
    for (size_t i = 0; zvp_wdf_device_interface(r.device, i, &guid, nullptr); ++i)
        r.published.push_back(zvp_devctl_publish(guid, r.channel));
}

namespace {

// The host's power transitions, with the device claimed (zvp_wdf_transition_begin).
NTSTATUS exit_d0(zvp_wdf_device* device, zvp_wdf_power_device_state target, zvp_power_action action) {
    const zvp_wdf_pnp_power_callbacks& cb = device->callbacks;
    // The action is visible to D0 exit; the device leaves D0 after it.
    {
        std::lock_guard g(device->m);
        device->action = action;
    }
    // Self-managed I/O is suspended before D0 exit, just as enter_d0 restarts it only after D0
    // entry.
    if (cb.self_managed_io_suspend) locked(device, [&] { return cb.self_managed_io_suspend(device); });
    NTSTATUS st = STATUS_SUCCESS;
    if (cb.d0_exit) st = locked(device, [&] { return cb.d0_exit(device, target); });
    // The device leaves D0 whatever d0_exit returned, and that status is the result.
    zvp_wdf_device_set_d0(device, false, action);
    return st;
}

NTSTATUS enter_d0(zvp_wdf_device* device, zvp_wdf_power_device_state previous) {
    const zvp_wdf_pnp_power_callbacks& cb = device->callbacks;
    NTSTATUS st = STATUS_SUCCESS;
    if (cb.d0_entry) st = locked(device, [&] { return cb.d0_entry(device, previous); });
    {
        std::lock_guard g(device->m);
        device->idle_off = false;
        device->wake_requested = false;
    }
    // The device is marked in D0 and self-managed I/O is restarted whatever d0_entry returned;
    // d0_entry's status is the result.
    zvp_wdf_device_set_d0(device, true, ZVP_POWER_ACTION_NONE);
    if (cb.self_managed_io_restart) locked(device, [&] { return cb.self_managed_io_restart(device); });
    return st;
}

// Claims the device's power state for one host transition.
struct transition_claim {
    zvp_wdf_device* d;
    // The claim is released on every return path, including the early returns of power_down and
    // power_up.
    explicit transition_claim(zvp_wdf_device* device) : d(device) { zvp_wdf_transition_begin(d); }
    ~transition_claim() { zvp_wdf_transition_end(d); }
};

}  // namespace

NTSTATUS zvp_driver_host::power_down(zvp_wdf_device* device, zvp_wdf_power_device_state target,
                                     zvp_power_action action) {
    device_record* r = find(device);
    if (!r || !r->started) return STATUS_INVALID_DEVICE_STATE;
    transition_claim claim(device);
    // The D0 check runs under the claim, so the state it sees still holds when exit_d0 runs.
    if (!zvp_wdf_device_in_d0(device)) return STATUS_INVALID_DEVICE_STATE;
    return exit_d0(device, target, action);
}

NTSTATUS zvp_driver_host::power_up(zvp_wdf_device* device, zvp_wdf_power_device_state previous) {
    device_record* r = find(device);
    if (!r || !r->started) return STATUS_INVALID_DEVICE_STATE;
    transition_claim claim(device);
    if (zvp_wdf_device_in_d0(device)) return STATUS_INVALID_DEVICE_STATE;
    return enter_d0(device, previous);
}

void zvp_driver_host::set_idle_model(bool on) {
    // start_device also reads idle_model_, so devices started later follow the setting.
    idle_model_ = on;
    for (const auto& r : devices_) {
        if (!r.started) continue;
        if (on)
            zvp_wdf_idle_start(r.device);
        else
            zvp_wdf_idle_stop(r.device);
    }
}

void zvp_driver_host::stop_device(zvp_wdf_device* device) {
    device_record* r = find(device);
    if (!r || !r->started) return;
    // Before the release, which may join a thread waiting for D0.
    zvp_wdf_device_mark_stopped(device, true);
    zvp_wdf_idle_stop(device);
    transition_claim claim(device);
    const zvp_wdf_pnp_power_callbacks& cb = device->callbacks;
    // An idled device is already out of D0, so it gets no suspend and no D0 exit, only the
    // hardware release and cleanup.
    if (zvp_wdf_device_in_d0(device)) {
        if (cb.self_managed_io_suspend) locked(device, [&] { return cb.self_managed_io_suspend(device); });
        if (cb.d0_exit) locked(device, [&] { return cb.d0_exit(device, ZVP_WDF_POWER_DEVICE_D3_FINAL); });
    }
    zvp_wdf_device_set_d0(device, false, ZVP_POWER_ACTION_NONE);
    if (cb.release_hardware) locked(device, [&] { return cb.release_hardware(device); });
    if (cb.self_managed_io_cleanup)
        locked(device, [&] {
            cb.self_managed_io_cleanup(device);
            return 0;
        });
    // Only the started flag is cleared; the channel and the published interfaces stay until
    // removal.
    r->started = false;
}

void zvp_driver_host::remove_device(zvp_wdf_device* device) {
    device_record* r = find(device);
    if (!r) return;
    // Withdrawing first keeps new handles from reaching the channel, and closing it makes later
    // submits fail.
    for (uint64_t token : r->published) zvp_devctl_withdraw(token);
    r->published.clear();
    if (r->channel) r->channel->close();
    // A function removed while its device slept gets its power back for
    // whoever enumerates it next.
    if (r->sleeping && device->fn) device->fn->power_restored();
    r->sleeping = false;
    zvp_wdf_device_mark_removing(device);
    // Pending requests are purged, then detach waits out the submits and cancels still inside the
    // framework, before the device is stopped.
    zvp_wdf_queue_purge(zvp_wdf_device_default_queue(device));
    if (r->channel) r->channel->detach();
    // stop_device does nothing for a device that was never started; r stays valid because nothing
    // changes devices_ before the erase.
    stop_device(device);
    devices_.erase(
        std::remove_if(devices_.begin(), devices_.end(), [&](const device_record& d) { return d.device == device; }),
        devices_.end());
    zvp_wdf_device_delete(device);
}

void zvp_driver_host::surprise_remove(zvp_wdf_device* device) {
    if (!find(device)) return;
    // The driver's surprise-removal callback runs before the ordinary removal path.
    if (device->callbacks.surprise_removal)
        locked(device, [&] {
            device->callbacks.surprise_removal(device);
            return 0;
        });
    remove_device(device);
}

NTSTATUS zvp_driver_host::system_sleep(zvp_wdf_device* device, zvp_power_action action) {
    device_record* r = find(device);
    if (!r || !r->started || r->sleeping) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS st = STATUS_SUCCESS;
    {
        transition_claim claim(device);
        // A device that idled is in D3 already: no D0 exit, but the action
        // is recorded all the same, so its next D0 entry (at the resume)
        // sees that the system slept and the function lost its power.
        if (zvp_wdf_device_in_d0(device)) st = exit_d0(device, ZVP_WDF_POWER_DEVICE_D3, action);
        std::lock_guard g(device->m);
        device->action = action;
        // The flags are set under the device mutex while the claim is held; power_lost comes only
        // after the claim is released.
        device->sleeping = true;
    }
    // The device is marked sleeping even when d0_exit failed, and that status is still returned.
    r->sleeping = true;
    if (device->fn) device->fn->power_lost();
    return st;
}

NTSTATUS zvp_driver_host::system_resume(zvp_wdf_device* device) {
    device_record* r = find(device);
    if (!r || !r->sleeping) return STATUS_INVALID_DEVICE_STATE;
    r->sleeping = false;
    // Power comes back before D0 entry, so d0_entry finds the function powered; D3 is passed as
    // the previous state.
    if (device->fn) device->fn->power_restored();
    transition_claim claim(device);
    {
        std::lock_guard g(device->m);
        device->sleeping = false;
    }
    return enter_d0(device, ZVP_WDF_POWER_DEVICE_D3);
}

bool zvp_driver_host::sleeping(zvp_wdf_device* device) const {
    const device_record* r = find(device);
    return r && r->sleeping;
}

NTSTATUS zvp_driver_host::reenumerate(zvp_wdf_device* device, zvp_wdf_device** out) {
    if (out) *out = nullptr;
    const device_record* r = find(device);
    if (!r) return STATUS_INVALID_DEVICE_STATE;
    // The function and the started flag are read first, because surprise_remove deletes the
    // device.
    zvp_usb_function* fn = device->fn;
    const bool was_started = r->started;
    surprise_remove(device);
    zvp_wdf_device* fresh = nullptr;
    NTSTATUS st = add_device(fn, &fresh);
    // On failure the old device is already gone and *out stays null.
    if (!NT_SUCCESS(st)) return st;
    if (out) *out = fresh;
    // The fresh device is started only when the old one was.
    return was_started ? start_device(fresh) : STATUS_SUCCESS;
}

size_t zvp_driver_host::settle() {
    size_t done = 0;
    // At most kMaxSettleRounds rounds, so a function that asks again after each new enumeration is
    // re-enumerated at most kMaxSettleRounds times.
    for (size_t round = 0; round < kMaxSettleRounds; ++round) {
        std::vector<zvp_wdf_device*> asked;
        // Requests are collected before any re-enumeration, because reenumerate erases and appends
        // records, which would break the loop over devices_; taking a request also clears it.
        for (const auto& r : devices_)
            if (r.device->fn && r.device->fn->take_reenumeration_request()) asked.push_back(r.device);
        if (asked.empty()) break;
        for (zvp_wdf_device* d : asked) {
            reenumerate(d);
            ++done;
        }
    }
    // Counts the re-enumerations that were asked for, whether they succeeded or not.
    return done;
}

NTSTATUS zvp_driver_host::device_control(zvp_wdf_device* device, uint32_t code, const void* input, size_t input_length,
                                         void* output, size_t output_length, size_t* information) {
    if (information) *information = 0;
    if (!find(device)) return STATUS_INVALID_DEVICE_STATE;
    auto call = std::make_shared<zvp_devctl_call>();
    call->code = code;
    call->input = input;
    // A null buffer gives length 0 whatever length was passed, and lengths are kept as 32-bit
    // values.
    call->input_length = input ? static_cast<uint32_t>(input_length) : 0;
    call->output = output;
    call->output_length = output ? static_cast<uint32_t>(output_length) : 0;
    // The call is delivered on this thread straight to the queue, not through the channel, and
    // wait blocks until the request completes it.
    deliver_call(device, call);
    call->wait();
    if (information) *information = call->information;
    return call->status;
}

std::vector<zvp_wdf_device*> zvp_driver_host::devices() const {
    std::vector<zvp_wdf_device*> out;
    // The result is a copy, so devices added or removed later do not change it.
    for (const auto& r : devices_) out.push_back(r.device);
    return out;
}

bool zvp_driver_host::started(zvp_wdf_device* device) const {
    const device_record* r = find(device);
    return r && r->started;
}

zvp_driver_host::device_record* zvp_driver_host::find(zvp_wdf_device* device) {
    // The returned pointer points into devices_ and stays valid only until a device is added or
    // removed.
    for (auto& r : devices_)
        if (r.device == device) return &r;
    return nullptr;
}

const zvp_driver_host::device_record* zvp_driver_host::find(zvp_wdf_device* device) const {
    for (const auto& r : devices_)
        if (r.device == device) return &r;
    return nullptr;
}
