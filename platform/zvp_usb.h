// The driver framework's USB target: a device with interfaces and pipes, and
// synchronous bulk transfers with time-outs, abort, reset, port reset and
// I/O target stop/start. The far end is a zvp_usb_function (the virtual
// reader, or any test double) attached to the framework device.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "zvp_status.h"

enum zvp_pipe_type : uint8_t {
    ZVP_PIPE_CONTROL = 0,
    ZVP_PIPE_ISOCHRONOUS = 1,
    ZVP_PIPE_BULK = 2,
    ZVP_PIPE_INTERRUPT = 3
};

struct zvp_usb_pipe_info {
    zvp_pipe_type type;
    uint8_t endpoint_address;  // bit 7 set for IN endpoints
    uint32_t max_packet_size;
};

// Device traits bits.
enum : uint32_t { ZVP_USB_SELF_POWERED = 1, ZVP_USB_REMOTE_WAKE = 2, ZVP_USB_HIGH_SPEED = 4 };

struct zvp_usb_description {
    uint16_t vid = 0;
    uint16_t pid = 0;
    uint32_t traits = 0;
    // Configured pipes per interface; interfaces[0] is interface 0.
    std::vector<std::vector<zvp_usb_pipe_info>> interfaces;
};

// Fault injection for tests: the n-th creation (1 = next) of a framework
// object, or the n-th power reference or policy call, fails with the given
// status. Zero n clears. Each USB function (each reader) has its own
// switches, which only the objects of the device on it count; the
// process-wide switches count every call, on any device.
enum zvp_usb_fault_point : uint8_t {
    ZVP_FAULT_REQUEST_CREATE,
    ZVP_FAULT_MEMORY_CREATE,
    ZVP_FAULT_MEMORY_COPY,
    ZVP_FAULT_POWER_REFERENCE,
    ZVP_FAULT_DEVICE_CREATE,
    ZVP_FAULT_S0_IDLE_POLICY,
    ZVP_FAULT_SX_WAKE_SETTINGS,
    // Framework objects of zvp_wdf.h.
    ZVP_FAULT_DRIVER_CREATE,
    ZVP_FAULT_WDF_DEVICE_CREATE,
    ZVP_FAULT_INTERFACE_CREATE,
    ZVP_FAULT_QUEUE_CREATE,
    ZVP_FAULT_TIMER_CREATE,
    ZVP_FAULT_POINT_COUNT
};

// One set of switches. Calls count down under its own lock, so any thread
// may arm a device's switches while another runs its transfers.
class zvp_usb_fault_switches {
public:
    void set(zvp_usb_fault_point point, uint32_t nth, NTSTATUS status);
    void clear();
    // Counts the switch down; its status when this call is the chosen one.
    NTSTATUS take(zvp_usb_fault_point point);

private:
    struct fault_switch {
        uint32_t nth = 0;
        NTSTATUS status = STATUS_SUCCESS;
    };
    std::mutex lock_;
    std::array<fault_switch, ZVP_FAULT_POINT_COUNT> switches_{};
};

// The device side of the link. Transfers are called with the bytes of one
// transfer; an IN transfer may return at most `capacity` bytes (the memory
// object's size) and reports how many it moved.
class zvp_usb_function {
public:
    virtual ~zvp_usb_function() = default;
    virtual zvp_usb_description describe() = 0;
    virtual NTSTATUS bulk_out(uint8_t endpoint, const uint8_t* data, uint32_t len, uint32_t timeout_ms,
                              uint32_t* moved) = 0;
    virtual NTSTATUS bulk_in(uint8_t endpoint, uint8_t* data, uint32_t capacity, uint32_t timeout_ms,
                             uint32_t* moved) = 0;
    virtual NTSTATUS abort_pipe(uint8_t endpoint) = 0;
    virtual NTSTATUS reset_pipe(uint8_t endpoint) = 0;
    virtual NTSTATUS reset_port() = 0;
    // I/O target of a pipe stopped (sent I/O cancelled) or started.
    virtual NTSTATUS io_target(uint8_t endpoint, bool start) = 0;

    // Power of the function, driven by the driver host's system sleep and
    // resume (zvp_driver_host::system_sleep / system_resume): power_lost()
    // after the device's D0 exit, power_restored() before its D0 entry. A
    // device loses what it held in RAM; the default keeps nothing anyway.
    virtual void power_lost() {}
    virtual void power_restored() {}

    // The fault switches of the device on this function (zvp_usb_fault).
    zvp_usb_fault_switches& fault_switches() { return faults_; }

    // The device restarted (an MCU that jumps between its bootloader and its
    // application): it leaves the bus and comes back as a new device. Any
    // thread may ask; the bus (zvp_driver_host::settle) carries it out later,
    // never inside a transfer or a callback of the device that asked.
    void request_reenumeration() { reenumerate_.store(true); }
    // The bus takes the request: true once per request. A function that wraps
    // another (a modelled link) forwards this to the one it wraps.
    virtual bool take_reenumeration_request() { return reenumerate_.exchange(false); }
    // Asked and not yet taken: the device is off the bus until then.
    bool reenumeration_requested() const { return reenumerate_.load(); }

private:
    zvp_usb_fault_switches faults_;
    std::atomic<bool> reenumerate_{false};
};

struct zvp_wdf_device;
struct zvp_usb_device;
struct zvp_usb_interface;
struct zvp_usb_pipe;

// Host side, called by the driver.
NTSTATUS zvp_usb_device_create(zvp_wdf_device* device, zvp_usb_device** out);
void zvp_usb_device_delete(zvp_usb_device* usb);
void zvp_usb_device_descriptor(zvp_usb_device* usb, uint16_t* vid, uint16_t* pid);
uint8_t zvp_usb_interface_count(zvp_usb_device* usb);
zvp_usb_interface* zvp_usb_get_interface(zvp_usb_device* usb, uint8_t index);  // nullptr if absent
uint8_t zvp_usb_configured_pipe_count(zvp_usb_interface* itf);
zvp_usb_pipe* zvp_usb_get_pipe(zvp_usb_interface* itf, uint8_t index, zvp_usb_pipe_info* info);
void zvp_usb_pipe_disable_max_packet_check(zvp_usb_pipe* pipe);
NTSTATUS zvp_usb_retrieve_traits(zvp_usb_device* usb, uint32_t* traits);

// Synchronous transfers through a framework request and memory object. The
// read's memory object may be larger than what the caller asked for; `moved`
// tells what the device sent.
NTSTATUS zvp_usb_pipe_write_sync(zvp_usb_pipe* pipe, const void* data, uint32_t len, uint32_t timeout_ms,
                                 uint32_t* moved);
NTSTATUS zvp_usb_pipe_read_sync(zvp_usb_pipe* pipe, void* data, uint32_t capacity, uint32_t timeout_ms,
                                uint32_t* moved);
NTSTATUS zvp_usb_pipe_abort(zvp_usb_pipe* pipe);
NTSTATUS zvp_usb_pipe_reset(zvp_usb_pipe* pipe);
NTSTATUS zvp_usb_reset_port(zvp_usb_device* usb);
NTSTATUS zvp_usb_pipe_target_stop(zvp_usb_pipe* pipe);  // cancels sent I/O
NTSTATUS zvp_usb_pipe_target_start(zvp_usb_pipe* pipe);

// Framework request and memory objects around a transfer. They carry no data
// of their own here; they exist so their creation can fail as the
// framework's can. A memory object made for a request (its parent) belongs to
// the request's device, whose fault switches its creation and copy count.
struct zvp_wdf_request;
struct zvp_wdf_memory;
NTSTATUS zvp_wdf_request_create(zvp_usb_pipe* pipe, zvp_wdf_request** out);
void zvp_wdf_request_delete(zvp_wdf_request* r);
NTSTATUS zvp_wdf_memory_create(uint32_t size, uint32_t pool_tag, zvp_wdf_memory** out, void** buffer,
                               zvp_wdf_request* parent = nullptr);
NTSTATUS zvp_wdf_memory_copy_from_buffer(zvp_wdf_memory* m, const void* src, uint32_t len);
void zvp_wdf_memory_delete(zvp_wdf_memory* m);

// A framework device for a USB function without a driver (tests of the USB
// object). Devices a driver creates come from zvp_wdf.h; both are deleted
// here, with their timers, queue and context.
zvp_wdf_device* zvp_wdf_device_create_for_usb(zvp_usb_function* fn);
void zvp_wdf_device_delete(zvp_wdf_device* device);
// The driver's per-device context, as the framework keeps it with the device.
void zvp_wdf_device_set_context(zvp_wdf_device* device, void* context);
void* zvp_wdf_device_context(zvp_wdf_device* device);
// Takes a power reference (stop idle); with wait_for_d0 blocks on the
// platform clock until the device is in D0. A device being removed refuses
// with STATUS_DEVICE_REMOVED.
NTSTATUS zvp_wdf_power_reference(zvp_wdf_device* device, bool wait_for_d0);
void zvp_wdf_power_dereference(zvp_wdf_device* device);

// Arms a switch: process-wide, or for the device on fn alone (so one
// scenario can fault one of two readers). The driver object and a request
// made without a pipe belong to no device: only process-wide switches fail
// them.
void zvp_usb_fault(zvp_usb_fault_point point, uint32_t nth, NTSTATUS status);
void zvp_usb_fault(zvp_usb_function* fn, zvp_usb_fault_point point, uint32_t nth, NTSTATUS status);
// Clears every process-wide switch (zvp_reset_for_testing does too), or
// every switch of fn.
void zvp_usb_reset_faults();
void zvp_usb_reset_faults(zvp_usb_function* fn);

// Idle and wake power policy of the framework device. The stand-in records
// what was applied; the driver host acts on it when it arrives.
enum zvp_power_idle_caps : uint8_t { ZVP_IDLE_CANNOT_WAKE_FROM_S0 = 1, ZVP_IDLE_USB_SELECTIVE_SUSPEND = 2 };
enum zvp_device_power_state : uint8_t { ZVP_POWER_DEVICE_D3 = 4, ZVP_POWER_DEVICE_MAXIMUM = 5 };
enum zvp_tri_state : uint8_t { ZVP_TRI_FALSE = 0, ZVP_TRI_TRUE = 1, ZVP_TRI_DEFAULT = 2 };
enum zvp_idle_user_control : uint8_t { ZVP_IDLE_ALLOW_USER_CONTROL = 1, ZVP_IDLE_DO_NOT_ALLOW_USER_CONTROL = 2 };
enum zvp_wake_user_control : uint8_t { ZVP_WAKE_ALLOW_USER_CONTROL = 1, ZVP_WAKE_DO_NOT_ALLOW_USER_CONTROL = 2 };
enum zvp_idle_timeout_type : uint8_t { ZVP_IDLE_DRIVER_MANAGED = 0, ZVP_IDLE_SYSTEM_MANAGED_WITH_HINT = 2 };

struct zvp_s0_idle_settings {
    zvp_power_idle_caps idle_caps = ZVP_IDLE_CANNOT_WAKE_FROM_S0;
    zvp_device_power_state dx_state = ZVP_POWER_DEVICE_D3;
    uint32_t idle_timeout_ms = 0;
    zvp_idle_user_control user_control = ZVP_IDLE_ALLOW_USER_CONTROL;
    zvp_tri_state enabled = ZVP_TRI_DEFAULT;
    zvp_tri_state power_up_idle_on_sx_wake = ZVP_TRI_DEFAULT;
    zvp_tri_state exclude_d3_cold = ZVP_TRI_DEFAULT;
    zvp_idle_timeout_type timeout_type = ZVP_IDLE_DRIVER_MANAGED;
};
struct zvp_sx_wake_settings {
    zvp_device_power_state dx_state = ZVP_POWER_DEVICE_MAXIMUM;
    zvp_wake_user_control user_control = ZVP_WAKE_ALLOW_USER_CONTROL;
    zvp_tri_state enabled = ZVP_TRI_DEFAULT;
};
NTSTATUS zvp_wdf_device_set_s0_idle_policy(zvp_wdf_device* device, const zvp_s0_idle_settings& s);
NTSTATUS zvp_wdf_device_assign_sx_wake_settings(zvp_wdf_device* device, const zvp_sx_wake_settings& s);
// Last applied settings; false when none was applied yet.
bool zvp_wdf_device_s0_idle_policy(zvp_wdf_device* device, zvp_s0_idle_settings* out);
bool zvp_wdf_device_sx_wake_settings(zvp_wdf_device* device, zvp_sx_wake_settings* out);
// Power references currently held on the device (tests).
int32_t zvp_wdf_power_references(zvp_wdf_device* device);
