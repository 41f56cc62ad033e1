// The device's power callbacks (D0 entry and exit keep the power epoch and D0
// flag and queue the recovery after a deep sleep), surprise removal, the
// self-managed I/O callbacks, and the KEX retry timer's callback.
#pragma once
#include <cstdint>

#include "zvp_status.h"
#include "zvp_wdf.h"

NTSTATUS zrWbioDeviceD0Entry(zvp_wdf_device* device, zvp_wdf_power_device_state previous);
NTSTATUS zrWbioDeviceD0Exit(zvp_wdf_device* device, zvp_wdf_power_device_state target);
void zrWbioDeviceSurpriseRemoval(zvp_wdf_device* device);
NTSTATUS zrWbioDeviceSelfManagedIoSuspend(zvp_wdf_device* device);
NTSTATUS zrWbioDeviceSelfManagedIoRestart(zvp_wdf_device* device);

// The retry worker's timer callback (zv_retry_timer.cpp); the device context
// is the timer's parent device's.
void EvtKexRetryTimer(zvp_wdf_timer* timer);

// "D0", "D3Final", ...; "Invalid" outside the table.
const char* zv_DevicePowerStateName(int32_t state);
// "ActionNone", "ActionSleep", ...; "ActionNone" outside the table.
const char* zv_PowerActionName(int32_t action);
