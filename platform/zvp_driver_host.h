// The driver host: loads a driver library the way the framework's loader
// does, calls its entry point, adds devices for USB functions, and drives
// each device through start, power transitions and removal, holding the
// device's callback lock around every PnP and power callback. Device-control
// requests are routed to the device's default queue: from a device handle
// (zvp_devctl.h) once the device's interfaces are published at its first
// start, or directly with device_control().
//
// Two ways in: load_library() dlopens a shared library and resolves its C
// entry point (what the deliverable and zvfp use); load_entry() takes the
// entry point of a driver linked into the process (tests).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zvp_wdf.h"

class zvp_inproc_channel;

class zvp_driver_host {
public:
    zvp_driver_host();
    ~zvp_driver_host();  // unload()
    zvp_driver_host(const zvp_driver_host&) = delete;
    zvp_driver_host& operator=(const zvp_driver_host&) = delete;

    // Loads the library and runs its entry point with registry_path. A
    // library that cannot be opened or lacks the entry point gives
    // STATUS_OBJECT_NAME_NOT_FOUND (dlerror() text in last_error()).
    NTSTATUS load_library(const std::string& path, const char* registry_path = kDefaultRegistryPath);
    NTSTATUS load_entry(zvp_driver_entry_fn entry, const char* registry_path = kDefaultRegistryPath);
    // Removes every device, runs the driver's cleanup callback, closes the library.
    void unload();

    // Calls the driver's device-add callback for a new device on fn.
    NTSTATUS add_device(zvp_usb_function* fn, zvp_wdf_device** out);
    // Prepare hardware, D0 entry (from D3Final), self-managed I/O init. A
    // failed prepare is followed by release hardware, as the framework does,
    // and the device stays stopped.
    NTSTATUS start_device(zvp_wdf_device* device);
    // Self-managed I/O suspend, D0 exit to target; the device then leaves D0.
    NTSTATUS power_down(zvp_wdf_device* device, zvp_wdf_power_device_state target, zvp_power_action action);
    // D0 entry from previous; the device is in D0 once it returns; self-managed I/O restart.
    NTSTATUS power_up(zvp_wdf_device* device, zvp_wdf_power_device_state previous);
    // Stop (a PnP stop; the device stays added and can be started again):
    // suspend, D0 exit to D3Final, release hardware, self-managed I/O cleanup.
    void stop_device(zvp_wdf_device* device);
    // Orderly removal: the interfaces are withdrawn and their handles refuse
    // new calls; waits for the queue and power references end; the queue is
    // purged (stop callback, cancel, wait for every delivered request to
    // complete); then stop (when started), and the device is deleted.
    void remove_device(zvp_wdf_device* device);
    // Surprise removal callback, then the removal above.
    void surprise_remove(zvp_wdf_device* device);

    // System power transitions, as the power manager drives them for one
    // device (the hooks the power-notification and service code build on).
    // system_sleep: D0 exit to D3 with the given action (sleep, hibernate or
    // shutdown), then the reader behind the function loses power
    // (zvp_usb_function::power_lost). Power references that wait for D0 block
    // until the resume; those that do not wait are taken at once.
    // system_resume: the reader's power returns (power_restored), then D0
    // entry from D3 and self-managed I/O restart. Either may be called from
    // the thread that drives the host, outside any callback; the device may
    // be surprise-removed before, between or after them.
    NTSTATUS system_sleep(zvp_wdf_device* device, zvp_power_action action = ZVP_POWER_ACTION_SLEEP);
    NTSTATUS system_resume(zvp_wdf_device* device);
    // Whether system_sleep left the device sleeping (not yet resumed).
    bool sleeping(zvp_wdf_device* device) const;

    // The idle model (off by default; on, it applies to started devices and
    // to those started later): a device that holds no power reference for
    // the idle time-out of its S0 idle policy leaves D0 (self-managed I/O
    // suspend, D0 exit to D3 with no system action) and comes back (D0 entry
    // from D3) when a power reference asks: one that waits returns once the
    // device is in D0, one that does not wait returns at once. A system sleep
    // of an idle device has no D0 exit of its own, and nothing powers a
    // sleeping device up before system_resume.
    void set_idle_model(bool on);

    // Re-enumeration, as a bus does when the device behind a function
    // restarts (an MCU switching between its bootloader and its application):
    // the old device vanished, so it is surprise-removed, and a new device is
    // added on the same function and started when the old one was. *out
    // (optional) receives the new device, nullptr when its add failed; the old
    // handle is gone either way. Returns the add's or the start's status.
    NTSTATUS reenumerate(zvp_wdf_device* device, zvp_wdf_device** out = nullptr);
    // Carries out the re-enumerations the functions of this host's devices
    // asked for (zvp_usb_function::request_reenumeration), again for the new
    // devices' own requests, until none is pending or kMaxSettleRounds rounds
    // ran (a device that restarts at every start is not followed for ever).
    // Returns how many re-enumerations ran. Call it from the thread that
    // drives the host, outside any callback.
    size_t settle();
    static constexpr size_t kMaxSettleRounds = 16;

    // A device-control request on the device's default queue: waits (on the
    // clock) while the queue is stopped, dispatches on this thread, waits for
    // completion.
    NTSTATUS device_control(zvp_wdf_device* device, uint32_t code, const void* input, size_t input_length, void* output,
                            size_t output_length, size_t* information);

    bool loaded() const { return entry_ != nullptr; }
    const std::string& last_error() const { return error_; }
    zvp_wdf_driver* driver() { return driver_; }
    std::vector<zvp_wdf_device*> devices() const;
    bool started(zvp_wdf_device* device) const;

    static constexpr const char* kDefaultRegistryPath =
        "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ZerinFpDriverUmdf";

private:
    struct device_record {
        zvp_wdf_device* device;
        bool started;
        bool sleeping = false;
        std::shared_ptr<zvp_inproc_channel> channel;  // from the first start on
        std::vector<uint64_t> published;
    };
    void publish(device_record& r);
    device_record* find(zvp_wdf_device* device);
    const device_record* find(zvp_wdf_device* device) const;
    NTSTATUS run_entry(const char* registry_path);

    void* library_ = nullptr;
    zvp_driver_entry_fn entry_ = nullptr;
    zvp_wdf_driver* driver_ = nullptr;
    std::vector<device_record> devices_;
    std::string error_;
    bool idle_model_ = false;
};
