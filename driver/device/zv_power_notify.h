// Anti-touch control thread, suspend/resume events and display power
// notifications: the entry points bring-up calls. Until their own module
// lands they start nothing (zv_power_notify_seam.cpp).
#pragma once
#include <cstdint>

#include "zvp_status.h"

struct DEVICE_CONTEXT;

NTSTATUS zv_RegisterATCThread(DEVICE_CONTEXT* ctx);
NTSTATUS UnregisterATCThread(DEVICE_CONTEXT* ctx);
NTSTATUS zv_RegisterPowerResume(DEVICE_CONTEXT* ctx);
void zv_ReleasePowerResume(DEVICE_CONTEXT* ctx);
NTSTATUS zv_PowerNotificationInit(DEVICE_CONTEXT* ctx);
NTSTATUS zv_PowerNotificationDeInit(DEVICE_CONTEXT* ctx);
// Posts a request to the anti-touch control thread (0 disable, 1 enable, 2
// delayed disable): any thread, the last request before the thread wakes wins.
void zv_RequestAntiTouch(DEVICE_CONTEXT* ctx, int32_t request);
