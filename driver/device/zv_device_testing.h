// Test support: a device context wired to a framework device the way bring-up
// wires it (the USB object opened on the device, given the context's session,
// session lock and power epoch; the context kept with the framework device).
#pragma once
#include <memory>

#include "zv_device_context.h"
#include "zv_usb_obj.h"
#include "zvp_usb.h"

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
