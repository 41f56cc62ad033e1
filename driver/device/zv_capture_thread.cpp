// CaptureThreadProc: waits for a finger on behalf of the pending capture
// request. It polls the MCU's finger status every 50 ms while the capture
// mode says so, and otherwise suspends on the wake event (finger wake of the
// USB link, display on, cancel, uncertain transport) with the power reference
// released, so the device may idle. A finger yields the MCU's image state,
// which OnCaptureDone turns into the request's result.
//
// Every wait goes through the platform clock. The thread leaves promptly once
// the request is cancelled (m_CaptureActive cleared, wake event set).
#include <optional>

#include "zv_capture.h"
#include "zv_cmd_func.h"
#include "zv_device_context.h"
#include "zv_log.h"
#include "zv_power_notify.h"
#include "zv_settings.h"
#include "zv_xact_gate.h"
#include "zvp_clock.h"
#include "zvp_usb.h"

namespace {

// The stop-idle power reference the thread holds while it polls.
class capture_power {
public:
    explicit capture_power(zvp_wdf_device* device) : device_(device) {}
    ~capture_power() { release(); }
    capture_power(const capture_power&) = delete;
    capture_power& operator=(const capture_power&) = delete;

    NTSTATUS acquire() {
        if (held_) return STATUS_SUCCESS;
        if (!device_) return STATUS_INVALID_DEVICE_STATE;
        const NTSTATUS st = zvp_wdf_power_reference(device_, true);
        held_ = NT_SUCCESS(st);
        return st;
    }
    void release() {
        if (held_) zvp_wdf_power_dereference(device_);
        held_ = false;
    }

private:
    zvp_wdf_device* device_;
    bool held_ = false;
};

// How the thread ends: through exit A the thread completes the request with
// `status`; through exit B OnCaptureDone already did.
struct capture_exit {
    bool complete;
    NTSTATUS status;
};
capture_exit exit_a(NTSTATUS status) { return {true, status}; }

struct capture_run {
    DEVICE_CONTEXT* ctx;
    capture_power power;
    uint64_t window_start = 0;
    bool rs_skipped = false;  // the last poll skipped the finger query in RS mode
};

uint32_t capture_mode() {
    uint32_t mode = 0;
    ReadRegKeyValue(ZV_SETTINGS_KEY, "captureMode", &mode);
    return mode;
}

bool after_deep_sleep(const DEVICE_CONTEXT* ctx) {
    const int32_t action = ctx->m_LastPowerAction.load();
    return action == ZVP_POWER_ACTION_HIBERNATE || action == ZVP_POWER_ACTION_SHUTDOWN;
}

// Still wanted: the request is pending and no cancel has switched the capture off.
bool capture_wanted(DEVICE_CONTEXT* ctx) {
    std::lock_guard<std::recursive_mutex> g(ctx->m_CaptureLock);
    return ctx->m_PendingRequest != nullptr && ctx->m_CaptureActive.load() != 0;
}

bool led_breathing_applies(const DEVICE_CONTEXT* ctx) {
    return ctx->m_Features && ctx->m_Features->led_en && ctx->m_SystemAwake.load() == 0;
}

// Step 2: the host has concluded the match; give its cancel up to 1.5 s
// without touching the MCU.
std::optional<capture_exit> match_hold(capture_run& r, uint64_t thread_start) {
    DEVICE_CONTEXT* ctx = r.ctx;
    if (ctx->m_MatchSucceeded.load() != 1 || !capture_wanted(ctx)) return std::nullopt;
    while (zvp_tick_ms() - thread_start < ZV_CAPTURE_MATCH_HOLD_MS) {
        if (!capture_wanted(ctx)) {
            ctx->m_MatchSucceeded.store(0);
            ZV_LOG_I("Capture request was canceled. Exiting capture thread. (Request=0x%p)", nullptr);
            return exit_a(STATUS_SUCCESS);
        }
        zvp_sleep_ms(ZV_CAPTURE_MATCH_HOLD_STEP_MS);
    }
    // The hold served the concluded match. Modes 0 and 1 consume the flag
    // when they suspend next; a mode that never suspends consumes it here,
    // or every later capture (each enroll touch, each identify) would be
    // held again and lose a touch that comes during its hold.
    const uint32_t mode = capture_mode();
    if (mode != 0 && mode != 1) ctx->m_MatchSucceeded.store(0);
    return std::nullopt;
}

// Steps 3 to 7.
std::optional<capture_exit> start(capture_run& r) {
    DEVICE_CONTEXT* ctx = r.ctx;
    NTSTATUS st = zv_CheckTransportTransactionGate(ctx, "CaptureThread");
    if (!NT_SUCCESS(st)) return exit_a(st);
    ZV_LOG_I("Current Purpose : %d", ctx->m_CapturePurpose);
    // An identify after an enroll starts from a cleared finger status.
    if (ctx->m_LastCapturePurpose == ZV_PURPOSE_ENROLL && ctx->m_CapturePurpose == ZV_PURPOSE_IDENTIFY &&
        ctx->m_LastPowerAction.load() == ZVP_POWER_ACTION_NONE) {
        ctx->m_LastCapturePurpose = ZV_PURPOSE_IDENTIFY;
        st = ZV_CMD_FUNC::zv_ClearFingerStatus(nullptr, ctx->m_UsbObj.get());
        if (!NT_SUCCESS(st)) return exit_a(st);
    }
    if (ctx->m_Features && ctx->m_Features->leave_fdt == 0 && !after_deep_sleep(ctx)) {
        st = ZV_CMD_FUNC::zv_ClearFingerStatus(nullptr, ctx->m_UsbObj.get());
        if (!NT_SUCCESS(st)) return exit_a(st);
    }
    r.window_start = zvp_tick_ms();
    if (capture_mode() == 2) ZV_CMD_FUNC::zv_SetFdtMode(nullptr, ctx->m_UsbObj.get(), 1);
    return std::nullopt;
}

// Step 9: poll now, or suspend.
bool should_poll(const capture_run& r) {
    const DEVICE_CONTEXT* ctx = r.ctx;
    const uint64_t elapsed = zvp_tick_ms() - r.window_start;
    const uint32_t mode = capture_mode();
    if (mode != 0 && mode != 1) return true;
    if (ctx->m_MatchSucceeded.load() == 1) return false;
    if (mode == 1) return elapsed <= ZV_CAPTURE_POLL_WINDOW_MS;
    if (ctx->m_SystemAwake.load() == 1) return true;
    return elapsed <= ZV_CAPTURE_POLL_WINDOW_MS && (after_deep_sleep(ctx) || r.rs_skipped);
}

// Step 10: suspend until woken; nullopt goes on to a poll in a new window.
std::optional<capture_exit> suspend(capture_run& r) {
    DEVICE_CONTEXT* ctx = r.ctx;
    ZV_LOG_I("Finger poll timeout after %lu ms, entering suspend.",
             static_cast<unsigned long>(zvp_tick_ms() - r.window_start));
    // Reset before the exchanges below, so a wake that comes during them is
    // kept for the wait.
    if (ctx->m_hCaptureWakeEvent) zvp_event_reset(ctx->m_hCaptureWakeEvent);
    ctx->m_MatchSucceeded.store(0);
    NTSTATUS st = ZV_CMD_FUNC::zv_ClearFingerStatus(nullptr, ctx->m_UsbObj.get());
    if (!NT_SUCCESS(st)) return exit_a(st);
    if (led_breathing_applies(ctx)) ZV_CMD_FUNC::zv_SetLedBreathing(nullptr, ctx->m_UsbObj.get(), 1);
    r.power.release();

    ZV_LOG_I("Waiting for a wake event to start capturing...");
    // A cancel or an uncertain mark signals after changing its state: one
    // that came before the reset is seen here instead of being waited for.
    if (ctx->m_hCaptureWakeEvent && capture_wanted(ctx) && ctx->m_XactUncertainReason.load() == 0)
        zvp_event_wait(ctx->m_hCaptureWakeEvent, ZVP_INFINITE);
    ZV_LOG_I("Wake event received.");

    if (!capture_wanted(ctx)) {
        ctx->m_MatchSucceeded.store(0);
        ZV_LOG_I("Capture request ended while suspended. Exiting capture thread.");
        return exit_a(STATUS_SUCCESS);
    }
    st = r.power.acquire();
    if (!NT_SUCCESS(st))
        ZV_LOG_W("CaptureThreadProc: flow power reference reacquire failed (0x%08X); continuing.",
                 static_cast<unsigned>(st));
    st = zv_CheckTransportTransactionGate(ctx, "CaptureThread");
    if (!NT_SUCCESS(st)) return exit_a(st);
    if (led_breathing_applies(ctx)) ZV_CMD_FUNC::zv_SetLedBreathing(nullptr, ctx->m_UsbObj.get(), 0);
    if (ctx->m_RsMode.load() == 0) zv_RequestAntiTouch(ctx, 1);
    r.window_start = zvp_tick_ms();
    return std::nullopt;
}

// Step 11d: a finger is down; the MCU's image state completes the request.
capture_exit take_image(capture_run& r, const void* request) {
    DEVICE_CONTEXT* ctx = r.ctx;
    ZV_LOG_M("Got finger touched. (Request=0x%p)", request);
    ctx->m_LastPowerAction.store(ZVP_POWER_ACTION_NONE);
    const NTSTATUS st = zv_CheckTransportTransactionGate(ctx, "CaptureGetImage");
    if (!NT_SUCCESS(st)) return exit_a(st);
    uint8_t state[ZV_IMAGE_STATE_LEN] = {};
    const uint64_t t0 = zvp_tick_ms();
    ZV_CMD_FUNC::zv_GetImageStateFromDev(nullptr, ctx->m_UsbObj.get(), state, sizeof state);
    ZV_LOG_I("Algo Enroll/Verify Result = (0x%02x, 0x%02x). (Request=0x%p)", state[0], state[1], request);
    ZV_LOG_I("Algo Enroll/Verify time   = %d ms.", static_cast<int>(zvp_tick_ms() - t0));
    OnCaptureDone(ctx, state, sizeof state);
    return {false, STATUS_SUCCESS};
}

// Step 11: one poll; nullopt sleeps and goes round the loop again.
std::optional<capture_exit> poll(capture_run& r) {
    DEVICE_CONTEXT* ctx = r.ctx;
    const void* request;
    {
        std::lock_guard<std::recursive_mutex> g(ctx->m_CaptureLock);
        request = ctx->m_CaptureActive.load() ? ctx->m_PendingRequest : nullptr;
    }
    if (!request) {
        ctx->m_MatchSucceeded.store(0);
        ZV_LOG_I("Capture request was canceled. Exiting capture thread. (Request=0x%p)", nullptr);
        return exit_a(STATUS_SUCCESS);
    }
    int32_t finger = -1;
    // An enroll right after an identify waits for a touch of its own like any
    // capture. Counting the identify's touch as the first enroll touch would
    // enroll a finger nobody presented for enrollment: in a process that
    // serves many operations that touch may be minutes old or another
    // finger (an enrolled one makes the new enrollment a duplicate), and
    // the MCU may have dropped its image with the finger status cleared at
    // the start of this capture.
    if (ctx->m_RsMode.load()) {
        r.rs_skipped = true;
    } else {
        r.rs_skipped = false;
        const NTSTATUS st = ZV_CMD_FUNC::zv_QueryFingerStatus(nullptr, ctx->m_UsbObj.get(), &finger);
        if (!NT_SUCCESS(st)) {
            ZV_LOG_E_IN("CaptureThreadProc", "QueryFingerStatus failed: 0x%08X.", static_cast<unsigned>(st));
            return exit_a(st);
        }
    }
    if (finger == 1) return take_image(r, request);
    zvp_sleep_ms(ZV_CAPTURE_POLL_INTERVAL_MS);
    return std::nullopt;
}

// Steps 8 to 11, until an exit.
capture_exit capture_loop(capture_run& r) {
    for (;;) {
        if (r.ctx->m_CaptureActive.load() == 0) return exit_a(STATUS_SUCCESS);
        const NTSTATUS st = zv_CheckTransportTransactionGate(r.ctx, "CaptureThread");
        if (!NT_SUCCESS(st)) return exit_a(st);
        if (!should_poll(r)) {
            if (auto end = suspend(r)) return *end;
        }
        if (auto end = poll(r)) return *end;
    }
}

}  // namespace

NTSTATUS CaptureThreadProc(DEVICE_CONTEXT* ctx) {
    ZV_LOG_ENTER("CaptureThreadProc");
    const uint64_t thread_start = zvp_tick_ms();
    capture_run r{ctx, capture_power(ctx->m_WdfDevice)};
    const NTSTATUS power = r.power.acquire();
    if (!NT_SUCCESS(power))
        ZV_LOG_W("CaptureThreadProc: flow power reference failed (0x%08X); continuing.", static_cast<unsigned>(power));

    std::optional<capture_exit> end = match_hold(r, thread_start);
    if (!end) end = start(r);
    if (!end) end = capture_loop(r);

    NTSTATUS status = end->status;
    if (end->complete) {
        void* pending;
        {
            std::lock_guard<std::recursive_mutex> g(ctx->m_CaptureLock);
            pending = ctx->m_PendingRequest;
        }
        ZV_LOG_I("Capture thread exiting. (Request=0x%p)", pending);
        if (ctx->m_XactUncertainReason.load() != 0) status = STATUS_DEVICE_NOT_READY;
        OnCompletePending(ctx, status, 0);
    }
    ctx->m_CaptureActive.store(0);
    r.power.release();
    ZV_LOG_LEAVE("CaptureThreadProc");
    return status;
}
