// Stand-in for the MCU pass-through and maintenance requests until they
// land (the version request is answered in zv_ioctl_version.cpp).
#include "zv_ioctl_handlers.h"

void OnFirmwareUpdateByApp(zvp_wdf_io_request* request, DEVICE_CONTEXT* /*ctx*/) {
    zv_CompleteNotYet(request, "OnFirmwareUpdateByApp");
}

void OnUsbBulkWrite(zvp_wdf_io_request* request, DEVICE_CONTEXT* /*ctx*/) {
    zv_CompleteNotYet(request, "OnUsbBulkWrite");
}

void OnUsbBulkRead(zvp_wdf_io_request* request, DEVICE_CONTEXT* /*ctx*/) {
    zv_CompleteNotYet(request, "OnUsbBulkRead");
}

void OnUsbBulkWriteRead(zvp_wdf_io_request* request, DEVICE_CONTEXT* /*ctx*/) {
    zv_CompleteNotYet(request, "OnUsbBulkWriteRead");
}

void OnGetUsbEventRing(zvp_wdf_io_request* request, DEVICE_CONTEXT* /*ctx*/) {
    zv_CompleteNotYet(request, "OnGetUsbEventRing");
}

void OnClearUsbEventRing(zvp_wdf_io_request* request, DEVICE_CONTEXT* /*ctx*/) {
    zv_CompleteNotYet(request, "OnClearUsbEventRing");
}

void OnGetUsbStatus(zvp_wdf_io_request* request, DEVICE_CONTEXT* /*ctx*/) {
    zv_CompleteNotYet(request, "OnGetUsbStatus");
}
