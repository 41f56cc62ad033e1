// Stand-in for the engine adapter's notification requests until they land.
#include "zv_ioctl_handlers.h"

// The string passed is the name the warning logs, so it should stay equal to the function's name.
void OnLedControl(zvp_wdf_io_request* request, DEVICE_CONTEXT* /*ctx*/) { zv_CompleteNotYet(request, "OnLedControl"); }

void OnEnrollCancel(zvp_wdf_io_request* request, DEVICE_CONTEXT* /*ctx*/) {
    zv_CompleteNotYet(request, "OnEnrollCancel");
}

// No input is retrieved, so even an empty input gets the not-implemented answer, and the template
// count and capture flags stay untouched.
void OnSensorActive(zvp_wdf_io_request* request, DEVICE_CONTEXT* /*ctx*/) {
    zv_CompleteNotYet(request, "OnSensorActive");
}

void OnSensorDeactive(zvp_wdf_io_request* request, DEVICE_CONTEXT* /*ctx*/) {
    zv_CompleteNotYet(request, "OnSensorDeactive");
}

void OnFingerMatchFailExhausted(zvp_wdf_io_request* request, DEVICE_CONTEXT* /*ctx*/) {
    zv_CompleteNotYet(request, "OnFingerMatchFailExhausted");
}

// Neither the capture flags nor the anti-touch command change here.
void OnFingerMatchSuccess(zvp_wdf_io_request* request, DEVICE_CONTEXT* /*ctx*/) {
    zv_CompleteNotYet(request, "OnFingerMatchSuccess");
}

void OnFingerMatchFail(zvp_wdf_io_request* request, DEVICE_CONTEXT* /*ctx*/) {
    zv_CompleteNotYet(request, "OnFingerMatchFail");
}
