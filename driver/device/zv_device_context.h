// DEVICE_CONTEXT: the driver's per-device state, shared by every driver
// module. The recovery and gate values are 32-bit atomics because D0
// callbacks, the retry worker and request threads touch them concurrently.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "zv_product_features.h"
#include "zv_session.h"
#include "zv_version_info.h"
#include "zvp_sync.h"
#include "zvp_wdf.h"

class ZV_USB_OBJ;
struct zvp_power_registration;

// Biometric sensor status reported to the framework.
enum : int32_t { ZV_SENSOR_STATUS_NONE = 0, ZV_SENSOR_STATUS_READY = 3, ZV_SENSOR_STATUS_FAILURE = 6 };

// Inline error detail negotiation.
enum : uint32_t { ZV_INLINE_NOT_NEGOTIATED = 0, ZV_INLINE_ENABLED = 1, ZV_INLINE_UNSUPPORTED = 2 };
constexpr uint32_t ZV_GENERATION_NONE = 0xFFFFFFFFu;

using zv_atomic32 = std::atomic<uint32_t>;

struct DEVICE_CONTEXT {
    zvp_event* m_hCaptureWakeEvent = nullptr;
    zvp_thread* m_hCaptureThread = nullptr;
    zvp_event* m_hAntiTouchEvent = nullptr;  // made, published and closed under m_AtcEventLock
    std::mutex m_AtcEventLock;
    zvp_thread* m_hAntiTouchControlThread = nullptr;
    zvp_event* m_hSuspendEvent = nullptr;
    zvp_thread* m_hSuspendThread = nullptr;
    zvp_event* m_hResumeEvent = nullptr;
    zvp_thread* m_hResumeThread = nullptr;
    zvp_event* m_hPowerThreadsStop = nullptr;          // this device's own stop signal for the two threads above
    zvp_power_registration* m_hPowerNotify = nullptr;  // this device's display registration
    std::atomic<int32_t> m_SensorStatus{ZV_SENSOR_STATUS_NONE};
    zvp_wdf_io_request* m_PendingRequest = nullptr;
    std::recursive_mutex m_CaptureLock;
    zv_session_lock_t m_SessionLock;
    void* m_pCaptureData = nullptr;
    uint8_t m_CapturePurpose = 0;
    uint8_t m_LastCapturePurpose = 0;
    std::atomic<int32_t> m_LastPowerAction{0};  // written at D0 exit, read by the capture thread
    std::atomic<uint32_t> m_SystemAwake{0};
    std::atomic<int32_t> m_AtcCommand{0};
    std::atomic<uint8_t> m_HostTemplateCount{0};  // the last count an activation sent
    std::atomic<uint8_t> m_CaptureActive{0};
    std::atomic<uint8_t> m_AtcRunning{0};
    std::atomic<uint8_t> m_MatchSucceeded{0};
    std::atomic<uint8_t> m_AttemptsExhausted{0};
    std::atomic<uint8_t> m_PowerThreadsRunning{0};
    std::atomic<uint8_t> m_RsMode{0};
    std::atomic<uint8_t> m_BootloaderMode{0};
    std::atomic<uint8_t> m_SleepPending{0};
    std::atomic<uint8_t> m_SurpriseRemoved{0};

    // Recovery block.
    zv_atomic32 m_ResumeTimeoutOverrideMs{0};
    zv_atomic32 m_FramingDesync{0};
    zv_atomic32 m_DeepSleepRecovery{0};
    zv_atomic32 m_DrainFailures{0};
    zv_atomic32 m_DesyncStreak{0};
    zv_atomic32 m_RetryPowerRefHeld{0};
    zv_atomic32 m_D0WaitState{0};
    zv_atomic32 m_D0WaitSelfHeal{0};
    zv_atomic32 m_D0WaitElapsedMs{0};
    zv_atomic32 m_D0Ready{0};
    zv_atomic32 m_PowerEpoch{0};
    zv_atomic32 m_XactPhase{0};
    zv_atomic32 m_XactUncertainReason{0};
    zv_atomic32 m_XactId{0};
    zv_atomic32 m_XactUncertainMarks{0};
    zv_atomic32 m_RecoveryRequested{0};
    zv_atomic32 m_Round{0};
    zv_atomic32 m_WatchdogLatch{0};
    zv_atomic32 m_SessionRetiredBySleep{0};  // D0 exit retired the session for a sleep
    // Serialises a gate mark (count and reason) with a gate clear (check and
    // reset); readers of the gate values need not take it.
    std::mutex m_XactGateLock;

    zvp_wdf_device* m_WdfDevice = nullptr;
    std::unique_ptr<ZV_USB_OBJ> m_UsbObj;
    const zv_product_features_t* m_Features = nullptr;
    zv_version_info_t m_VersionInfo{};
    zv_transport_session_t m_Session;
    zv_atomic32 m_InlineErrorMode{ZV_INLINE_NOT_NEGOTIATED};
    zv_atomic32 m_InlineNegotiatedGen{ZV_GENERATION_NONE};
    zv_atomic32 m_InlineActiveGen{ZV_GENERATION_NONE};
    zvp_wdf_timer* m_KexRetryTimer = nullptr;
    uint64_t m_RetryStartTick = 0;
    uint32_t m_RetryNextDelayMs = 0;
    uint32_t m_RetryCachedGeneration = 0;
    zv_atomic32 m_RetryRunning{0};
    std::atomic<int32_t> m_LadderLevel{0};
    uint8_t m_RealmKey[32] = {};

    DEVICE_CONTEXT();
    ~DEVICE_CONTEXT();
    DEVICE_CONTEXT(const DEVICE_CONTEXT&) = delete;
    DEVICE_CONTEXT& operator=(const DEVICE_CONTEXT&) = delete;
};

// The device context a USB object serves (set by bring-up), or nullptr.
DEVICE_CONTEXT* zv_DeviceContextOf(const ZV_USB_OBJ* usb);
// The context the framework keeps with the device, or nullptr.
DEVICE_CONTEXT* zv_DeviceContextOfDevice(zvp_wdf_device* device);

// Sets every field to its initial value at the start of a hardware
// preparation: handles none, statuses and flags 0, recovery block 0, inline
// error state not negotiated with both generations all ones, realm key and
// session zero-filled, a new ZV_USB_OBJ; then registers the suspend/resume
// events. The retry timer handle is kept (it lives as long as the device).
// Returns the suspend/resume registration's status.
NTSTATUS zv_DeviceContextInitialize(DEVICE_CONTEXT* ctx);
