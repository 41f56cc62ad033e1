// Stand-in for the secure-connection request until it lands.
#include "zv_ioctl_handlers.h"

void OnConnectSecure(zvp_wdf_io_request* request, DEVICE_CONTEXT* /*ctx*/) {
    zv_CompleteNotYet(request, "OnConnectSecure");
}
