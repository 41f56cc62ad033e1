// Capture requests and the capture thread. A capture request stays pending
// while one capture thread waits for a finger (polling the MCU's finger
// status in short windows, suspended on the wake event in between); the
// thread hands the MCU's two-byte image state to OnCaptureDone, which fills
// the request's capture data and completes it. A cancel completes the request
// within about 2 s whatever the thread does, and from then on nothing writes
// into that request's buffer.
//
// Locking: m_CaptureLock guards m_PendingRequest, m_pCaptureData,
// m_hCaptureThread and the purposes. The thread reads m_CaptureActive and the
// settings without it and takes it to look at the pending request and to
// complete. No MCU exchange runs under it.
//
// One capture thread per device at a time: a new capture is accepted only
// once the previous thread has ended (OnCaptureData waits for it), and a
// cancelled request stays the pending one until its cancel routine is done
// waiting, so a request that arrives meanwhile is answered "busy" instead of
// starting a second thread beside a stuck one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "zv_ioctl_handlers.h"
#include "zv_version_info.h"
#include "zvp_status.h"

struct DEVICE_CONTEXT;

// Capture purposes as the biometric framework numbers them.
enum : uint8_t {
    ZV_PURPOSE_NONE = 0,
    ZV_PURPOSE_VERIFY = 1,
    ZV_PURPOSE_IDENTIFY = 2,
    ZV_PURPOSE_ENROLL = 4,
    ZV_PURPOSE_ENROLL_FOR_VERIFICATION = 8,
    ZV_PURPOSE_ENROLL_FOR_IDENTIFICATION = 16,
    ZV_PURPOSE_AUDIT = 128,
};

// Timing of the capture thread and the cancel routine, in milliseconds.
constexpr uint32_t ZV_CAPTURE_MATCH_HOLD_MS = 1500;  // after a concluded match
constexpr uint32_t ZV_CAPTURE_MATCH_HOLD_STEP_MS = 10;
constexpr uint32_t ZV_CAPTURE_POLL_WINDOW_MS = 1000;
constexpr uint32_t ZV_CAPTURE_POLL_INTERVAL_MS = 50;
constexpr uint32_t ZV_CAPTURE_CANCEL_WAIT_MS = 2000;

// The MCU's image state: result byte, detail byte.
constexpr uint32_t ZV_IMAGE_STATE_LEN = 2;

// Capture parameters in, capture data out.
constexpr size_t ZV_CAPTURE_PARAMETERS_SIZE = 32;
constexpr size_t ZV_CAPTURE_DATA_HEADER_SIZE = 20;
constexpr size_t ZV_CAPTURE_STATE_OFFSET = 156;
// The output a capture needs; the payload of a completed capture is 158.
constexpr size_t ZV_CAPTURE_DATA_REQUIRED = 162;

// Biometric framework results carried in the capture data.
constexpr uint32_t ZV_WINBIO_E_DEVICE_BUSY = 0x8009800Bu;
constexpr uint32_t ZV_WINBIO_E_UNSUPPORTED_DATA_FORMAT = 0x8009800Cu;
constexpr uint32_t ZV_WINBIO_E_UNSUPPORTED_DATA_TYPE = 0x8009800Du;
constexpr uint32_t ZV_WINBIO_E_UNSUPPORTED_PURPOSE = 0x8009800Eu;
enum : uint32_t { ZV_WINBIO_SENSOR_ACCEPT = 1, ZV_WINBIO_SENSOR_READY = 3, ZV_WINBIO_SENSOR_FAILURE = 6 };

// Thread entry, started by OnCaptureData with the device context once the
// request is pending, m_pCaptureData, m_CapturePurpose set and
// m_CaptureActive 1. Ends with the request completed (by itself or by
// OnCaptureDone), or leaves it to a cancel.
NTSTATUS CaptureThreadProc(DEVICE_CONTEXT* ctx);

// OnCaptureData (zv_ioctl_handlers.h), the handler of
// IOCTL_BIOMETRIC_CAPTURE_DATA, answers at once (busy, buffer errors, size
// negotiation, unsupported parameters) or leaves the request pending with a
// capture thread started.
// Cancel routine of the pending capture request.
void CaptureDateEvtRequestCancel(zvp_wdf_io_request* request);
// Fills the pending request's capture data with the image state and
// completes it; writes nothing once the request was cancelled.
void OnCaptureDone(DEVICE_CONTEXT* ctx, const uint8_t* state, uint32_t length);
// Completes the pending request, if any, unless it is being cancelled (its
// cancel routine completes it then).
void OnCompletePending(DEVICE_CONTEXT* ctx, NTSTATUS status, size_t count);

// Tests: runs on the handler's thread right after a capture request was
// accepted and the capture lock released, before its buffers are taken (a
// cancel and the next caller's capture can come in there). Empty: none.
void zv_CaptureAfterAcceptForTesting(std::function<void(zvp_wdf_io_request*)> hook);

// Hardware release: wakes a capture thread and waits for it to end, so the
// context outlives it, and closes its handle.
void zv_CaptureRelease(DEVICE_CONTEXT* ctx);

// The capture data of a completed capture, written over out[0 ..
// ZV_CAPTURE_STATE_OFFSET + length): header, biometric record, ANSI 381
// header and finger record, then the state bytes. Returns PayloadSize.
uint32_t zv_FillCaptureData(uint8_t* out, const uint8_t* state, uint32_t length, const zv_version_info_t& version);
