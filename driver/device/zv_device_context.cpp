/*
 * Builds, finds and resets the per-device context. Construction is default, and destruction wipes
 * the realm key. Two lookups get the context from a USB object's framework device or from the
 * device itself. The initializer returns every field to its starting value at each hardware
 * preparation, replaces the USB object, and registers for power resume last.
 */
#include "zv_device_context.h"

#include <openssl/crypto.h>

#include "zv_power_notify.h"
#include "zv_usb_obj.h"

DEVICE_CONTEXT::DEVICE_CONTEXT() = default;
// OPENSSL_cleanse is used rather than memset so the wipe of the key is not optimised away.
DEVICE_CONTEXT::~DEVICE_CONTEXT() { OPENSSL_cleanse(m_RealmKey, sizeof m_RealmKey); }

DEVICE_CONTEXT* zv_DeviceContextOf(const ZV_USB_OBJ* usb) {
    // Null when the USB object is absent or not yet attached to a framework device.
    if (!usb || !usb->m_WdfDevice) return nullptr;
    return static_cast<DEVICE_CONTEXT*>(zvp_wdf_device_context(usb->m_WdfDevice));
}

DEVICE_CONTEXT* zv_DeviceContextOfDevice(zvp_wdf_device* device) {
    return static_cast<DEVICE_CONTEXT*>(zvp_wdf_device_context(device));
}

namespace {

// Zeros the recovery block fields listed here, one atomic store each.
void clear_recovery_block(DEVICE_CONTEXT* c) {
    zv_atomic32* const fields[] = {
        &c->m_ResumeTimeoutOverrideMs,
        &c->m_FramingDesync,
        &c->m_DeepSleepRecovery,
        &c->m_DrainFailures,
        &c->m_DesyncStreak,
        &c->m_RetryPowerRefHeld,
        &c->m_D0WaitState,
        &c->m_D0WaitSelfHeal,
        &c->m_D0WaitElapsedMs,
        &c->m_D0Ready,
        &c->m_PowerEpoch,
        &c->m_XactPhase,
        &c->m_XactUncertainReason,
        &c->m_XactId,
        &c->m_XactUncertainMarks,
        &c->m_RecoveryRequested,
        &c->m_Round,
        &c->m_WatchdogLatch,
    };
    for (zv_atomic32* f : fields) f->store(0);
}

}  // namespace

// The handles it clears were released by the previous release (DeInit); the
// retry timer is a framework object parented to the device and lives as long
// as the device, so an existing one is kept for the next preparation.
NTSTATUS zv_DeviceContextInitialize(DEVICE_CONTEXT* c) {
    c->m_hCaptureWakeEvent = nullptr;
    c->m_hCaptureThread = nullptr;
    c->m_hAntiTouchEvent = nullptr;
    c->m_hAntiTouchControlThread = nullptr;
    c->m_hSuspendEvent = nullptr;
    c->m_hSuspendThread = nullptr;
    c->m_hResumeEvent = nullptr;
    c->m_hResumeThread = nullptr;
    c->m_hPowerThreadsStop = nullptr;
    c->m_hPowerNotify = nullptr;
    c->m_SensorStatus.store(ZV_SENSOR_STATUS_NONE);
    c->m_PendingRequest = nullptr;
    c->m_pCaptureData = nullptr;
    c->m_CapturePurpose = 0;
    c->m_LastCapturePurpose = 0;
    c->m_LastPowerAction = 0;
    c->m_SystemAwake.store(0);
    c->m_AtcCommand.store(0);
    c->m_HostTemplateCount = 0;
    for (auto* flag :
         {&c->m_CaptureActive, &c->m_AtcRunning, &c->m_MatchSucceeded, &c->m_AttemptsExhausted,
          &c->m_PowerThreadsRunning, &c->m_RsMode, &c->m_BootloaderMode, &c->m_SleepPending, &c->m_SurpriseRemoved})
        flag->store(0);
    clear_recovery_block(c);
    c->m_Features = nullptr;
    c->m_VersionInfo = zv_version_info_t{};
    c->m_InlineErrorMode.store(ZV_INLINE_NOT_NEGOTIATED);
    c->m_InlineNegotiatedGen.store(ZV_GENERATION_NONE);
    c->m_InlineActiveGen.store(ZV_GENERATION_NONE);
    c->m_RetryStartTick = 0;
    c->m_RetryNextDelayMs = 0;
    c->m_RetryCachedGeneration = 0;
    c->m_RetryRunning.store(0);
    c->m_LadderLevel.store(0);
    OPENSSL_cleanse(c->m_RealmKey, sizeof c->m_RealmKey);
    {
        // The session is wiped under its lock so a thread holding the lock never sees it half
        // cleared.
        std::lock_guard<zv_session_lock_t> g(c->m_SessionLock);
        OPENSSL_cleanse(&c->m_Session, sizeof c->m_Session);
        c->m_Session = zv_transport_session_t{};
    }
    // The old USB object is deinitialised before make_unique replaces and destroys it.
    if (c->m_UsbObj) c->m_UsbObj->DeInit();
    c->m_UsbObj = std::make_unique<ZV_USB_OBJ>();
    // Runs only after every field has been reset.
    return zv_RegisterPowerResume(c);
}
