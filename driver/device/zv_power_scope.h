// The scoped power reference: keeps the device out of idle and in its working
// power state for a handler's run. A failed acquire is logged under the
// caller's name and the caller goes on without the reference.
#pragma once
#include "zvp_status.h"
#include "zvp_wdf.h"

class zv_power_scope {
public:
    // Stop-idle with wait for D0; without a device the acquire fails with
    // STATUS_INVALID_DEVICE_STATE.
    zv_power_scope(zvp_wdf_device* device, const char* caller);
    // Resume-idle, only when the acquire succeeded.
    ~zv_power_scope();
    zv_power_scope(const zv_power_scope&) = delete;
    zv_power_scope& operator=(const zv_power_scope&) = delete;

    bool held() const { return NT_SUCCESS(status_); }
    NTSTATUS status() const { return status_; }

private:
    zvp_wdf_device* device_;
    NTSTATUS status_;
};
