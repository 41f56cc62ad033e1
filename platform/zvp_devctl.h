// Device control from user mode: open a driver's device interface by its
// interface GUID, send synchronous or overlapped device-control calls on the
// handle, cancel pending ones, and collect each call's status and byte count.
//
// Buffers are transferred as the framework's buffered method does: the
// driver works on its own copies, and only the byte count it completes with
// (never more than the output length) comes back, and only when its status is
// not an error. The caller owns its buffers until the call has completed.
//
// Calls return system error codes: ERROR_SUCCESS, ERROR_IO_PENDING for an
// overlapped call still running, or the driver's completion status turned
// into a system error code (zvp_error_from_ntstatus); the status itself is
// also reported. Where the handle leads (a driver host in this process, or
// another process) is the handle's channel, invisible here.
#pragma once
#include <cstdint>

#include "zvp_eventlog.h"
#include "zvp_status.h"

struct zvp_event;

constexpr int32_t ERROR_INVALID_FUNCTION = 1;
constexpr int32_t ERROR_NOT_READY = 21;
constexpr int32_t ERROR_NOT_SUPPORTED = 50;
constexpr int32_t ERROR_SEM_TIMEOUT = 121;
constexpr int32_t ERROR_MR_MID_NOT_FOUND = 317;
constexpr int32_t ERROR_OPERATION_ABORTED = 995;
constexpr int32_t ERROR_IO_INCOMPLETE = 996;
constexpr int32_t ERROR_IO_PENDING = 997;
constexpr int32_t ERROR_NOT_FOUND = 1168;
constexpr int32_t ERROR_INTERNAL_ERROR = 1359;
constexpr int32_t ERROR_NO_SYSTEM_RESOURCES = 1450;
constexpr int32_t ERROR_DEVICE_REMOVED = 1617;
constexpr int32_t ERROR_INVALID_USER_BUFFER = 1784;
constexpr int32_t ERROR_INVALID_DEVICE_STATE = 5023;

// A driver's completion status as a system error code: success 0; the
// platform's result codes in the Win32 facility (0x8007xxxx) their low 16
// bits; the statuses the drivers here use their system error code; any
// other failure ERROR_MR_MID_NOT_FOUND, as the platform maps an unknown one.
int32_t zvp_error_from_ntstatus(NTSTATUS status);

struct zvp_device_handle;
// The invalid-handle value: no device.
inline zvp_device_handle* const ZVP_INVALID_DEVICE_HANDLE = nullptr;

// Opens the member_index-th published device interface of that class.
// ERROR_FILE_NOT_FOUND when there is none (no such device, or removed).
int32_t zvp_device_open(const zvp_guid& interface_guid, uint32_t member_index, zvp_device_handle** out);
// Cancels the handle's pending calls, waits until each has completed, and
// frees the handle. Overlapped structures of its calls are then unused.
void zvp_device_close(zvp_device_handle* handle);
// Interfaces of this class published now (what enumeration shows).
uint32_t zvp_device_interface_count(const zvp_guid& interface_guid);

// An overlapped call's record, owned by the caller until the call completed
// and its result was collected. Create the event manual-reset; the platform
// resets it when the call starts and sets it when the call completes.
struct zvp_overlapped {
    zvp_event* event = nullptr;
    // Written on completion.
    NTSTATUS status = STATUS_SUCCESS;
    uint32_t information = 0;
    void* internal = nullptr;  // the platform's; do not touch
};

// Without ov: the call is synchronous and returns once the driver completed
// it (waiting on the platform clock). With ov: returns ERROR_IO_PENDING when
// the driver keeps the request, or the result when it completed at once.
// bytes_returned (optional) gets the byte count of a completed call.
int32_t zvp_device_io_control(zvp_device_handle* handle, uint32_t code, const void* input, uint32_t input_length,
                              void* output, uint32_t output_length, uint32_t* bytes_returned,
                              zvp_overlapped* ov = nullptr);
// The result of an overlapped call: ERROR_IO_INCOMPLETE while it runs and
// wait is false; with wait, blocks until it completed. Once collected, ov is
// free for another call. ERROR_INVALID_PARAMETER for an ov with no call.
int32_t zvp_device_overlapped_result(zvp_device_handle* handle, zvp_overlapped* ov, uint32_t* bytes_returned,
                                     bool wait);
// Asks the driver to cancel a pending call (ov), or every pending call of the
// handle, synchronous ones of other threads too (ov null). Does not wait:
// the call completes as the driver decides, typically with
// STATUS_CANCELLED (ERROR_OPERATION_ABORTED). ERROR_NOT_FOUND when nothing
// was pending.
int32_t zvp_device_cancel_io(zvp_device_handle* handle, zvp_overlapped* ov);
