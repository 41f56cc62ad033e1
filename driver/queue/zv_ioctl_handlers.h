// The handlers of the control-code table, one per row. Each takes the request
// and the device context and completes the request exactly once with a
// status and a byte count (a capture may keep its request pending).
//
// Handlers that are not written yet live in *_seam.cpp files of this room and
// answer zv_CompleteNotYet; whoever writes a group replaces its seam file
// with the real handlers, with these signatures, and touches nothing else.
#pragma once
#include "zvp_wdf.h"

struct DEVICE_CONTEXT;

// Answered from the driver alone (zv_ioctl_standard.cpp).
void OnGetAttributes(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);
void OnReset(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);
void OnCalibrate(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);
void OnGetSensorStatus(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);
void OnGetPrivateSensorType(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);

// Capture (zv_ioctl_capture_seam.cpp until the capture requests land).
void OnCaptureData(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);

// Secure connection (zv_ioctl_secure.cpp).
void OnConnectSecure(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);

// MCU pass-through and maintenance (zv_ioctl_passthrough.cpp,
// zv_ioctl_fw_app.cpp, zv_ioctl_usb_diag.cpp, zv_ioctl_version.cpp).
void OnFirmwareUpdateByApp(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);
void OnGetVersionInfo(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);
void OnUsbBulkWrite(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);
void OnUsbBulkRead(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);
void OnUsbBulkWriteRead(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);
void OnGetUsbEventRing(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);
void OnClearUsbEventRing(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);
void OnGetUsbStatus(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);

// Notifications from the engine adapter (zv_ioctl_notify.cpp).
void OnLedControl(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);
void OnEnrollCancel(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);
void OnSensorActive(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);
void OnSensorDeactive(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);
void OnFingerMatchFailExhausted(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);
void OnFingerMatchSuccess(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);
void OnFingerMatchFail(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);

// The answer of a handler that this build does not have yet:
// STATUS_NOT_IMPLEMENTED and 0 bytes, with a warning naming the handler.
void zv_CompleteNotYet(zvp_wdf_io_request* request, const char* handler);
