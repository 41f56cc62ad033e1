// The driver framework's USB target, as far as the USB object needs it. The
// framework device carries the attached zvp_usb_function; the USB device, its
// interfaces and pipes are built from the function's description at creation
// and forward every transfer and pipe action to the function.
#include "zvp_usb.h"

#include "zvp_clock.h"
#include "zvp_wdf_internal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

// One pipe of an interface: info is copied from the function's description, and usb points back to
// the owning device so function_of can reach the function.
struct zvp_usb_pipe {
    zvp_usb_device* usb = nullptr;
    zvp_usb_pipe_info info{};
    bool max_packet_check = true;
    // Stop clears it before asking the function, and start sets it only once the function accepts.
    // Both transfer calls refuse with STATUS_INVALID_DEVICE_STATE while it is false.
    std::atomic<bool> started{true};
};

struct zvp_usb_interface {
    std::vector<std::unique_ptr<zvp_usb_pipe>> pipes;
};

// Owns its interfaces, which own their pipes, so zvp_usb_device_delete frees every pipe pointer
// zvp_usb_get_pipe handed out.
struct zvp_usb_device {
    zvp_wdf_device* device = nullptr;
    zvp_usb_description desc;
    std::vector<std::unique_ptr<zvp_usb_interface>> interfaces;
};

// A request only remembers its pipe; memory created with it as parent takes its function from that
// pipe for fault counting.
struct zvp_wdf_request {
    zvp_usb_pipe* pipe = nullptr;
};

struct zvp_wdf_memory {
    std::vector<uint8_t> bytes;
    uint32_t pool_tag = 0;
    zvp_usb_function* fn = nullptr;  // of the parent request's device
};

namespace {

zvp_usb_fault_switches g_faults;  // process-wide: every device counts them

}  // namespace

// Arms a fault that fires on the nth take of point; nth 0 disarms it. Points at or past
// ZVP_FAULT_POINT_COUNT are ignored.
void zvp_usb_fault_switches::set(zvp_usb_fault_point point, uint32_t nth, NTSTATUS status) {
    if (point >= ZVP_FAULT_POINT_COUNT) return;
    std::lock_guard<std::mutex> g(lock_);
    switches_[point] = {nth, status};
}

void zvp_usb_fault_switches::clear() {
    std::lock_guard<std::mutex> g(lock_);
    switches_.fill({});
}

// Counts one call down: with nth 3, the first two takes succeed and the third returns the status.
// nth then sits at 0 and later takes succeed, so an arming fires once.
NTSTATUS zvp_usb_fault_switches::take(zvp_usb_fault_point point) {
    std::lock_guard<std::mutex> g(lock_);
    fault_switch& f = switches_[point];
    if (f.nth == 0) return STATUS_SUCCESS;
    if (--f.nth != 0) return STATUS_SUCCESS;
    return f.status;
}

NTSTATUS zvp_take_fault(zvp_usb_function* fn, zvp_usb_fault_point point) {
    // Both count this call; the device's own switch wins when both fire.
    const NTSTATUS own = fn ? fn->fault_switches().take(point) : STATUS_SUCCESS;
    // Taken even when the device's own switch fires, so both count every call.
    const NTSTATUS any = g_faults.take(point);
    return NT_SUCCESS(own) ? any : own;
}

namespace {

// A missing link from pipe to device to function yields null, which the callers turn into
// STATUS_INVALID_PARAMETER.
zvp_usb_function* function_of(zvp_usb_pipe* pipe) {
    if (!pipe || !pipe->usb || !pipe->usb->device) return nullptr;
    return pipe->usb->device->fn;
}

}  // namespace

// The process-wide switch, counted by every device and by memory created without a parent.
void zvp_usb_fault(zvp_usb_fault_point point, uint32_t nth, NTSTATUS status) { g_faults.set(point, nth, status); }

void zvp_usb_fault(zvp_usb_function* fn, zvp_usb_fault_point point, uint32_t nth, NTSTATUS status) {
    if (fn) fn->fault_switches().set(point, nth, status);
}

// Clears only the process-wide switches; a device's own are cleared by the overload below.
void zvp_usb_reset_faults() { g_faults.clear(); }

void zvp_usb_reset_faults(zvp_usb_function* fn) {
    if (fn) fn->fault_switches().clear();
}

// ---- idle and wake policy ----------------------------------------------------

NTSTATUS zvp_wdf_device_set_s0_idle_policy(zvp_wdf_device* device, const zvp_s0_idle_settings& s) {
    if (!device) return STATUS_INVALID_PARAMETER;
    // A fault here leaves the stored policy unchanged.
    NTSTATUS st = zvp_take_fault(device->fn, ZVP_FAULT_S0_IDLE_POLICY);
    if (!NT_SUCCESS(st)) return st;
    // Written under both locks: the idle model reads the policy under m.
    std::lock_guard<std::mutex> g(device->lock);
    std::lock_guard<std::mutex> gm(device->m);
    device->s0 = s;
    device->has_s0 = true;
    zvp_clock_notify_all(device->cv);
    return STATUS_SUCCESS;
}

NTSTATUS zvp_wdf_device_assign_sx_wake_settings(zvp_wdf_device* device, const zvp_sx_wake_settings& s) {
    if (!device) return STATUS_INVALID_PARAMETER;
    // Unlike the idle policy, these settings are written under lock alone and nobody is notified.
    NTSTATUS st = zvp_take_fault(device->fn, ZVP_FAULT_SX_WAKE_SETTINGS);
    if (!NT_SUCCESS(st)) return st;
    std::lock_guard<std::mutex> g(device->lock);
    device->sx = s;
    device->has_sx = true;
    return STATUS_SUCCESS;
}

bool zvp_wdf_device_s0_idle_policy(zvp_wdf_device* device, zvp_s0_idle_settings* out) {
    if (!device || !out) return false;
    std::lock_guard<std::mutex> g(device->lock);
    *out = device->s0;
    // The settings are copied out even when none were set; only the return says whether they were.
    return device->has_s0;
}

bool zvp_wdf_device_sx_wake_settings(zvp_wdf_device* device, zvp_sx_wake_settings* out) {
    if (!device || !out) return false;
    std::lock_guard<std::mutex> g(device->lock);
    *out = device->sx;
    return device->has_sx;
}

// ---- USB target device -----------------------------------------------------

NTSTATUS zvp_usb_device_create(zvp_wdf_device* device, zvp_usb_device** out) {
    if (!out) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    // A framework device with no attached function cannot have a USB target.
    if (!device || !device->fn) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS st = zvp_take_fault(device->fn, ZVP_FAULT_DEVICE_CREATE);
    if (!NT_SUCCESS(st)) return st;
    // Held in a unique_ptr until it is handed to the caller, who frees it with
    // zvp_usb_device_delete.
    auto usb = std::make_unique<zvp_usb_device>();
    usb->device = device;
    // The description is copied once and the interfaces and pipes mirror it in order: pipe j of
    // interface i comes from desc.interfaces[i][j].
    usb->desc = device->fn->describe();
    for (const auto& pipes : usb->desc.interfaces) {
        auto itf = std::make_unique<zvp_usb_interface>();
        for (const auto& info : pipes) {
            auto p = std::make_unique<zvp_usb_pipe>();
            p->usb = usb.get();
            p->info = info;
            itf->pipes.push_back(std::move(p));
        }
        usb->interfaces.push_back(std::move(itf));
    }
    *out = usb.release();
    return STATUS_SUCCESS;
}

void zvp_usb_device_delete(zvp_usb_device* usb) { delete usb; }

void zvp_usb_device_descriptor(zvp_usb_device* usb, uint16_t* vid, uint16_t* pid) {
    // A null device reports 0 for both ids.
    if (vid) *vid = usb ? usb->desc.vid : 0;
    if (pid) *pid = usb ? usb->desc.pid : 0;
}

uint8_t zvp_usb_interface_count(zvp_usb_device* usb) { return usb ? static_cast<uint8_t>(usb->interfaces.size()) : 0; }

zvp_usb_interface* zvp_usb_get_interface(zvp_usb_device* usb, uint8_t index) {
    if (!usb || index >= usb->interfaces.size()) return nullptr;
    return usb->interfaces[index].get();
}

uint8_t zvp_usb_configured_pipe_count(zvp_usb_interface* itf) {
    return itf ? static_cast<uint8_t>(itf->pipes.size()) : 0;
}

zvp_usb_pipe* zvp_usb_get_pipe(zvp_usb_interface* itf, uint8_t index, zvp_usb_pipe_info* info) {
    if (!itf || index >= itf->pipes.size()) return nullptr;
    zvp_usb_pipe* p = itf->pipes[index].get();
    // info receives a copy; the pipe itself lives until its device is deleted.
    if (info) *info = p->info;
    return p;
}

void zvp_usb_pipe_disable_max_packet_check(zvp_usb_pipe* pipe) {
    if (pipe) pipe->max_packet_check = false;
}

NTSTATUS zvp_usb_retrieve_traits(zvp_usb_device* usb, uint32_t* traits) {
    if (!usb || !traits) return STATUS_INVALID_PARAMETER;
    *traits = usb->desc.traits;
    return STATUS_SUCCESS;
}

// ---- transfers and pipe actions ---------------------------------------------

NTSTATUS zvp_usb_pipe_write_sync(zvp_usb_pipe* pipe, const void* data, uint32_t len, uint32_t timeout_ms,
                                 uint32_t* moved) {
    if (moved) *moved = 0;
    zvp_usb_function* fn = function_of(pipe);
    if (!fn || (!data && len)) return STATUS_INVALID_PARAMETER;
    if (!pipe->started.load()) return STATUS_INVALID_DEVICE_STATE;
    uint32_t n = 0;
    // The function reports how much it took; the count is clamped to len, so moved never exceeds
    // what the caller offered.
    NTSTATUS st = fn->bulk_out(pipe->info.endpoint_address, static_cast<const uint8_t*>(data), len, timeout_ms, &n);
    if (moved) *moved = n > len ? len : n;
    return st;
}

NTSTATUS zvp_usb_pipe_read_sync(zvp_usb_pipe* pipe, void* data, uint32_t capacity, uint32_t timeout_ms,
                                uint32_t* moved) {
    if (moved) *moved = 0;
    zvp_usb_function* fn = function_of(pipe);
    if (!fn || (!data && capacity)) return STATUS_INVALID_PARAMETER;
    if (!pipe->started.load()) return STATUS_INVALID_DEVICE_STATE;
    uint32_t n = 0;
    NTSTATUS st = fn->bulk_in(pipe->info.endpoint_address, static_cast<uint8_t*>(data), capacity, timeout_ms, &n);
    // The memory object bounds what a device can deliver.
    if (moved) *moved = n > capacity ? capacity : n;
    return st;
}

NTSTATUS zvp_usb_pipe_abort(zvp_usb_pipe* pipe) {
    zvp_usb_function* fn = function_of(pipe);
    // Abort and reset go straight to the function by endpoint address, whatever the started flag
    // says.
    return fn ? fn->abort_pipe(pipe->info.endpoint_address) : STATUS_INVALID_PARAMETER;
}

NTSTATUS zvp_usb_pipe_reset(zvp_usb_pipe* pipe) {
    zvp_usb_function* fn = function_of(pipe);
    return fn ? fn->reset_pipe(pipe->info.endpoint_address) : STATUS_INVALID_PARAMETER;
}

NTSTATUS zvp_usb_reset_port(zvp_usb_device* usb) {
    if (!usb || !usb->device || !usb->device->fn) return STATUS_INVALID_PARAMETER;
    return usb->device->fn->reset_port();
}

NTSTATUS zvp_usb_pipe_target_stop(zvp_usb_pipe* pipe) {
    zvp_usb_function* fn = function_of(pipe);
    if (!fn) return STATUS_INVALID_PARAMETER;
    // Transfers are refused from here on even if the function fails the stop.
    pipe->started.store(false);
    return fn->io_target(pipe->info.endpoint_address, false);
}

NTSTATUS zvp_usb_pipe_target_start(zvp_usb_pipe* pipe) {
    zvp_usb_function* fn = function_of(pipe);
    if (!fn) return STATUS_INVALID_PARAMETER;
    NTSTATUS st = fn->io_target(pipe->info.endpoint_address, true);
    // A failed start leaves the pipe stopped.
    if (NT_SUCCESS(st)) pipe->started.store(true);
    return st;
}

// ---- request and memory objects ---------------------------------------------

NTSTATUS zvp_wdf_request_create(zvp_usb_pipe* pipe, zvp_wdf_request** out) {
    if (!out) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    // A missing pipe gives a null function, so only the process-wide switch is counted.
    NTSTATUS st = zvp_take_fault(function_of(pipe), ZVP_FAULT_REQUEST_CREATE);
    if (!NT_SUCCESS(st)) return st;
    *out = new zvp_wdf_request{pipe};
    return STATUS_SUCCESS;
}

void zvp_wdf_request_delete(zvp_wdf_request* r) { delete r; }

NTSTATUS zvp_wdf_memory_create(uint32_t size, uint32_t pool_tag, zvp_wdf_memory** out, void** buffer,
                               zvp_wdf_request* parent) {
    if (!out) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    if (buffer) *buffer = nullptr;
    // Without a parent, fn stays null here and in later copies, so only the process-wide switch
    // applies.
    zvp_usb_function* fn = parent ? function_of(parent->pipe) : nullptr;
    NTSTATUS st = zvp_take_fault(fn, ZVP_FAULT_MEMORY_CREATE);
    if (!NT_SUCCESS(st)) return st;
    auto* m = new zvp_wdf_memory;
    m->fn = fn;
    // Zero-filled; the buffer points into bytes and is valid until the memory object is deleted.
    m->bytes.assign(size, 0);
    m->pool_tag = pool_tag;
    *out = m;
    if (buffer) *buffer = m->bytes.data();
    return STATUS_SUCCESS;
}

NTSTATUS zvp_wdf_memory_copy_from_buffer(zvp_wdf_memory* m, const void* src, uint32_t len) {
    if (!m || (!src && len)) return STATUS_INVALID_PARAMETER;
    // The fault is taken before the size check, so an oversized copy still counts against an armed
    // switch.
    NTSTATUS st = zvp_take_fault(m->fn, ZVP_FAULT_MEMORY_COPY);
    if (!NT_SUCCESS(st)) return st;
    if (len > m->bytes.size()) return STATUS_BUFFER_TOO_SMALL;
    // Only the first len bytes are overwritten; the rest keep their contents.
    if (len) std::copy_n(static_cast<const uint8_t*>(src), len, m->bytes.begin());
    return STATUS_SUCCESS;
}

void zvp_wdf_memory_delete(zvp_wdf_memory* m) { delete m; }
