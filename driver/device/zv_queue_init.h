// The device-control queue of a new device: the default queue, parallel.
#pragma once
#include "zvp_status.h"
#include "zvp_wdf.h"

NTSTATUS zv_QueueInitialize(zvp_wdf_device* device);
