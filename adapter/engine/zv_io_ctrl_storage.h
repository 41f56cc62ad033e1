// The storage adapter's way to the MCU (its template removals), served by
// this client. The adapter library installs it once at load with
// zv_storage_set_mcu_ops().
#pragma once
#include "zv_storage_mcu.h"

zv_storage_mcu_ops zv_io_ctrl_storage_ops();
