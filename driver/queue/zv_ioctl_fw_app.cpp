// Firmware packets an application sends while the MCU runs its bootloader:
// the driver checks the packet's size and Ln, sends its command and data,
// waits (long after the packet that starts the flash write) and reads the
// MCU's two-byte answer. The answer bytes are not returned.
#include <cstring>

#include "zv_device_context.h"
#include "zv_ioctl_handlers.h"
#include "zv_log.h"
#include "zv_usb_obj.h"
#include "zvp_clock.h"

namespace {

constexpr int32_t kMinPacket = 6;
constexpr int32_t kMaxPacket = 1031;
constexpr size_t kPacketAt = 5;  // command byte, then the 32-bit size
constexpr uint32_t kLongWaitMs = 1500;
constexpr uint32_t kShortWaitMs = 15;

}  // namespace

void OnFirmwareUpdateByApp(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx) {
    uint8_t packet[kMaxPacket] = {};
    if (!ctx->m_BootloaderMode.load() || !ctx->m_UsbObj) {
        ZV_LOG_E("FirmwareUpdate: rejected, not in bootloader mode (fail-closed).");
        zvp_wdf_request_complete(request, STATUS_DEVICE_NOT_READY, 0);
        return;
    }
    void* buf = nullptr;
    size_t in_len = 0;
    NTSTATUS st = zvp_wdf_request_input_buffer(request, kMinPacket, &buf, &in_len);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("FirmwareUpdate: WdfRequestRetrieveInputBuffer failed(%x).", static_cast<uint32_t>(st));
        zvp_wdf_request_complete(request, st, 0);
        return;
    }
    const auto* in = static_cast<const uint8_t*>(buf);
    uint32_t raw_size = 0;
    for (int i = 0; i < 4; ++i) raw_size |= static_cast<uint32_t>(in[1 + i]) << (8 * i);
    const auto size = static_cast<int32_t>(raw_size);
    if (size < kMinPacket || size > kMaxPacket || static_cast<size_t>(size) > in_len - kPacketAt) {
        ZV_LOG_E("FirmwareUpdate: invalid size=%d (tx_len=%zu).", size, in_len);
        zvp_wdf_request_complete(request, STATUS_INVALID_BUFFER_SIZE, 0);
        return;
    }
    std::memcpy(packet, in + kPacketAt, static_cast<size_t>(size));
    ZV_LOG_D("FirmwareUpdate: Cmd=0x%x, Size=%d", in[0], size);
    const uint16_t ln = static_cast<uint16_t>(packet[1] << 8 | packet[2]);
    if (ln == 0 || ln + 3 > size) {
        ZV_LOG_E("FirmwareUpdate: invalid ln=%u (size=%d).", ln, size);
        zvp_wdf_request_complete(request, STATUS_INVALID_BUFFER_SIZE, 0);
        return;
    }
    // A failed write does not end the request: the read that follows reports.
    st = ctx->m_UsbObj->ProtocolWriteData(packet[3], packet + 4, static_cast<uint16_t>(ln - 1));
    if (!NT_SUCCESS(st)) ZV_LOG_E("FirmwareUpdate: ProtocolWriteData failed (0x%x)", static_cast<uint32_t>(st));
    zvp_sleep_ms(packet[4] == 1 ? kLongWaitMs : kShortWaitMs);
    uint8_t answer[2] = {};
    uint16_t received = 0;
    st = ctx->m_UsbObj->ProtocolReadData(answer, sizeof answer, &received, 2);
    if (!NT_SUCCESS(st)) ZV_LOG_E("FirmwareUpdate: ProtocolReadData failed (0x%x)", static_cast<uint32_t>(st));
    zvp_wdf_request_complete(request, st, 0);
}
