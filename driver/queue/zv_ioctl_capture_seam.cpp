// Stand-in for the capture request until it lands: the row dispatches here
// (after the gate) and answers that this build has no capture yet.
#include "zv_ioctl_handlers.h"

void OnCaptureData(zvp_wdf_io_request* request, DEVICE_CONTEXT* /*ctx*/) {
    zv_CompleteNotYet(request, "OnCaptureData");
}
