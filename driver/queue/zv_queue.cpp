// The default queue, the dispatch of device-control requests and the stop
// callback.
#include "zv_queue.h"

#include <optional>

#include "zv_device_context.h"
#include "zv_log.h"
#include "zv_mutex_object.h"
#include "zv_power_scope.h"
#include "zv_xact_gate.h"

NTSTATUS ZerinFpDriverUmdfQueueInitialize(zvp_wdf_device* device) {
    zvp_wdf_queue_config config;
    config.device_control = &ZerinFpDriverUmdfEvtIoDeviceControl;
    config.io_stop = &ZerinFpDriverUmdfEvtIoStop;
    zvp_wdf_queue* queue = nullptr;
    NTSTATUS st = zvp_wdf_queue_create(device, config, &queue);
    // The status goes back unchanged on both paths. The queue pointer is not kept here, so later
    // code reaches the queue only through the callbacks' own queue argument.
    if (!NT_SUCCESS(st)) ZV_LOG_E("WdfIoQueueCreate failed 0x%08X", static_cast<uint32_t>(st));
    return st;
}

void ZerinFpDriverUmdfEvtIoDeviceControl(zvp_wdf_queue* queue, zvp_wdf_io_request* request, size_t /*output_length*/,
                                         size_t /*input_length*/, uint32_t io_control_code) {
    // The buffer lengths are not looked at here. Dispatch runs over the driver's own table with
    // its ZV_IOCTL_ROWS count, and nothing before the handler checks sizes.
    zv_DispatchIoctl(zv_IoctlTable(), ZV_IOCTL_ROWS, queue, request, io_control_code);
}

void ZerinFpDriverUmdfEvtIoStop(zvp_wdf_queue* queue, zvp_wdf_io_request* request, uint32_t action_flags) {
    ZV_LOG_ENTER("ZerinFpDriverUmdfEvtIoStop");
    ZV_LOG_D("Queue 0x%p, Request 0x%p ActionFlags %d", static_cast<void*>(queue), static_cast<void*>(request),
             static_cast<int>(action_flags));
    ZV_LOG_LEAVE("ZerinFpDriverUmdfEvtIoStop");
}

namespace {

// Linear scan in table order: the first row with the code wins, so a duplicated code would only
// ever reach its earlier row. Returns nullptr when no row matches.
const zv_ioctl_row* find_row(const zv_ioctl_row* rows, size_t count, uint32_t code) {
    for (size_t i = 0; i < count; ++i)
        if (rows[i].code == code) return &rows[i];
    return nullptr;
}

// The handler's run under its row's rules. The handler completes the request;
// the command lock is released after that, the power reference last.
void run_handler(const zv_ioctl_row& row, zvp_wdf_device* device, zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx) {
    // Locals are destroyed in reverse order of declaration, and that is what releases the lock
    // before the power reference. Declaring the lock guard first would swap them.
    std::optional<zv_power_scope> power;
    // Only whole_run rows get a reference here; none and handler_owned rows run without one.
    if (row.power == zv_power_rule::whole_run) power.emplace(device, row.handler_name);
    std::optional<zv_command_lock_guard> fp_mutex;
    if (row.fp_mutex) fp_mutex.emplace();
    row.handler(request, ctx);
}

}  // namespace

void zv_DispatchIoctl(const zv_ioctl_row* rows, size_t count, zvp_wdf_queue* queue, zvp_wdf_io_request* request,
                      uint32_t io_control_code) {
    const zv_ioctl_row* row = find_row(rows, count, io_control_code);
    ZV_LOG_M("Request: 0x%p, IoControlCode: %s(0x%x)", static_cast<void*>(request),
             row ? row->name : "Unknown IOCTL Code", io_control_code);
    zvp_wdf_device* device = zvp_wdf_queue_device(queue);
    DEVICE_CONTEXT* ctx = zv_DeviceContextOfDevice(device);
    // An unknown code is completed before the gate or the context is consulted, so no handler and
    // no recovery is involved.
    if (!row) {
        ZV_LOG_E("IoControlCode not found.");
        zvp_wdf_request_complete(request, ZV_STATUS_INVALID_FUNCTION, 0);
        return;
    }
    // A refusal completes with the gate's own status (STATUS_DEVICE_NOT_READY in the tests) and
    // zero information, and the handler never runs.
    if (row->gate) {
        NTSTATUS st = zv_CheckTransportTransactionGate(ctx, row->name);
        if (!NT_SUCCESS(st)) {
            zvp_wdf_request_complete(request, st, 0);
            return;
        }
    }
    // Every handler works on the context; a device without one answers as
    // the gate does for it.
    if (!ctx) {
        zvp_wdf_request_complete(request, STATUS_INVALID_PARAMETER, 0);
        return;
    }
    run_handler(*row, device, request, ctx);
}
