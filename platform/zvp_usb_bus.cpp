#include "zvp_usb_bus.h"

#include <strings.h>
#include <algorithm>
#include <cstdio>

#include "zvp_clock.h"
#include "zvp_driver_host.h"
#include "zvp_wdf_internal.h"

namespace {

zvp_wdf_device* device_on(zvp_driver_host& host, zvp_usb_function* fn) {
    for (zvp_wdf_device* d : host.devices())
        if (d->fn == fn) return d;
    return nullptr;
}

}  // namespace

// One bus call at a time. The wait is on the clock: a call may run a device
// start that sleeps in virtual time, and a thread waiting here must count as
// blocked so that time can move for it.
class zvp_usb_bus::busy_scope {
public:
    explicit busy_scope(zvp_usb_bus& bus) : bus_(bus) {
        std::unique_lock lk(bus_.m_);
        zvp_clock_wait_until(lk, bus_.cv_, ZVP_NO_DEADLINE, [&] { return !bus_.busy_; });
        bus_.busy_ = true;
    }
    ~busy_scope() {
        std::lock_guard g(bus_.m_);
        bus_.busy_ = false;
        zvp_clock_notify_all(bus_.cv_);
    }
    busy_scope(const busy_scope&) = delete;
    busy_scope& operator=(const busy_scope&) = delete;

private:
    zvp_usb_bus& bus_;
};

zvp_usb_bus::zvp_usb_bus(zvp_driver_host& host) : host_(host) { zvp_devtree_attach(this); }

zvp_usb_bus::~zvp_usb_bus() { zvp_devtree_detach(this); }

// The changes below are published to other processes once the bus lock is
// released (publishing reads the nodes through the bus).
std::string zvp_usb_bus::plug(zvp_usb_function* fn, bool add, NTSTATUS* status) {
    char id[64];
    {
        busy_scope busy(*this);
        const zvp_usb_description d = fn->describe();
        std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X\\%u", d.vid, d.pid, next_serial_++);
        nodes_.push_back({fn, id});
        const NTSTATUS st = add ? bring_up(nodes_.back()) : STATUS_SUCCESS;
        if (status) *status = st;
    }
    zvp_devtree_publish(this);
    return id;
}

void zvp_usb_bus::unplug(zvp_usb_function* fn) {
    {
        busy_scope busy(*this);
        if (zvp_wdf_device* d = device_on(host_, fn)) host_.surprise_remove(d);
        std::erase_if(nodes_, [&](const node& n) { return n.fn == fn; });
    }
    zvp_devtree_publish(this);
}

void zvp_usb_bus::veto_stop(const std::string& instance_id, bool on) {
    busy_scope busy(*this);
    if (node* n = find(instance_id)) n->veto_stop = on;
}

void zvp_usb_bus::force_problem(const std::string& instance_id, uint32_t problem) {
    {
        busy_scope busy(*this);
        if (node* n = find(instance_id)) n->problem = problem;
    }
    zvp_devtree_publish(this);
}

std::vector<zvp_usb_bus::change> zvp_usb_bus::history() {
    busy_scope busy(*this);
    return history_;
}

zvp_guid zvp_usb_bus::class_guid() { return ZVP_GUID_DEVCLASS_BIOMETRIC; }

std::vector<std::string> zvp_usb_bus::present() {
    busy_scope busy(*this);
    std::vector<std::string> out;
    for (const node& n : nodes_)
        if (n.enumerated) out.push_back(n.id);
    return out;
}

bool zvp_usb_bus::node_state(const std::string& instance_id, zvp_devnode_state* out) {
    busy_scope busy(*this);
    const node* n = find(instance_id);
    if (!n || !n->enumerated) return false;
    *out = state_of(*n);
    return true;
}

int32_t zvp_usb_bus::set_enabled(const std::string& instance_id, bool enabled) {
    busy_scope busy(*this);
    node* n = find(instance_id);
    if (!n || !n->enumerated) return ERROR_FILE_NOT_FOUND;
    history_.push_back({enabled ? "enable" : "disable", n->id, zvp_tick_ms()});
    zvp_wdf_device* d = device_on(host_, n->fn);
    if (!enabled) {
        n->disabled = true;
        if (d && !n->veto_stop) host_.stop_device(d);
        return ERROR_SUCCESS;
    }
    n->disabled = false;
    if (d && host_.started(d)) return ERROR_SUCCESS;
    // A failed start is the node's problem, not the property change's: the
    // change itself went through, as the class installer reports it.
    bring_up(*n);
    return ERROR_SUCCESS;
}

void zvp_usb_bus::reenumerate() {
    busy_scope busy(*this);
    history_.push_back({"reenumerate", "", zvp_tick_ms()});
    host_.settle();
    for (node& n : nodes_)
        if (!n.disabled && !device_on(host_, n.fn)) bring_up(n);
}

zvp_usb_bus::node* zvp_usb_bus::find(const std::string& instance_id) {
    for (node& n : nodes_)
        if (strcasecmp(n.id.c_str(), instance_id.c_str()) == 0) return &n;
    return nullptr;
}

// Adds a device when the function has none, then starts it; the problem
// code records what failed.
NTSTATUS zvp_usb_bus::bring_up(node& n) {
    n.enumerated = true;
    n.problem = 0;
    if (!host_.loaded()) return STATUS_INVALID_DEVICE_STATE;
    zvp_wdf_device* d = device_on(host_, n.fn);
    if (!d) {
        const NTSTATUS st = host_.add_device(n.fn, &d);
        if (!NT_SUCCESS(st)) {
            n.problem = ZVP_CM_PROB_FAILED_ADD;
            return st;
        }
    }
    if (host_.started(d)) return STATUS_SUCCESS;
    const NTSTATUS st = host_.start_device(d);
    if (!NT_SUCCESS(st)) n.problem = ZVP_CM_PROB_FAILED_START;
    return st;
}

zvp_devnode_state zvp_usb_bus::state_of(const node& n) {
    zvp_devnode_state s;
    zvp_wdf_device* d = device_on(host_, n.fn);
    uint32_t problem = n.problem;
    if (!host_.loaded()) {
        problem = ZVP_CM_PROB_FAILED_DRIVER_ENTRY;
    } else if (d && host_.started(d)) {
        s.status = ZVP_DN_DRIVER_LOADED | ZVP_DN_STARTED;
    } else if (n.disabled) {
        problem = ZVP_CM_PROB_DISABLED;
    }
    if (problem != 0) {
        s.status |= ZVP_DN_HAS_PROBLEM;
        s.problem = problem;
    }
    return s;
}
