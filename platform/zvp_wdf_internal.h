// The framework objects' insides, shared by the framework's own files
// (zvp_usb.cpp, zvp_wdf*.cpp, zvp_driver_host.cpp); not for other rooms.
//
// Every piece of framework state of a device (callback lock, D0 flag, queue,
// timers) is guarded by the device's mutex `m`; one condition variable `cv`
// is notified on every change, and every wait on it goes through the
// platform clock so the virtual clock counts the waiter as blocked.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zvp_sync.h"
#include "zvp_usb.h"
#include "zvp_wdf.h"

// Counts down the fault switches of zvp_usb_fault, fn's own (when given) and
// the process-wide ones; success when this call is not the chosen one.
NTSTATUS zvp_take_fault(zvp_usb_function* fn, zvp_usb_fault_point point);

struct zvp_wdf_driver {
    bool created = false;
    zvp_wdf_driver_config config;
};

struct zvp_wdf_device_init {
    zvp_wdf_driver* driver = nullptr;
    zvp_usb_function* fn = nullptr;
    zvp_wdf_pnp_power_callbacks callbacks;
    zvp_wdf_device* created = nullptr;
};

struct zvp_wdf_queue {
    zvp_wdf_device* device = nullptr;
    zvp_wdf_queue_config config;
    // Under device->m.
    bool started = true;
    std::vector<std::shared_ptr<zvp_wdf_io_request>> in_flight;  // delivered, not completed
};

// A request's own state is under its own mutex `m`, never held together with
// the device's: completion, cancellation and the caller's wait meet there.
struct zvp_wdf_io_request {
    zvp_wdf_queue* queue = nullptr;
    uint32_t code = 0;
    bool has_input = false;
    bool has_output = false;
    std::vector<uint8_t> input;   // the driver's copy of the caller's input
    std::vector<uint8_t> output;  // the driver's output buffer

    std::mutex m;
    std::condition_variable cv;
    bool completed = false;  // the first completion happened
    bool done = false;       // ... and its result was delivered (on_complete ran)
    uint32_t completions = 0;
    NTSTATUS status = STATUS_SUCCESS;
    size_t information = 0;
    bool cancelable = false;
    bool cancel_requested = false;
    bool cancel_claimed = false;  // the cancel routine was taken to run
    zvp_evt_request_cancel cancel_routine = nullptr;
    // Delivers the result to whoever sent the request; runs once, on the
    // completing thread, under no lock.
    std::function<void(zvp_wdf_io_request&)> on_complete;
};

// A request for a caller's buffers (copied in); absent buffers stay absent.
std::shared_ptr<zvp_wdf_io_request> zvp_wdf_request_make(zvp_wdf_queue* queue, uint32_t code, const void* input,
                                                         size_t input_length, const void* output, size_t output_length);
// Hands the request to the queue's callback on this thread, after waiting
// (on the clock) while the queue is stopped. A request cancelled before its
// delivery is completed with STATUS_CANCELLED instead. Returns
// STATUS_DEVICE_REMOVED, without completing it, when the device is being
// removed before delivery.
NTSTATUS zvp_wdf_queue_deliver(zvp_wdf_queue* queue, const std::shared_ptr<zvp_wdf_io_request>& request);
// The cancel path: marks the request cancelled and runs its cancel routine
// when one is installed and not yet taken. Nothing happens after completion.
void zvp_wdf_request_cancel(zvp_wdf_io_request* request);
// Waits (on the clock) until the request's result was delivered.
void zvp_wdf_request_wait(zvp_wdf_io_request* request);
// For the device's removal: shows each delivered request to the stop
// callback with the purge action, cancels it, and waits until every one is
// completed. The device must be marked removing first.
void zvp_wdf_queue_purge(zvp_wdf_queue* queue);

struct zvp_wdf_timer {
    zvp_wdf_device* device = nullptr;
    zvp_wdf_timer_config config;
    zvp_thread* thread = nullptr;
    // Under device->m. Every start and stop bumps `generation`, which cancels
    // a firing that is still waiting for its due time or the callback lock.
    bool armed = false;
    uint64_t due_ms = 0;
    uint64_t generation = 0;
    uint64_t acked = 0;  // generation the thread is waiting on the clock for
    bool running = false;
    std::thread::id runner;
    bool quit = false;
    uint32_t fired = 0;
};

struct zvp_wdf_interface_record {
    zvp_guid guid;
    bool has_reference;
};

struct zvp_wdf_device {
    zvp_usb_function* fn = nullptr;

    // Idle and wake policy (zvp_usb.cpp).
    std::mutex lock;
    bool has_s0 = false;
    bool has_sx = false;
    zvp_s0_idle_settings s0;
    zvp_sx_wake_settings sx;
    std::atomic<int32_t> power_refs{0};

    void* context = nullptr;
    void (*context_destroy)(void*) = nullptr;
    zvp_wdf_driver* driver = nullptr;
    zvp_wdf_pnp_power_callbacks callbacks;

    // Framework state, all under m.
    std::mutex m;
    std::condition_variable cv;
    std::thread::id cb_owner;
    uint32_t cb_depth = 0;
    bool d0 = true;
    bool removing = false;
    int in_waits = 0;  // threads inside a wait on cv that removal ends (deletion waits for them)
    zvp_power_action action = ZVP_POWER_ACTION_NONE;
    std::vector<zvp_wdf_interface_record> interfaces;
    bool has_state = false;
    zvp_wdf_device_state state;
    bool has_caps = false;
    zvp_wdf_pnp_capabilities caps;
    std::unique_ptr<zvp_wdf_queue> queue;
    std::vector<std::unique_ptr<zvp_wdf_timer>> timers;

    // Power transitions and the idle model (zvp_wdf_idle.cpp), under m.
    bool transition = false;      // a D0 exit or entry is running (host or idle thread)
    bool stopped = false;         // a PnP stop: no D0 until the next start
    bool sleeping = false;        // the system sleeps: nothing powers the device up
    bool idle_off = false;        // in Dx because it was idle
    bool wake_requested = false;  // a power reference asked an idle device up
    bool idle_quit = false;
    zvp_thread* idle_thread = nullptr;
};

// Host side of the framework objects (zvp_driver_host.cpp).
void zvp_wdf_device_set_d0(zvp_wdf_device* device, bool in_d0, zvp_power_action action);
void zvp_wdf_device_mark_removing(zvp_wdf_device* device);
// A PnP stop ends every wait for D0 (the stopped device never gets there)
// and refuses new ones; a start serves them again.
void zvp_wdf_device_mark_stopped(zvp_wdf_device* device, bool stopped);
// Stops and ends every timer of the device (waiting for running callbacks).
void zvp_wdf_device_stop_timers(zvp_wdf_device* device);

// Power transitions are one at a time per device: the host's and the idle
// model's claim the device first (waiting on the clock for one in progress).
void zvp_wdf_transition_begin(zvp_wdf_device* device);
void zvp_wdf_transition_end(zvp_wdf_device* device);
// The idle model of a started device: a platform thread that powers the
// device down (self-managed I/O suspend, D0 exit to D3, action none) once it
// has held no power reference for the idle time-out of its S0 idle policy,
// and up again (D0 entry from D3, self-managed I/O restart) when a power
// reference asks for it. Nothing happens while the system sleeps or when the
// policy disables idle (or was never applied).
void zvp_wdf_idle_start(zvp_wdf_device* device);
void zvp_wdf_idle_stop(zvp_wdf_device* device);  // waits for a transition it runs
