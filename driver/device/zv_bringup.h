// Device bring-up and teardown: the driver's framework entry point, device
// creation, hardware preparation (USB target, firmware probe, realm,
// handshake, MCU initialisation) and its reverse.
#pragma once
#include "zvp_status.h"
#include "zvp_wdf.h"

struct DEVICE_CONTEXT;

// GUID_DEVINTERFACE_BIOMETRIC_READER {E2B5183A-99EA-4CC3-AD6B-80CA8D715B80}.
inline constexpr zvp_guid ZV_GUID_DEVINTERFACE_BIOMETRIC_READER = {
    0xE2B5183A, 0x99EA, 0x4CC3, {0xAD, 0x6B, 0x80, 0xCA, 0x8D, 0x71, 0x5B, 0x80}};

// The framework entry point; the only symbol the driver library exports.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(zvp_wdf_driver* driver,
                                                                       const char* registry_path);
void ZerinFpDriverUmdfEvtDriverContextCleanup(zvp_wdf_driver* driver);
NTSTATUS ZerinFpDriverUmdfEvtDeviceAdd(zvp_wdf_driver* driver, zvp_wdf_device_init* init);
NTSTATUS ZerinFpDriverUmdfCreateDevice(zvp_wdf_device_init* init);

// PnP callbacks of bring-up. Prepare fails only when the USB target cannot
// be opened; every later problem leaves the device started with sensor
// status 6 or in the retry path.
NTSTATUS zrWbioDevicePrepareHardware(zvp_wdf_device* device);
NTSTATUS zrWbioDeviceDeviceReleaseHardware(zvp_wdf_device* device);
NTSTATUS zrWbioDeviceSelfManagedIoInit(zvp_wdf_device* device);
void zrWbioDeviceSelfManagedIoCleanup(zvp_wdf_device* device);

// Releases what hardware preparation acquired: anti-touch thread, retry
// timer and its power reference, USB object, suspend/resume events.
void DeInit(DEVICE_CONTEXT* ctx);
