#include "zv_device_context.h"

#include "zv_usb_obj.h"

DEVICE_CONTEXT::DEVICE_CONTEXT() = default;
DEVICE_CONTEXT::~DEVICE_CONTEXT() = default;

DEVICE_CONTEXT* zv_DeviceContextOf(const ZV_USB_OBJ* usb) {
    if (!usb || !usb->m_WdfDevice) return nullptr;
    return static_cast<DEVICE_CONTEXT*>(zvp_wdf_device_context(usb->m_WdfDevice));
}
