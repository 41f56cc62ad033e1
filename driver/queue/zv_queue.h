// The device's default queue and its dispatch: every device-control request
// of the device arrives here, passes the row's gate, takes the row's power
// reference and command lock, and goes to the row's handler.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zv_ioctl.h"
#include "zvp_status.h"
#include "zvp_wdf.h"

// Called once from device creation: the default queue (parallel, not
// power-managed) with the dispatch and stop callbacks below. A failure is
// logged and fails the device's creation.
NTSTATUS ZerinFpDriverUmdfQueueInitialize(zvp_wdf_device* device);

// Completes the request, or hands it to the handler of its code, which
// completes it (or, for a capture, keeps it pending).
void ZerinFpDriverUmdfEvtIoDeviceControl(zvp_wdf_queue* queue, zvp_wdf_io_request* request, size_t output_length,
                                         size_t input_length, uint32_t io_control_code);
// Logs the request and leaves it alone: the requests that can be in flight
// across a stop or a removal (a pending capture, a handler blocked on the
// MCU) are completed by their own paths (cancel routine, transport time-outs).
void ZerinFpDriverUmdfEvtIoStop(zvp_wdf_queue* queue, zvp_wdf_io_request* request, uint32_t action_flags);

// The dispatch over a given table (the driver's, or a test's with the same
// rules and probe handlers).
void zv_DispatchIoctl(const zv_ioctl_row* rows, size_t count, zvp_wdf_queue* queue, zvp_wdf_io_request* request,
                      uint32_t io_control_code);
