#include "zvp_driver_host.h"

#include <dlfcn.h>

#include <algorithm>

#include "zvp_clock.h"
#include "zvp_wdf_internal.h"

namespace {

// Runs one PnP or power callback under the device's callback lock.
template <typename F>
auto locked(zvp_wdf_device* device, F&& f) {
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
    if (!driver_ || !driver_->created) return STATUS_INVALID_DEVICE_STATE;
    zvp_wdf_device_init init;
    init.driver = driver_;
    init.fn = fn;
    NTSTATUS st = driver_->config.device_add(driver_, &init);
    if (!NT_SUCCESS(st)) {
        // A device created before the failure goes away with its context.
        if (init.created) zvp_wdf_device_delete(init.created);
        return st;
    }
    if (!init.created) return STATUS_UNSUCCESSFUL;
    devices_.push_back({init.created, false});
    *out = init.created;
    return STATUS_SUCCESS;
}

NTSTATUS zvp_driver_host::start_device(zvp_wdf_device* device) {
    device_record* r = find(device);
    if (!r || r->started) return STATUS_INVALID_DEVICE_STATE;
    const zvp_wdf_pnp_power_callbacks& cb = device->callbacks;
    zvp_wdf_device_set_d0(device, true, ZVP_POWER_ACTION_NONE);
    NTSTATUS st = STATUS_SUCCESS;
    if (cb.prepare_hardware) st = locked(device, [&] { return cb.prepare_hardware(device); });
    if (!NT_SUCCESS(st)) {
        if (cb.release_hardware) locked(device, [&] { return cb.release_hardware(device); });
        return st;
    }
    if (cb.d0_entry) st = locked(device, [&] { return cb.d0_entry(device, ZVP_WDF_POWER_DEVICE_D3_FINAL); });
    if (NT_SUCCESS(st) && cb.self_managed_io_init) st = locked(device, [&] { return cb.self_managed_io_init(device); });
    if (!NT_SUCCESS(st)) {
        if (cb.d0_exit) locked(device, [&] { return cb.d0_exit(device, ZVP_WDF_POWER_DEVICE_D3_FINAL); });
        zvp_wdf_device_set_d0(device, false, ZVP_POWER_ACTION_NONE);
        if (cb.release_hardware) locked(device, [&] { return cb.release_hardware(device); });
        return st;
    }
    r->started = true;
    return STATUS_SUCCESS;
}

NTSTATUS zvp_driver_host::power_down(zvp_wdf_device* device, zvp_wdf_power_device_state target,
                                     zvp_power_action action) {
    device_record* r = find(device);
    if (!r || !r->started || !zvp_wdf_device_in_d0(device)) return STATUS_INVALID_DEVICE_STATE;
    const zvp_wdf_pnp_power_callbacks& cb = device->callbacks;
    // The action is visible to D0 exit; the device leaves D0 after it.
    {
        std::lock_guard g(device->m);
        device->action = action;
    }
    if (cb.self_managed_io_suspend) locked(device, [&] { return cb.self_managed_io_suspend(device); });
    NTSTATUS st = STATUS_SUCCESS;
    if (cb.d0_exit) st = locked(device, [&] { return cb.d0_exit(device, target); });
    zvp_wdf_device_set_d0(device, false, action);
    return st;
}

NTSTATUS zvp_driver_host::power_up(zvp_wdf_device* device, zvp_wdf_power_device_state previous) {
    device_record* r = find(device);
    if (!r || !r->started || zvp_wdf_device_in_d0(device)) return STATUS_INVALID_DEVICE_STATE;
    const zvp_wdf_pnp_power_callbacks& cb = device->callbacks;
    NTSTATUS st = STATUS_SUCCESS;
    if (cb.d0_entry) st = locked(device, [&] { return cb.d0_entry(device, previous); });
    zvp_wdf_device_set_d0(device, true, ZVP_POWER_ACTION_NONE);
    if (cb.self_managed_io_restart) locked(device, [&] { return cb.self_managed_io_restart(device); });
    return st;
}

void zvp_driver_host::stop_device(zvp_wdf_device* device) {
    device_record* r = find(device);
    if (!r || !r->started) return;
    const zvp_wdf_pnp_power_callbacks& cb = device->callbacks;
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
    r->started = false;
}

void zvp_driver_host::remove_device(zvp_wdf_device* device) {
    if (!find(device)) return;
    stop_device(device);
    devices_.erase(
        std::remove_if(devices_.begin(), devices_.end(), [&](const device_record& d) { return d.device == device; }),
        devices_.end());
    zvp_wdf_device_delete(device);
}

void zvp_driver_host::surprise_remove(zvp_wdf_device* device) {
    if (!find(device)) return;
    if (device->callbacks.surprise_removal)
        locked(device, [&] {
            device->callbacks.surprise_removal(device);
            return 0;
        });
    remove_device(device);
}

NTSTATUS zvp_driver_host::device_control(zvp_wdf_device* device, uint32_t code, const void* input, size_t input_length,
                                         void* output, size_t output_length, size_t* information) {
    if (information) *information = 0;
    if (!find(device)) return STATUS_INVALID_DEVICE_STATE;
    zvp_wdf_queue* q = zvp_wdf_device_default_queue(device);
    if (!q) return STATUS_INVALID_DEVICE_STATE;
    zvp_wdf_io_request req;
    req.queue = q;
    req.code = code;
    req.input = input;
    req.input_length = input ? input_length : 0;
    req.output = output;
    req.output_length = output ? output_length : 0;
    {
        std::unique_lock lk(device->m);
        ++device->in_waits;
        zvp_clock_wait_until(lk, device->cv, ZVP_NO_DEADLINE, [&] { return q->started || device->removing; });
        --device->in_waits;
        device->cv.notify_all();
        if (!q->started) return STATUS_DEVICE_REMOVED;
    }
    q->device_control(q, &req, req.output_length, req.input_length, code);
    std::unique_lock lk(device->m);
    zvp_clock_wait_until(lk, device->cv, ZVP_NO_DEADLINE, [&] { return req.completed; });
    if (information) *information = req.information;
    return req.status;
}

std::vector<zvp_wdf_device*> zvp_driver_host::devices() const {
    std::vector<zvp_wdf_device*> out;
    for (const auto& r : devices_) out.push_back(r.device);
    return out;
}

bool zvp_driver_host::started(zvp_wdf_device* device) const {
    const device_record* r = find(device);
    return r && r->started;
}

zvp_driver_host::device_record* zvp_driver_host::find(zvp_wdf_device* device) {
    for (auto& r : devices_)
        if (r.device == device) return &r;
    return nullptr;
}

const zvp_driver_host::device_record* zvp_driver_host::find(zvp_wdf_device* device) const {
    for (const auto& r : devices_)
        if (r.device == device) return &r;
    return nullptr;
}
