// The MCU part of bring-up after a confirmed session: the automatic firmware
// check, the versions and sensor parameters, copied into the device context.
// It takes no command lock itself; each command it runs does.
#include <atomic>

#include "zv_cmd_exchange.h"
#include "zv_cmd_func.h"
#include "zv_device_context.h"
#include "zv_fw_update.h"
#include "zv_usb_obj.h"
#include "zvp_clock.h"
#include "zvp_usb.h"

namespace {

constexpr uint32_t kAfterVersionMs = 50;
constexpr uint32_t kBetweenUpdatesMs = 700;

std::atomic<zv_firmware_update_fn> g_update_override{nullptr};

// An update that keeps failing (for example an MCU whose text names another
// chip fails every attempt) is given up after a bounded number of attempts,
// and bring-up goes on with the firmware the MCU has.
void run_firmware_update(ZV_USB_OBJ* usb) {
    ZV_CMD_FUNC::zv_GetFwDrvVersion(nullptr, usb);
    ZV_LOG_I("Firmware version : %s", zv_GetVersionBlock().mcu_version);
    zvp_sleep_ms(kAfterVersionMs);
    const zv_firmware_update_fn update = g_update_override.load();
    for (uint32_t attempt = 1;; ++attempt) {
        const NTSTATUS r = update ? update(nullptr, usb) : ZV_CMD_FUNC::zv_FirmwareUpdate(nullptr, usb);
        ZV_LOG_D("zv_FirmwareUpdate return 0x%x.", static_cast<unsigned>(r));
        zvp_sleep_ms(kBetweenUpdatesMs);
        if (r == 0 || r == 1) return;
        if (attempt >= ZV_FW_UPDATE_MAX_ATTEMPTS) {
            ZV_LOG_W("zv_McuInitial: firmware update still failing after %u attempts (0x%08X); continuing.", attempt,
                     static_cast<unsigned>(r));
            return;
        }
    }
}

}  // namespace

void zv_SetFirmwareUpdateForTesting(zv_firmware_update_fn fn) { g_update_override.store(fn); }

NTSTATUS ZV_CMD_FUNC::zv_McuInitial(DEVICE_CONTEXT* ctx) {
    if (!ctx || !ctx->m_UsbObj) return STATUS_INVALID_PARAMETER;
    zv_cmd_trace trace("zv_McuInitial");
    ZV_USB_OBJ* usb = ctx->m_UsbObj.get();
    const NTSTATUS pst = zvp_wdf_power_reference(ctx->m_WdfDevice, true);
    const bool power_held = NT_SUCCESS(pst);
    if (!power_held)
        ZV_LOG_W("zv_McuInitial: power reference failed (0x%08X); continuing.", static_cast<unsigned>(pst));

    if (zv_AutoFirmwareUpdateWanted(ctx)) run_firmware_update(usb);

    zv_GetFwDrvVersion(nullptr, usb);
    zv_GetAlgoVersion(nullptr, usb);
    zv_GetSensorParam(nullptr, usb);

    const zv_version_info_t v = zv_GetVersionBlock();
    ZV_LOG_M("Driver version    : %s", v.driver_version);
    ZV_LOG_M("Firmware version  : %s", v.firmware_version);
    ZV_LOG_M("Encrypt version   : %s", v.mcu_version);
    ZV_LOG_M("Algorithm version : %s", v.algorithm_version);
    ZV_LOG_M("Sensor resolution : %d x %d", v.resolution_x, v.resolution_y);
    ZV_LOG_M("Sensor ID         : 0x%x", static_cast<unsigned>(v.sensor_id));
    ctx->m_VersionInfo = v;

    if (power_held) zvp_wdf_power_dereference(ctx->m_WdfDevice);
    return STATUS_SUCCESS;
}
