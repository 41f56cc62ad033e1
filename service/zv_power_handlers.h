// Power and display notifications: suspend and resume are relayed to the
// driver through its two named global events; the display going off ends
// the biometric framework's enrollment hosts, the display coming on runs the
// device health monitor.
#pragma once
#include <cstdint>

#include "zvp_power_manager.h"

inline constexpr const char* ZV_SUSPEND_EVENT_NAME = "Global\\zerinfpSrvc_hEventSuspend";
inline constexpr const char* ZV_RESUME_EVENT_NAME = "Global\\zerinfpSrvc_hEventResume";
inline constexpr const char* ZV_ENROLLMENT_HOST_IMAGE = "BioEnrollmentHost.exe";
inline constexpr uint32_t ZV_ENROLLMENT_HOST_EXIT_CODE = 0xE001;

// Registrations with the power manager (process start-up); failures are
// logged and leave the service running without that stream.
void zv_PowerResumeNotificationInit();
void zv_PowerNotificationInit();
// Ends both registrations (process end, before the log closes).
void zv_power_notifications_term();

uint32_t PowerResumeNotificationCallback(void* context, uint32_t type, const void* setting);
// setting points to a zvp_power_setting for a power-setting change.
uint32_t PowerNotificationCallback(void* context, uint32_t type, const void* setting);

// Ends every running enrollment host (display off).
void zv_EndEnrollmentHosts();
