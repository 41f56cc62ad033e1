// The driver framework stand-in: driver and device objects, the PnP and
// power callbacks a driver registers, the default queue and its requests,
// one-shot timers serialised with the device's callbacks, power references
// and D0 state. The USB target lives in zvp_usb.h. Handles are opaque; the
// driver host (zvp_driver_host.h) creates and drives them.
//
// Serialisation: every device has one callback lock. The host holds it
// around each PnP and power callback, and a timer created with automatic
// serialisation holds it around its callback, so those never overlap.
//
// Power: a device is in D0 from its creation (the hardware is powered when
// the host starts it) until the host powers it down after D0 exit; on a
// power-up it counts as in D0 only once D0 entry has returned. A power
// reference taken with wait_for_d0 blocks on the platform clock until then.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zvp_eventlog.h"
#include "zvp_status.h"
#include "zvp_usb.h"

struct zvp_wdf_driver;
struct zvp_wdf_device_init;
struct zvp_wdf_device;
struct zvp_wdf_queue;
struct zvp_wdf_io_request;  // a device-control request on the default queue
struct zvp_wdf_timer;

// ---- driver object ----------------------------------------------------------

using zvp_evt_driver_device_add = NTSTATUS (*)(zvp_wdf_driver* driver, zvp_wdf_device_init* init);
using zvp_evt_driver_cleanup = void (*)(zvp_wdf_driver* driver);

struct zvp_wdf_driver_config {
    zvp_evt_driver_device_add device_add = nullptr;
    zvp_evt_driver_cleanup cleanup = nullptr;
};

// The framework entry point a driver library exports with C linkage. The
// loader hands it the driver object to create and the driver's service key.
using zvp_driver_entry_fn = NTSTATUS (*)(zvp_wdf_driver* driver, const char* registry_path);
inline constexpr char ZVP_DRIVER_ENTRY_NAME[] = "DriverEntry";

// Called by the entry point: records the driver's callbacks. Fails when
// called twice or when the ZVP_FAULT_DRIVER_CREATE switch is set.
NTSTATUS zvp_wdf_driver_create(zvp_wdf_driver* driver, const zvp_wdf_driver_config& config);

// ---- device object ------------------------------------------------------------

// Device power states as the framework numbers them (names indexed by value:
// "Invalid", "D0", "D1", "D2", "D3", "D3Final", "PrepareForHibernation",
// "Maximum").
enum zvp_wdf_power_device_state : int32_t {
    ZVP_WDF_POWER_DEVICE_INVALID = 0,
    ZVP_WDF_POWER_DEVICE_D0 = 1,
    ZVP_WDF_POWER_DEVICE_D1 = 2,
    ZVP_WDF_POWER_DEVICE_D2 = 3,
    ZVP_WDF_POWER_DEVICE_D3 = 4,
    ZVP_WDF_POWER_DEVICE_D3_FINAL = 5,
    ZVP_WDF_POWER_DEVICE_PREPARE_FOR_HIBERNATION = 6,
    ZVP_WDF_POWER_DEVICE_MAXIMUM = 7,
};

// System power actions (0 none, 2 sleep, 3 hibernate, 4 shutdown, ...).
enum zvp_power_action : int32_t {
    ZVP_POWER_ACTION_NONE = 0,
    ZVP_POWER_ACTION_RESERVED = 1,
    ZVP_POWER_ACTION_SLEEP = 2,
    ZVP_POWER_ACTION_HIBERNATE = 3,
    ZVP_POWER_ACTION_SHUTDOWN = 4,
    ZVP_POWER_ACTION_SHUTDOWN_RESET = 5,
    ZVP_POWER_ACTION_SHUTDOWN_OFF = 6,
    ZVP_POWER_ACTION_WARM_EJECT = 7,
    ZVP_POWER_ACTION_DISPLAY_OFF = 8,
};

struct zvp_wdf_pnp_power_callbacks {
    NTSTATUS (*prepare_hardware)(zvp_wdf_device* device) = nullptr;
    NTSTATUS (*release_hardware)(zvp_wdf_device* device) = nullptr;
    NTSTATUS (*d0_entry)(zvp_wdf_device* device, zvp_wdf_power_device_state previous) = nullptr;
    NTSTATUS (*d0_exit)(zvp_wdf_device* device, zvp_wdf_power_device_state target) = nullptr;
    NTSTATUS (*self_managed_io_init)(zvp_wdf_device* device) = nullptr;
    void (*self_managed_io_cleanup)(zvp_wdf_device* device) = nullptr;
    NTSTATUS (*self_managed_io_suspend)(zvp_wdf_device* device) = nullptr;
    NTSTATUS (*self_managed_io_restart)(zvp_wdf_device* device) = nullptr;
    void (*surprise_removal)(zvp_wdf_device* device) = nullptr;
};

void zvp_wdf_device_init_set_pnp_power_callbacks(zvp_wdf_device_init* init, const zvp_wdf_pnp_power_callbacks& cb);

// The driver allocates its context and gives the framework its destructor;
// the framework destroys it when it deletes the device, after every timer of
// the device has stopped.
struct zvp_wdf_context_attributes {
    void* context = nullptr;
    void (*destroy)(void* context) = nullptr;
};

// Creates the device from init; *init is consumed (set to nullptr) on
// success. Fails with the ZVP_FAULT_WDF_DEVICE_CREATE switch.
NTSTATUS zvp_wdf_device_create(zvp_wdf_device_init** init, const zvp_wdf_context_attributes& attributes,
                               zvp_wdf_device** out);

// The device's callback lock (recursive); the host holds it around each PnP
// and power callback.
void zvp_wdf_device_acquire_lock(zvp_wdf_device* device);
void zvp_wdf_device_release_lock(zvp_wdf_device* device);

// Device interfaces are recorded; the host exposes them.
NTSTATUS zvp_wdf_device_create_interface(zvp_wdf_device* device, const zvp_guid& guid, const char* reference);
size_t zvp_wdf_device_interface_count(zvp_wdf_device* device);
bool zvp_wdf_device_interface(zvp_wdf_device* device, size_t index, zvp_guid* guid, bool* has_reference);

struct zvp_wdf_device_state {
    zvp_tri_state disabled = ZVP_TRI_DEFAULT;
    zvp_tri_state dont_display_in_ui = ZVP_TRI_DEFAULT;
    zvp_tri_state failed = ZVP_TRI_DEFAULT;
    zvp_tri_state not_disableable = ZVP_TRI_DEFAULT;
    zvp_tri_state removed = ZVP_TRI_DEFAULT;
    zvp_tri_state resources_changed = ZVP_TRI_DEFAULT;
};
struct zvp_wdf_pnp_capabilities {
    zvp_tri_state lock_supported = ZVP_TRI_DEFAULT;
    zvp_tri_state eject_supported = ZVP_TRI_DEFAULT;
    zvp_tri_state removable = ZVP_TRI_DEFAULT;
    zvp_tri_state dock_device = ZVP_TRI_DEFAULT;
    zvp_tri_state unique_id = ZVP_TRI_DEFAULT;
    zvp_tri_state silent_install = ZVP_TRI_DEFAULT;
    zvp_tri_state surprise_removal_ok = ZVP_TRI_DEFAULT;
    zvp_tri_state hardware_disabled = ZVP_TRI_DEFAULT;
    zvp_tri_state no_display_in_ui = ZVP_TRI_DEFAULT;
    uint32_t address = 0xFFFFFFFFu;
    uint32_t ui_number = 0xFFFFFFFFu;
};
void zvp_wdf_device_set_device_state(zvp_wdf_device* device, const zvp_wdf_device_state& s);
void zvp_wdf_device_set_pnp_capabilities(zvp_wdf_device* device, const zvp_wdf_pnp_capabilities& c);
// Last recorded values; false when none was set.
bool zvp_wdf_device_get_device_state(zvp_wdf_device* device, zvp_wdf_device_state* out);
bool zvp_wdf_device_get_pnp_capabilities(zvp_wdf_device* device, zvp_wdf_pnp_capabilities* out);

// The system power action of the transition in progress (set by the host
// when it powers the device down; none otherwise).
zvp_power_action zvp_wdf_device_system_power_action(zvp_wdf_device* device);
bool zvp_wdf_device_in_d0(zvp_wdf_device* device);

// ---- default queue --------------------------------------------------------------

using zvp_evt_io_device_control = void (*)(zvp_wdf_queue* queue, zvp_wdf_io_request* request, size_t output_length,
                                           size_t input_length, uint32_t io_control_code);

// Action flags of a stop callback: the queue is stopping (suspend) or being
// purged for the device's removal; the request-cancelable bit is added when
// the driver had marked the request cancelable.
enum : uint32_t {
    ZVP_WDF_REQUEST_STOP_ACTION_SUSPEND = 0x1,
    ZVP_WDF_REQUEST_STOP_ACTION_PURGE = 0x2,
    ZVP_WDF_REQUEST_STOP_REQUEST_CANCELABLE = 0x10000000,
};
// Called for each request the driver owns (delivered, not completed) when its
// queue stops or is purged; the driver may complete it, keep it or do nothing.
using zvp_evt_io_stop = void (*)(zvp_wdf_queue* queue, zvp_wdf_io_request* request, uint32_t action_flags);

// The default queue: parallel dispatch (each request is handed to the
// callback on the submitting thread, several at once), not power-managed
// (requests arrive in any device power state).
struct zvp_wdf_queue_config {
    zvp_evt_io_device_control device_control = nullptr;
    zvp_evt_io_stop io_stop = nullptr;
};
// Fails with the ZVP_FAULT_QUEUE_CREATE switch, or when the device has one.
NTSTATUS zvp_wdf_queue_create(zvp_wdf_device* device, const zvp_wdf_queue_config& config, zvp_wdf_queue** out);
NTSTATUS zvp_wdf_queue_create_default(zvp_wdf_device* device, zvp_evt_io_device_control device_control,
                                      zvp_wdf_queue** out);
zvp_wdf_queue* zvp_wdf_device_default_queue(zvp_wdf_device* device);
zvp_wdf_device* zvp_wdf_queue_device(zvp_wdf_queue* queue);
// Stop does not wait: requests already delivered run on (each is shown to the
// stop callback once); new ones wait in the queue until it is started again.
void zvp_wdf_queue_stop(zvp_wdf_queue* queue);
void zvp_wdf_queue_start(zvp_wdf_queue* queue);
bool zvp_wdf_queue_is_started(zvp_wdf_queue* queue);

// ---- requests -------------------------------------------------------------------
//
// A device-control request carries the driver's own copies of the caller's
// buffers (buffered transfer): the input as sent, and an output buffer that
// starts with the caller's bytes and of which the first `information` bytes
// go back to the caller on a completion that is not an error. The request
// belongs to the driver from delivery until it completes it; after the
// completion the driver must not touch it.

zvp_wdf_queue* zvp_wdf_request_queue(zvp_wdf_io_request* request);
// Buffers checked against a minimum size: STATUS_BUFFER_TOO_SMALL when absent,
// empty or shorter than minimum (buffer and length are then null and 0).
NTSTATUS zvp_wdf_request_input_buffer(zvp_wdf_io_request* request, size_t minimum, void** buffer, size_t* length);
NTSTATUS zvp_wdf_request_output_buffer(zvp_wdf_io_request* request, size_t minimum, void** buffer, size_t* length);
// Completes the request with a status and a byte count (clamped to the output
// length). Only the first completion counts; a second one is a driver fault,
// ignored and counted (zvp_wdf_request_double_completions). Completing a
// request that is still marked cancelable unmarks it.
void zvp_wdf_request_complete(zvp_wdf_io_request* request, NTSTATUS status, size_t information);

// Cancellation. The cancel routine runs at most once, on the thread that
// cancels (the caller's cancel, or the queue's purge), and must complete the
// request. Exactly one of "unmark succeeds" and "the routine runs" happens,
// so a driver that completes after a successful unmark and a routine that
// completes never both complete one request.
using zvp_evt_request_cancel = void (*)(zvp_wdf_io_request* request);
// STATUS_CANCELLED (routine not installed, not called) when the request was
// cancelled already: the driver completes it itself then.
// STATUS_INVALID_DEVICE_STATE when it is completed or already marked.
NTSTATUS zvp_wdf_request_mark_cancelable(zvp_wdf_io_request* request, zvp_evt_request_cancel cancel);
// Success: the routine is removed and will not run. STATUS_CANCELLED: the
// routine runs or has run and completes the request, so the caller must not.
// STATUS_INVALID_DEVICE_STATE when the request was not marked.
NTSTATUS zvp_wdf_request_unmark_cancelable(zvp_wdf_io_request* request);
bool zvp_wdf_request_is_canceled(zvp_wdf_io_request* request);

// Second completions refused so far, process-wide (tests read the change).
uint64_t zvp_wdf_request_double_completions();

// Tests and benchmarks: a request made by hand on the queue, to call a
// handler directly. Its output starts zero-filled. Results are readable after
// the completion; delete it when done (not before it is completed or while a
// cancel routine may still run).
zvp_wdf_io_request* zvp_wdf_request_create_for_testing(zvp_wdf_queue* queue, uint32_t code, const void* input,
                                                       size_t input_length, size_t output_length);
struct zvp_wdf_request_result {
    bool completed = false;
    uint32_t completions = 0;  // every call of complete, the refused ones too
    NTSTATUS status = 0;
    size_t information = 0;
    const uint8_t* output = nullptr;  // the driver's output buffer
};
zvp_wdf_request_result zvp_wdf_request_result_for_testing(zvp_wdf_io_request* request);
// Runs the cancel path as a caller's cancel does.
void zvp_wdf_request_cancel_for_testing(zvp_wdf_io_request* request);
void zvp_wdf_request_delete_for_testing(zvp_wdf_io_request* request);

// ---- one-shot timers --------------------------------------------------------------

using zvp_evt_timer = void (*)(zvp_wdf_timer* timer);

struct zvp_wdf_timer_config {
    zvp_evt_timer callback = nullptr;
    bool automatic_serialization = true;  // callback holds the device's callback lock
};

// A one-shot timer parented to the device (deleted with it). Its callback
// runs on a platform thread, so the virtual clock waits for it. Fails with
// the ZVP_FAULT_TIMER_CREATE switch.
NTSTATUS zvp_wdf_timer_create(zvp_wdf_device* parent, const zvp_wdf_timer_config& config, zvp_wdf_timer** out);
// Arms the timer due_ms from now on the platform clock; re-arming replaces
// the previous due time. Returns true when it was already armed.
bool zvp_wdf_timer_start(zvp_wdf_timer* timer, uint32_t due_ms);
// Disarms the timer; with wait also waits for a running callback to return
// (not when called from that callback itself). A callback still waiting for
// the device's callback lock is cancelled. Returns true when it was armed.
bool zvp_wdf_timer_stop(zvp_wdf_timer* timer, bool wait);
zvp_wdf_device* zvp_wdf_timer_parent(zvp_wdf_timer* timer);
// Tests: callbacks run so far.
uint32_t zvp_wdf_timer_fired_count(zvp_wdf_timer* timer);
// Timers of the device that are armed or running a callback (tests).
uint32_t zvp_wdf_device_active_timers(zvp_wdf_device* device);
