// Test support: a device context wired to a framework device the way bring-up
// wires it (the USB object opened on the device, given the context's session,
// session lock and power epoch; the context kept with the framework device).
#pragma once
#include <memory>

#include "zv_cmd_func.h"
#include "zv_device_context.h"
#include "zv_log.h"
#include "zv_log_capture_testing.h"
#include "zv_retry.h"
#include "zv_settings.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"
#include "zvp_testing.h"
#include "zvp_usb.h"

// The driver's process-wide state as a new process has it, with the log on at
// every level (the traces and level-1 lines are behaviour in device tests).
inline void zv_reset_driver_state_for_testing() {
    zv_log_reset_for_testing();
    zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "fplog", 1);
    zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, kZvComponent.level_value, 0);
    zv_log_init();
    zv_transport_shared_reset_for_testing();
    zv_cmd_state_reset_for_testing();
    zvp_usb_reset_faults();
    zv_retry_reset_for_testing();
}

inline NTSTATUS zv_wire_device_for_testing(DEVICE_CONTEXT& ctx, zvp_wdf_device* device) {
    ctx.m_UsbObj = std::make_unique<ZV_USB_OBJ>();
    ctx.m_WdfDevice = device;
    zvp_wdf_device_set_context(device, &ctx);
    ZV_USB_OBJ& usb = *ctx.m_UsbObj;
    usb.m_Session = &ctx.m_Session;
    usb.m_SessionLock = &ctx.m_SessionLock;
    usb.m_PowerEpoch = &ctx.m_PowerEpoch;
    return usb.Init(device);
}
