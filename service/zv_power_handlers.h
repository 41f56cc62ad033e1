// Power and display notifications: suspend and resume are relayed to the
// driver through its two named global events; the display going off ends
// the biometric framework's enrollment hosts, the display coming on runs the
// device health monitor.
#pragma once
#include <cstdint>

#include "zvp_eventlog.h"

inline constexpr const char* ZV_SUSPEND_EVENT_NAME = "Global\\zerinfpSrvc_hEventSuspend";
inline constexpr const char* ZV_RESUME_EVENT_NAME = "Global\\zerinfpSrvc_hEventResume";
inline constexpr const char* ZV_ENROLLMENT_HOST_IMAGE = "BioEnrollmentHost.exe";
inline constexpr uint32_t ZV_ENROLLMENT_HOST_EXIT_CODE = 0xE001;

// Power broadcast codes and the power-setting change.
inline constexpr uint32_t ZV_PBT_APMSUSPEND = 4;
inline constexpr uint32_t ZV_PBT_APMRESUMESUSPEND = 7;
inline constexpr uint32_t ZV_PBT_APMPOWERSTATUSCHANGE = 10;
inline constexpr uint32_t ZV_PBT_APMRESUMEAUTOMATIC = 18;
inline constexpr uint32_t ZV_PBT_POWERSETTINGCHANGE = 0x8013;

// {6FE69556-704A-47A0-8F24-C28D936FDA47}, the console display state (4
// bytes: 0 off, 1 on, 2 dimmed).
inline constexpr zvp_guid ZV_GUID_CONSOLE_DISPLAY_STATE = {
    0x6FE69556, 0x704A, 0x47A0, {0x8F, 0x24, 0xC2, 0x8D, 0x93, 0x6F, 0xDA, 0x47}};

// A power-setting notification's data.
struct zv_power_setting {
    zvp_guid setting;
    uint32_t data_length;
    const uint8_t* data;
};

void zv_PowerResumeNotificationInit();
void zv_PowerNotificationInit();
// Ends both registrations (process end, before the log closes).
void zv_power_notifications_term();

uint32_t PowerResumeNotificationCallback(void* context, uint32_t type, void* setting);
// setting points to a zv_power_setting for a power-setting change.
uint32_t PowerNotificationCallback(void* context, uint32_t type, void* setting);

// Ends every running enrollment host (display off).
void zv_EndEnrollmentHosts();
