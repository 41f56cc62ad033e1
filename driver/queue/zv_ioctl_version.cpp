// The version request: the driver, firmware and MCU version texts as the MCU
// initialisation stored them, 128 bytes each, without device traffic.
#include <cstring>

#include "zv_device_context.h"
#include "zv_ioctl_handlers.h"
#include "zv_log.h"

void OnGetVersionInfo(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx) {
    constexpr size_t kText = ZV_VERSION_TEXT_SIZE;
    void* buf = nullptr;
    size_t len = 0;
    NTSTATUS st = zvp_wdf_request_output_buffer(request, 3 * kText, &buf, &len);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("OnGetVersionInfo WdfRequestRetrieveOutputBuffer failed 0x%x\n", static_cast<uint32_t>(st));
        zvp_wdf_request_complete(request, st, 0);
        return;
    }
    auto* out = static_cast<uint8_t*>(buf);
    const zv_version_info_t& v = ctx->m_VersionInfo;
    std::memcpy(out, v.driver_version, kText);
    std::memcpy(out + kText, v.firmware_version, kText);
    std::memcpy(out + 2 * kText, v.mcu_version, kText);
    zvp_wdf_request_complete(request, STATUS_SUCCESS, 3 * kText);
}
