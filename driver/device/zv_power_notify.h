// Anti-touch control thread, suspend/resume events and display power
// notifications: the entry points bring-up calls. Until their own module
// lands they start nothing (zv_power_notify_seam.cpp).
#pragma once
#include "zvp_status.h"

struct DEVICE_CONTEXT;

NTSTATUS zv_RegisterATCThread(DEVICE_CONTEXT* ctx);
NTSTATUS UnregisterATCThread(DEVICE_CONTEXT* ctx);
NTSTATUS zv_RegisterPowerResume(DEVICE_CONTEXT* ctx);
void zv_ReleasePowerResume(DEVICE_CONTEXT* ctx);
NTSTATUS zv_PowerNotificationInit(DEVICE_CONTEXT* ctx);
NTSTATUS zv_PowerNotificationDeInit(DEVICE_CONTEXT* ctx);
