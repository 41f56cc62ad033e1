// IOCTL_BIOMETRIC_CAPTURE_DATA: the one pending capture request, its cancel
// routine, the result a finger gives, and its completion.
//
// Exactly one party completes the pending request: OnCompletePending only
// after it removed the cancel routine, the cancel routine otherwise. Every
// write into the request's buffer happens under the capture lock and only
// while the request is pending and not cancelled; the cancel routine clears
// m_pCaptureData under the same lock before it completes, so a late result
// finds nothing to write into.
#include <cstring>
#include <functional>

#include "zv_capture.h"
#include "zv_device_context.h"
#include "zv_ioctl.h"
#include "zv_ioctl_handlers.h"
#include "zv_log.h"
#include "zv_power_notify.h"
#include "zvp_clock.h"
#include "zvp_wdf.h"

namespace {

using capture_lock = std::unique_lock<std::recursive_mutex>;

// How often OnCaptureData looks whether the previous capture thread ended.
constexpr uint32_t kThreadExitPollMs = 10;
constexpr uint16_t kFormatOwner = 0x001B;
constexpr uint16_t kFormatType = 0x0401;

bool purpose_supported(uint8_t p) {
    return p == ZV_PURPOSE_VERIFY || p == ZV_PURPOSE_IDENTIFY || p == ZV_PURPOSE_ENROLL ||
           p == ZV_PURPOSE_ENROLL_FOR_VERIFICATION || p == ZV_PURPOSE_ENROLL_FOR_IDENTIFICATION ||
           p == ZV_PURPOSE_AUDIT;
}

// Exactly one data type bit, and not 0x10.
bool data_flags_supported(uint8_t f) { return f != 0 && f != 0x10 && (f & (f - 1)) == 0; }

uint16_t get16(const uint8_t* in, size_t at) { return static_cast<uint16_t>(in[at] | in[at + 1] << 8); }
void put32(uint8_t* out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

enum class acceptance { accepted, busy, refused };

// Makes `request` the pending capture once no other is pending and the
// previous capture thread has ended (its handle is closed then). The lock is
// never held across the wait.
acceptance accept(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx, NTSTATUS* refused) {
    capture_lock lk(ctx->m_CaptureLock);
    for (;;) {
        if (ctx->m_PendingRequest) return acceptance::busy;
        zvp_thread* previous = ctx->m_hCaptureThread;
        if (!previous) break;
        if (zvp_thread_join(previous, 0) == ZVP_WAIT_OBJECT_0) {
            ctx->m_hCaptureThread = nullptr;
            zvp_thread_close(previous);
            continue;
        }
        lk.unlock();
        zvp_sleep_ms(kThreadExitPollMs);
        lk.lock();
    }
    *refused = zvp_wdf_request_mark_cancelable(request, CaptureDateEvtRequestCancel);
    if (!NT_SUCCESS(*refused)) return acceptance::refused;  // STATUS_CANCELLED: cancelled before it was marked
    ctx->m_PendingRequest = request;
    return acceptance::accepted;
}

// Steps under the capture lock, once the buffers are known: size
// negotiation, the failure header, validation, and the start of the thread.
void start_capture(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx, const uint8_t* in, uint8_t* out,
                   size_t out_length) {
    capture_lock lk(ctx->m_CaptureLock);
    // A cancel that came since the request was accepted completes it: leave
    // its buffer alone and start nothing.
    if (ctx->m_PendingRequest != request || zvp_wdf_request_is_canceled(request)) return;
    if (out_length < ZV_CAPTURE_DATA_REQUIRED) {
        ZV_LOG_V("Insufficient cache.");
        put32(out, 0, static_cast<uint32_t>(ZV_CAPTURE_DATA_REQUIRED));
        OnCompletePending(ctx, STATUS_SUCCESS, 4);
        return;
    }
    std::memset(out, 0, out_length);
    put32(out, 0, 24);
    put32(out, 8, ZV_WINBIO_SENSOR_FAILURE);
    const uint8_t purpose = in[4];
    const uint16_t owner = get16(in, 6);
    const uint16_t type = get16(in, 8);
    const uint8_t flags = in[28];
    ZV_LOG_V("purpose 0x%lx, format type 0x%lx, format owner 0x%lx, data type 0x%lx.",
             static_cast<unsigned long>(purpose), static_cast<unsigned long>(type), static_cast<unsigned long>(owner),
             static_cast<unsigned long>(flags));
    uint32_t refusal = 0;
    if (!purpose_supported(purpose)) {
        refusal = ZV_WINBIO_E_UNSUPPORTED_PURPOSE;
        ZV_LOG_E("Does not support purpose: %d.", purpose);
    } else if (owner != kFormatOwner || type != kFormatType) {
        refusal = ZV_WINBIO_E_UNSUPPORTED_DATA_FORMAT;
        ZV_LOG_E("Does not support this format.");
    } else if (!data_flags_supported(flags)) {
        refusal = ZV_WINBIO_E_UNSUPPORTED_DATA_TYPE;
        ZV_LOG_E("Does not support this data type.");
    }
    if (refusal) {
        put32(out, 4, refusal);
        put32(out, 8, ZV_WINBIO_SENSOR_READY);
        OnCompletePending(ctx, STATUS_SUCCESS, 24);
        return;
    }
    ctx->m_pCaptureData = out;
    ctx->m_CapturePurpose = purpose;
    ZV_LOG_I("Capture Data Purpose: %s.(%d)", zv_PurposeName(purpose), purpose);
    ctx->m_CaptureActive.store(1);
    ctx->m_hCaptureThread = zvp_thread_start([ctx] { CaptureThreadProc(ctx); });
    if (!ctx->m_hCaptureThread) {
        ZV_LOG_E("CreateThread for capture failed: 0x%x", 8u);  // not enough memory
        ctx->m_CaptureActive.store(0);
        OnCompletePending(ctx, STATUS_UNSUCCESSFUL, 0);
    }
}

// The request's buffers, taken under the capture lock while the request is
// still the pending one: a cancel that came since the acceptance has
// completed it (or will), and then it is neither touched nor completed here.
// A failure completes this request only: between the acceptance and this
// point the slot may already belong to the next caller's capture.
enum class buffers { taken, gone, failed };
buffers take_buffers(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx, void** in, void** out, size_t* out_length) {
    capture_lock lk(ctx->m_CaptureLock);
    if (ctx->m_PendingRequest != request || zvp_wdf_request_is_canceled(request)) return buffers::gone;
    size_t in_length = 0;
    NTSTATUS st = zvp_wdf_request_input_buffer(request, ZV_CAPTURE_PARAMETERS_SIZE, in, &in_length);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("OnCaptureData WdfRequestRetrieveInputBuffer failed(%x).", static_cast<unsigned>(st));
        OnCompletePending(ctx, st, 0);  // `request` is the pending one, under this lock
        return buffers::failed;
    }
    st = zvp_wdf_request_output_buffer(request, 4, out, out_length);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("OnCaptureData WdfRequestRetrieveOutputBuffer failed(%x).", static_cast<unsigned>(st));
        OnCompletePending(ctx, st, 0);
        return buffers::failed;
    }
    return buffers::taken;
}

std::function<void(zvp_wdf_io_request*)> g_after_accept_for_testing;

}  // namespace

void zv_CaptureAfterAcceptForTesting(std::function<void(zvp_wdf_io_request*)> hook) {
    g_after_accept_for_testing = std::move(hook);
}

void OnCaptureData(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx) {
    {
        capture_lock lk(ctx->m_CaptureLock);
        ZV_LOG_I("m_PendingRequest = 0x%p, Request = 0x%p", static_cast<void*>(ctx->m_PendingRequest),
                 static_cast<void*>(request));
    }
    NTSTATUS st = STATUS_SUCCESS;
    switch (accept(request, ctx, &st)) {
        case acceptance::busy:
            ZV_LOG_W("Already have a pending capture request, directly completed.");
            zvp_wdf_request_complete(request, static_cast<NTSTATUS>(ZV_WINBIO_E_DEVICE_BUSY), 0);
            return;
        case acceptance::refused:
            zvp_wdf_request_complete(request, st, 0);
            return;
        case acceptance::accepted:
            break;
    }
    if (auto hook = g_after_accept_for_testing) hook(request);  // a copy: the hook may replace itself
    void* in = nullptr;
    void* out = nullptr;
    size_t out_length = 0;
    if (take_buffers(request, ctx, &in, &out, &out_length) != buffers::taken) return;
    ZV_LOG_V("RequiredBufferSize=0x%lx, outputBufferSize=0x%lx.", static_cast<unsigned long>(ZV_CAPTURE_DATA_REQUIRED),
             static_cast<unsigned long>(out_length));
    start_capture(request, ctx, static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), out_length);
}

// The request stays the pending one until this routine is done waiting, so
// no new capture (and no second thread) starts beside a thread that may
// still be running. A thread that outlives the wait goes back into
// m_hCaptureThread: the next capture and hardware release wait for it.
void CaptureDateEvtRequestCancel(zvp_wdf_io_request* request) {
    DEVICE_CONTEXT* ctx = zv_DeviceContextOfDevice(zvp_wdf_queue_device(zvp_wdf_request_queue(request)));
    if (!ctx) {
        zvp_wdf_request_complete(request, STATUS_CANCELLED, 0);
        return;
    }
    bool pending = false;
    zvp_thread* thread = nullptr;
    {
        capture_lock lk(ctx->m_CaptureLock);
        zv_RequestAntiTouch(ctx, 0);
        ZV_LOG_I("<<<<< CaptureDateEvtRequestCancel 0x%p >>>>>", static_cast<void*>(request));
        if (request == ctx->m_PendingRequest) {
            pending = true;
            thread = ctx->m_hCaptureThread;
            ctx->m_hCaptureThread = nullptr;
            ctx->m_CaptureActive.store(0);
            ctx->m_pCaptureData = nullptr;  // from now on nothing writes into this request
        }
    }
    if (ctx->m_hCaptureWakeEvent) zvp_event_set(ctx->m_hCaptureWakeEvent);
    if (thread) {
        const zvp_wait_result rc = zvp_thread_join(thread, ZV_CAPTURE_CANCEL_WAIT_MS);
        if (rc == ZVP_WAIT_OBJECT_0) {
            zvp_thread_close(thread);
            thread = nullptr;
        } else {
            ZV_LOG_E(
                "Cancel: capture thread did not exit within 2s (rc=0x%x); buffer is already poisoned, completing "
                "request anyway.",
                static_cast<unsigned>(rc));
        }
    }
    if (pending) {
        capture_lock lk(ctx->m_CaptureLock);
        if (thread) ctx->m_hCaptureThread = thread;
        if (ctx->m_PendingRequest == request) ctx->m_PendingRequest = nullptr;
    }
    zvp_wdf_request_complete(request, STATUS_CANCELLED, 0);
}

void OnCaptureDone(DEVICE_CONTEXT* ctx, const uint8_t* state, uint32_t length) {
    uint32_t payload = 0;
    {
        capture_lock lk(ctx->m_CaptureLock);
        if (!ctx->m_pCaptureData || !ctx->m_PendingRequest) {
            lk.unlock();
            ZV_LOG_I("OnCaptureDone: request already cancelled, skipping writes.");
            return;
        }
        // The output holds 162 bytes: room for a two-byte state.
        if (length > ZV_IMAGE_STATE_LEN) length = ZV_IMAGE_STATE_LEN;
        payload = zv_FillCaptureData(static_cast<uint8_t*>(ctx->m_pCaptureData), state, length, ctx->m_VersionInfo);
        ctx->m_LastCapturePurpose = ctx->m_CapturePurpose;
    }
    ZV_LOG_M("Capture done: SensorStatus=%lu, PayloadSize=%lu.", static_cast<unsigned long>(ZV_WINBIO_SENSOR_ACCEPT),
             static_cast<unsigned long>(payload));
    OnCompletePending(ctx, STATUS_SUCCESS, payload);
}

void OnCompletePending(DEVICE_CONTEXT* ctx, NTSTATUS status, size_t count) {
    capture_lock lk(ctx->m_CaptureLock);
    zvp_wdf_io_request* request = ctx->m_PendingRequest;
    if (!request) return;
    // The cancel routine runs or has run: it completes the request.
    if (zvp_wdf_request_unmark_cancelable(request) == STATUS_CANCELLED) return;
    zvp_wdf_request_complete(request, status, count);
    ZV_LOG_I("<<<<< Complete the request: 0x%p. >>>>>", static_cast<void*>(request));
    ctx->m_PendingRequest = nullptr;
    ctx->m_pCaptureData = nullptr;
}

// The pending capture cannot outlive the transport: it is completed as not
// ready (the host retries once the device is back) before the thread is
// woken, so the thread ends without another MCU exchange or power reference.
void zv_CaptureRelease(DEVICE_CONTEXT* ctx) {
    zvp_thread* thread;
    {
        capture_lock lk(ctx->m_CaptureLock);
        OnCompletePending(ctx, STATUS_DEVICE_NOT_READY, 0);
        ctx->m_CaptureActive.store(0);
        thread = ctx->m_hCaptureThread;
        ctx->m_hCaptureThread = nullptr;
    }
    if (ctx->m_hCaptureWakeEvent) zvp_event_set(ctx->m_hCaptureWakeEvent);
    if (!thread) return;
    zvp_thread_join(thread, ZVP_INFINITE);  // on the clock: its last poll interval may still run
    zvp_thread_close(thread);
}
