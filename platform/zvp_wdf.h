// The driver framework stand-in: driver and device objects, the default
// queue and its requests, one-shot timers serialised with the device's
// callbacks, power references and D0 state. The USB target lives in
// zvp_usb.h. Handles are opaque; the driver host creates and drives them.
#pragma once
#include "zvp_status.h"

struct zvp_wdf_driver;
struct zvp_wdf_device;
struct zvp_wdf_queue;
struct zvp_wdf_io_request;  // a device-control request on the default queue
struct zvp_wdf_timer;
