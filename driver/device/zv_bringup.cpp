// Hardware preparation and release of a device. Preparation opens the USB
// target, probes the firmware in plaintext (application or bootloader),
// provisions the realm, runs the handshake and initialises the MCU. Only a
// USB target that cannot be opened fails it; every later problem leaves the
// device started with sensor status 6 (failure), with the retry worker armed
// after a failed handshake in the application.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "zv_bringup.h"
#include "zv_capture.h"
#include "zv_cmd_func.h"
#include "zv_device_context.h"
#include "zv_fw_update.h"
#include "zv_handshake.h"
#include "zv_log.h"
#include "zv_mutex_object.h"
#include "zv_power_callbacks.h"
#include "zv_power_notify.h"
#include "zv_probe.h"
#include "zv_product_features.h"
#include "zv_realm.h"
#include "zv_retry.h"
#include "zv_session_ops.h"
#include "zv_usb_obj.h"
#include "zv_version_info.h"
#include "zvp_clock.h"

namespace {

constexpr uint32_t kProbeBufferSize = 128;

void log_features(uint16_t pid, const zv_product_features_t* f) {
    ZV_LOG_I("PID=0x%04X, ProductFeatures=%s", pid, f ? "found" : "not found");
    if (!f) return;
    ZV_LOG_I(
        "PID = 0x%x, auto_fw = %d, ms_wake = %d, atc_en = %d, led_en = %d, atc_lvl = %d, leave_fdt = %d, sensor = %d, "
        "mcu = %d",
        f->pid, f->auto_fw, f->ms_wake, f->atc_en, f->led_en, f->atc_lvl, f->leave_fdt, f->sensor, f->mcu);
}

void create_retry_timer(DEVICE_CONTEXT* ctx, zvp_wdf_device* device) {
    if (ctx->m_KexRetryTimer) return;
    zvp_wdf_timer_config config;
    config.callback = &EvtKexRetryTimer;
    config.automatic_serialization = true;
    NTSTATUS st = zvp_wdf_timer_create(device, config, &ctx->m_KexRetryTimer);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("WdfTimerCreate (KEX retry) failed (0x%08X); retry worker disabled for this device lifetime.",
                 static_cast<uint32_t>(st));
        ctx->m_KexRetryTimer = nullptr;
    }
}

// Copies the probe text into the version block; the firmware version is what
// follows the last underscore, when something does.
void store_probe_versions(DEVICE_CONTEXT* ctx, const char* text) {
    zv_version_info_t& v = ctx->m_VersionInfo;
    std::snprintf(v.driver_version, sizeof v.driver_version, "%s", ZV_DRIVER_VERSION);
    std::snprintf(v.mcu_version, sizeof v.mcu_version, "%s", text);
    const char* underscore = std::strrchr(text, '_');
    if (underscore && underscore[1] != '\0')
        std::snprintf(v.firmware_version, sizeof v.firmware_version, "%s", underscore + 1);
}

// Probes the firmware; true when the MCU answered as its bootloader.
bool probe_firmware(DEVICE_CONTEXT* ctx) {
    char text[kProbeBufferSize] = {};
    uint32_t len = 0;
    NTSTATUS st = ProbeMcuVersionPlaintext(ctx->m_UsbObj.get(), text, sizeof text, &len);
    if (!NT_SUCCESS(st)) {
        // The line is the system's own text; kept whole so it can be searched for.
        // clang-format off
        ZV_LOG_W("Version probe failed (0x%08X); APP firmware drops non-KEX plaintext per spec (firmware transport_sec.c:732). Attempting KEX as fallback.", static_cast<uint32_t>(st));
        // clang-format on
        return false;
    }
    store_probe_versions(ctx, text);
    if (std::strstr(text, "IAP")) {
        ZV_LOG_M("Bootloader (IAP) detected via version probe; skipping KEX. Version: '%s'", text);
        return true;
    }
    if (std::strstr(text, "APP"))
        ZV_LOG_I("APP firmware probe response received; proceeding to KEX. Version: '%s'", text);
    else
        ZV_LOG_W("Version probe response contains neither 'APP' nor 'IAP' (got '%s'); attempting KEX as fallback.",
                 text);
    return false;
}

void provision_realm(DEVICE_CONTEXT* ctx) {
    uint8_t key[ZV_REALM_KEY_LEN] = {};
    // zv_RealmProvisionOrDefault logs its own failure line.
    if (NT_SUCCESS(zv_RealmProvisionOrDefault(key))) std::memcpy(ctx->m_RealmKey, key, sizeof key);
    OPENSSL_cleanse(key, sizeof key);
}

long as_long(uint32_t v) { return static_cast<long>(static_cast<int32_t>(v)); }

// The handshake under a power reference that waits for D0. Returns success
// when the session is ACTIVE.
NTSTATUS run_handshake(DEVICE_CONTEXT* ctx, zvp_wdf_device* device) {
    const uint64_t begin = zvp_tick_ms();
    ZV_LOG_I("KEX_TIMING phase=POWER_ACQUIRE_BEGIN source=prepare elapsed_ms=0 epoch=%ld d0=%d round=%ld",
             as_long(ctx->m_PowerEpoch.load()), static_cast<int>(ctx->m_D0Ready.load()), as_long(ctx->m_Round.load()));
    const uint64_t acquire = zvp_tick_ms();
    NTSTATUS power = zvp_wdf_power_reference(device, true);
    const uint64_t now = zvp_tick_ms();
    ZV_LOG_I(
        "KEX_TIMING phase=POWER_ACQUIRE_END source=prepare elapsed_ms=%llu duration_ms=%llu status=0x%08X epoch=%ld "
        "d0=%d round=%ld",
        static_cast<unsigned long long>(now - begin), static_cast<unsigned long long>(now - acquire),
        static_cast<uint32_t>(power), as_long(ctx->m_PowerEpoch.load()), static_cast<int>(ctx->m_D0Ready.load()),
        as_long(ctx->m_Round.load()));
    if (!NT_SUCCESS(power))
        ZV_LOG_W("PrepareHardware: handshake power reference failed (0x%08X); continuing.",
                 static_cast<uint32_t>(power));

    NTSTATUS result = zv_TransportKeyExchange(ctx, nullptr, nullptr);
    if (!NT_SUCCESS(result)) {
        ZV_LOG_E("Transport KEX failed (0x%08X); session entering fail-closed TEARDOWN.",
                 static_cast<uint32_t>(result));
    } else {
        result = zv_TransportKeyConfirm(ctx);
        if (!NT_SUCCESS(result))
            ZV_LOG_E("Transport KC failed (0x%08X); session entering fail-closed TEARDOWN.",
                     static_cast<uint32_t>(result));
        else
            ZV_LOG_M("Transport session ACTIVE: traffic now encrypted.");
    }
    if (NT_SUCCESS(power)) zvp_wdf_power_dereference(device);
    return result;
}

// The retry worker's own power reference, if it holds one.
void release_retry_power_reference(DEVICE_CONTEXT* ctx) {
    if (ctx->m_RetryPowerRefHeld.exchange(0) == 1) zvp_wdf_power_dereference(ctx->m_WdfDevice);
}

// A worker stopped while it owned the device leaves the queue stopped: it is
// started again here, or requests would wait for good after the next start.
void stop_retry_worker(DEVICE_CONTEXT* ctx) {
    if (ctx->m_KexRetryTimer) zvp_wdf_timer_stop(ctx->m_KexRetryTimer, true);
    if (ctx->m_RetryRunning.exchange(0)) zv_StartDefaultQueue(ctx);
    ctx->m_D0WaitState.store(0);
    ctx->m_D0WaitSelfHeal.store(0);
    ctx->m_D0WaitElapsedMs.store(0);
    release_retry_power_reference(ctx);
}

}  // namespace

NTSTATUS zrWbioDevicePrepareHardware(zvp_wdf_device* device) {
    ZV_LOG_ENTER("zrWbioDevicePrepareHardware");
    DEVICE_CONTEXT* ctx = zv_DeviceContextOfDevice(device);
    if (!ctx) return STATUS_INVALID_DEVICE_STATE;
    zv_DeviceContextInitialize(ctx);
    ctx->m_WdfDevice = device;
    ZV_USB_OBJ* usb = ctx->m_UsbObj.get();

    NTSTATUS st = usb->Init(device);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("UsbTarget init failed.");
        return st;
    }
    ctx->m_Features = zv_FindProductFeatures(usb->m_Pid);
    log_features(usb->m_Pid, ctx->m_Features);
    if (ctx->m_Features && ctx->m_Features->atc_en) zv_RegisterATCThread(ctx);

    int32_t error = 0;
    ctx->m_hCaptureWakeEvent = zvp_event_create(true, false, nullptr, &error);
    if (!ctx->m_hCaptureWakeEvent) ZV_LOG_E("CreateEvent fail 0x%x", static_cast<uint32_t>(error));

    usb->m_Session = &ctx->m_Session;
    usb->m_SessionLock = &ctx->m_SessionLock;
    usb->m_PowerEpoch = &ctx->m_PowerEpoch;
    create_retry_timer(ctx, device);

    const bool bootloader = probe_firmware(ctx);
    ctx->m_BootloaderMode.store(bootloader ? 1 : 0);
    provision_realm(ctx);

    NTSTATUS result = STATUS_DEVICE_NOT_READY;
    if (!bootloader)
        result = run_handshake(ctx, device);
    else
        zv_FirmwareUpdateInBootloader(ctx);  // the MCU then restarts into the application
    ctx->m_SensorStatus.store(NT_SUCCESS(result) ? ZV_SENSOR_STATUS_READY : ZV_SENSOR_STATUS_FAILURE);

    if (NT_SUCCESS(result)) {
        // Each reports success whatever the MCU answered; problems are logged.
        ZV_CMD_FUNC::zv_CheckMCUWorkable(ctx, usb);
        ZV_CMD_FUNC::zv_SensorInitial(ctx, usb);
        ZV_CMD_FUNC::zv_McuInitial(ctx);
    } else if (!bootloader && ctx->m_KexRetryTimer) {
        zv_StartKexRetry(ctx);
    }
    zv_PowerNotificationInit(ctx);
    usb->DisableRemoteWake(device);
    ZV_LOG_M("Device init complete, ready for IOCTL.");
    ZV_LOG_LEAVE("zrWbioDevicePrepareHardware");
    return STATUS_SUCCESS;
}

NTSTATUS zrWbioDeviceDeviceReleaseHardware(zvp_wdf_device* device) {
    ZV_LOG_ENTER("zrWbioDeviceDeviceReleaseHardware");
    DEVICE_CONTEXT* ctx = zv_DeviceContextOfDevice(device);
    if (!ctx) return STATUS_SUCCESS;
    ctx->m_SensorStatus.store(ZV_SENSOR_STATUS_NONE);
    stop_retry_worker(ctx);
    {
        // Command lock before the session lock, as every holder of both.
        zv_command_lock_guard command;
        std::lock_guard<zv_session_lock_t> session(ctx->m_SessionLock);
        zv_SessionTeardown(&ctx->m_Session);
        if (ctx->m_UsbObj) {
            ctx->m_UsbObj->m_Session = nullptr;
            ctx->m_UsbObj->m_SessionLock = nullptr;
        }
    }
    ctx->m_BootloaderMode.store(0);
    zv_PowerNotificationDeInit(ctx);
    zv_CaptureRelease(ctx);  // the capture thread ends before its event and the USB object go
    if (ctx->m_hCaptureWakeEvent) {
        // A capture thread waiting on it wakes and ends.
        zvp_event_set(ctx->m_hCaptureWakeEvent);
        zvp_event_close(ctx->m_hCaptureWakeEvent);
        ctx->m_hCaptureWakeEvent = nullptr;
    }
    ctx->m_SurpriseRemoved.store(1);
    ctx->m_ResumeTimeoutOverrideMs.store(0);
    ctx->m_FramingDesync.store(0);
    ctx->m_DeepSleepRecovery.store(0);
    ctx->m_DrainFailures.store(0);
    ctx->m_DesyncStreak.store(0);
    DeInit(ctx);
    ZV_LOG_LEAVE("zrWbioDeviceDeviceReleaseHardware");
    return STATUS_SUCCESS;
}

void DeInit(DEVICE_CONTEXT* ctx) {
    ZV_LOG_ENTER("DeInit");
    ZV_LOG_I("Device DeInit: releasing resources.");
    if (ctx->m_Features && ctx->m_Features->atc_en) UnregisterATCThread(ctx);
    stop_retry_worker(ctx);
    if (ctx->m_UsbObj) {
        ctx->m_UsbObj->DeInit();
        ctx->m_UsbObj.reset();
    }
    zv_ReleasePowerResume(ctx);
    ZV_LOG_LEAVE("DeInit");
}

NTSTATUS zrWbioDeviceSelfManagedIoInit(zvp_wdf_device* /*device*/) {
    ZV_LOG_ENTER("zrWbioDeviceSelfManagedIoInit");
    ZV_LOG_LEAVE("zrWbioDeviceSelfManagedIoInit");
    return STATUS_SUCCESS;
}

void zrWbioDeviceSelfManagedIoCleanup(zvp_wdf_device* /*device*/) {
    ZV_LOG_ENTER("zrWbioDeviceSelfManagedIoCleanup");
    ZV_LOG_LEAVE("zrWbioDeviceSelfManagedIoCleanup");
}
