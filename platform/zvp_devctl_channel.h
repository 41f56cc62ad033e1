// The route behind a device handle. A host that runs a driver publishes a
// channel for each device interface; zvp_device_open finds it by GUID, and
// every call on the handle goes through it. The driver host publishes an
// in-process channel (zvp_driver_host.cpp); a channel to a driver host in
// another process would send the same calls over a local socket and feed the
// answers back through zvp_devctl_call::finish, with nothing else changed.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "zvp_devctl.h"

// One device-control call in flight. The caller's buffers stay valid until
// finish() ran.
struct zvp_devctl_call {
    uint32_t code = 0;
    const void* input = nullptr;
    uint32_t input_length = 0;
    void* output = nullptr;
    uint32_t output_length = 0;
    zvp_overlapped* ov = nullptr;
    std::shared_ptr<void> route;  // the channel's own record of the call

    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool cancel_requested = false;
    NTSTATUS status = STATUS_SUCCESS;
    uint32_t information = 0;

    // Completes the call once: copies min(information, output length) bytes of
    // data back unless the status is an error, records the result, fills the
    // overlapped record and sets its event, wakes waiters. Later calls do
    // nothing.
    void finish(NTSTATUS st, size_t information, const uint8_t* data);
    // Waits on the platform clock until finish() ran.
    void wait();
};

class zvp_devctl_channel {
public:
    virtual ~zvp_devctl_channel() = default;
    // Starts the call; the channel calls finish() exactly once, before or
    // after returning.
    virtual void submit(const std::shared_ptr<zvp_devctl_call>& call) = 0;
    // Asks the driver to cancel the call (nothing when it completed).
    virtual void cancel(const std::shared_ptr<zvp_devctl_call>& call) = 0;
};

// Publishes an interface; the token withdraws it. Handles already open keep
// their channel (which then refuses calls as its host decides).
uint64_t zvp_devctl_publish(const zvp_guid& interface_guid, std::shared_ptr<zvp_devctl_channel> channel);
void zvp_devctl_withdraw(uint64_t token);
