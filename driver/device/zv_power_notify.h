// Anti-touch control thread, system suspend/resume events and the display
// power notification: what bring-up, release and the request handlers call.
#pragma once
#include <cstdint>

#include "zvp_status.h"

struct DEVICE_CONTEXT;

// The events the maintenance service signals when the system suspends and
// resumes. The driver creates them; the service only opens them.
constexpr const char* ZV_SUSPEND_EVENT_NAME = "Global\\zerinfpSrvc_hEventSuspend";
constexpr const char* ZV_RESUME_EVENT_NAME = "Global\\zerinfpSrvc_hEventResume";

// Anti-touch requests (m_AtcCommand) and the MCU modes they become.
enum : int32_t {
    ZV_ATC_DISABLE = 0,
    ZV_ATC_ENABLE = 1,
    ZV_ATC_DISABLE_DELAYED = 2,
    ZV_ATC_DISABLE_PENDING = 3,  // the thread's own state while a delayed disable waits
};
enum : int32_t { ZV_ATC_MODE_ENABLED = 1, ZV_ATC_MODE_DISABLED = 2 };
constexpr uint32_t ZV_ATC_DISABLE_DELAY_MS = 1500;
constexpr uint32_t ZV_ATC_POLL_MS = 10;

// Anti-touch control thread (devices with atc_en).
NTSTATUS zv_RegisterATCThread(DEVICE_CONTEXT* ctx);
NTSTATUS UnregisterATCThread(DEVICE_CONTEXT* ctx);
// Posts a request (0 disable, 1 enable, 2 delayed disable) from any thread:
// the last request posted reaches the MCU.
void zv_RequestAntiTouch(DEVICE_CONTEXT* ctx, int32_t request);
// One anti-touch command to the MCU under a power reference (mode 1 or 2).
NTSTATUS ExecuteAntiTouchControl(DEVICE_CONTEXT* ctx, int32_t mode);

// Suspend and resume threads: started when the context is initialised,
// ended and joined by zv_ReleasePowerResume (DeInit).
NTSTATUS zv_RegisterPowerResume(DEVICE_CONTEXT* ctx);
void zv_ReleasePowerResume(DEVICE_CONTEXT* ctx);

// Display (monitor power) notification, from the end of bring-up to
// hardware release; registered per device.
NTSTATUS zv_PowerNotificationInit(DEVICE_CONTEXT* ctx);
NTSTATUS zv_PowerNotificationDeInit(DEVICE_CONTEXT* ctx);
uint32_t PowerNotificationCallback(void* context, uint32_t type, const void* setting);
