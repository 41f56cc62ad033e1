/*
 * Pairs a power reference with the object's lifetime: the constructor takes it and the destructor
 * gives it back only if taking it succeeded.
 */
#include "zv_power_scope.h"

#include "zv_log.h"
#include "zvp_usb.h"

zv_power_scope::zv_power_scope(zvp_wdf_device* device, const char* caller)
    : device_(device), status_(device ? zvp_wdf_power_reference(device, true) : STATUS_INVALID_DEVICE_STATE) {
    if (!NT_SUCCESS(status_))
        ZV_LOG_W("%s: flow power reference failed (0x%08X); continuing.", caller, static_cast<uint32_t>(status_));
}

zv_power_scope::~zv_power_scope() {
    // status_ is set once in the constructor, so each successful acquire is matched by exactly one
    // dereference.
    if (held()) zvp_wdf_power_dereference(device_);
}
