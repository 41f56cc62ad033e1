// Stand-in for the device-control dispatch until the control-code table
// lands: the default queue exists (the retry worker stops and starts it) and
// refuses every request with STATUS_NOT_SUPPORTED.
#include "zv_queue_init.h"

namespace {

void refuse_device_control(zvp_wdf_queue* /*queue*/, zvp_wdf_io_request* request, size_t /*output_length*/,
                           size_t /*input_length*/, uint32_t /*code*/) {
    zvp_wdf_request_complete(request, STATUS_NOT_SUPPORTED, 0);
}

}  // namespace

NTSTATUS zv_QueueInitialize(zvp_wdf_device* device) {
    zvp_wdf_queue* queue = nullptr;
    return zvp_wdf_queue_create_default(device, &refuse_device_control, &queue);
}
