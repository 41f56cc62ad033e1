// The driver's framework entry point, its cleanup, and device creation.
#include <memory>

#include "zv_bringup.h"
#include "zv_device_context.h"
#include "zv_log.h"
#include "zv_power_callbacks.h"
#include "zv_product_features.h"
#include "zv_queue.h"
#include "zv_settings.h"
#include "zv_version_info.h"

// Tracing, events and the log come up before the driver object is created, so a creation failure
// can still be logged; on success the cleanup callback undoes these registrations.
extern "C" NTSTATUS DriverEntry(zvp_wdf_driver* driver, const char* /*registry_path*/) {
    zv_trace_register();
    zv_event_register();
    zv_log_init();
    ZV_LOG_ENTER("DriverEntry");
    ZV_LOG_M("%s", ZV_DRIVER_VERSION);
    zv_RegisterProductTypes();

    zvp_wdf_driver_config config;
    // The framework calls device_add for each device it adds and cleanup when the driver object
    // goes away.
    config.device_add = &ZerinFpDriverUmdfEvtDeviceAdd;
    config.cleanup = &ZerinFpDriverUmdfEvtDriverContextCleanup;
    NTSTATUS st = zvp_wdf_driver_create(driver, config);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E_IN("DriverEntry", "WdfDriverCreate failed 0x%08X", static_cast<uint32_t>(st));
        zv_trace_unregister();
        return st;
    }
    ZV_LOG_LEAVE("DriverEntry");
    return st;
}

// Undoes the registrations DriverEntry made: events first, then the log, then tracing last.
void ZerinFpDriverUmdfEvtDriverContextCleanup(zvp_wdf_driver* /*driver*/) {
    zv_event_unregister();
    zv_log_close();
    zv_trace_unregister();
}

NTSTATUS ZerinFpDriverUmdfEvtDeviceAdd(zvp_wdf_driver* /*driver*/, zvp_wdf_device_init* init) {
    return ZerinFpDriverUmdfCreateDevice(init);
}

namespace {

// The deleter handed to the framework; it pairs with the make_unique allocation below, so it must
// stay a plain delete of DEVICE_CONTEXT.
void destroy_context(void* context) { delete static_cast<DEVICE_CONTEXT*>(context); }

}  // namespace

NTSTATUS ZerinFpDriverUmdfCreateDevice(zvp_wdf_device_init* init) {
    zvp_wdf_pnp_power_callbacks cb;
    cb.d0_entry = &zrWbioDeviceD0Entry;
    cb.d0_exit = &zrWbioDeviceD0Exit;
    cb.prepare_hardware = &zrWbioDevicePrepareHardware;
    cb.release_hardware = &zrWbioDeviceDeviceReleaseHardware;
    cb.self_managed_io_init = &zrWbioDeviceSelfManagedIoInit;
    cb.self_managed_io_cleanup = &zrWbioDeviceSelfManagedIoCleanup;
    cb.self_managed_io_suspend = &zrWbioDeviceSelfManagedIoSuspend;
    cb.self_managed_io_restart = &zrWbioDeviceSelfManagedIoRestart;
    cb.surprise_removal = &zrWbioDeviceSurpriseRemoval;
    // The callbacks go onto init before the device is created from it.
    zvp_wdf_device_init_set_pnp_power_callbacks(init, cb);

    // The framework owns the context from a successful creation on and
    // destroys it with the device.
    auto context = std::make_unique<DEVICE_CONTEXT>();
    zvp_wdf_context_attributes attributes{context.get(), &destroy_context};
    zvp_wdf_device* device = nullptr;
    // On failure the unique_ptr still owns the context and frees it on return.
    NTSTATUS st = zvp_wdf_device_create(&init, attributes, &device);
    if (!NT_SUCCESS(st)) return st;
    // Ownership passes to the framework only after creation succeeded, so the context is not freed
    // twice.
    context.release();

    st = zvp_wdf_device_create_interface(device, ZV_GUID_DEVINTERFACE_BIOMETRIC_READER, nullptr);
    // The queue is set up only when the interface was created; the first failure is the status
    // returned.
    if (NT_SUCCESS(st)) st = ZerinFpDriverUmdfQueueInitialize(device);

    // The user may disable the device; it is not removable hardware.
    zvp_wdf_device_state state;
    // The device state and capabilities are set even when the interface or queue failed, and the
    // device stays created.
    state.not_disableable = ZVP_TRI_FALSE;
    zvp_wdf_device_set_device_state(device, state);
    zvp_wdf_pnp_capabilities caps;
    caps.removable = ZVP_TRI_FALSE;
    caps.address = 0xFFFFFFFFu;
    caps.ui_number = 0xFFFFFFFFu;
    zvp_wdf_device_set_pnp_capabilities(device, caps);
    return st;
}
