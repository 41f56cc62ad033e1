#include "zv_probe.h"

#include <algorithm>
#include <cstring>

#include "zv_log.h"
#include "zv_usb_obj.h"

namespace {
constexpr uint8_t kCmdVersion = 0x30;
constexpr uint16_t kProbeReadLen = 128;
constexpr uint32_t kProbeTimeoutS = 1;
constexpr uint32_t kMaxTextLen = 124;
}  // namespace

NTSTATUS ProbeMcuVersionPlaintext(ZV_USB_OBJ* transport, char* buffer, uint32_t capacity, uint32_t* out_len) {
    if (!transport || !buffer || !out_len || capacity <= 1) return STATUS_INVALID_PARAMETER;
    *out_len = 0;
    buffer[0] = '\0';

    const uint8_t probe[5] = {0x02, 0x00, 0x01, kCmdVersion, 0x00 ^ 0x01 ^ kCmdVersion};
    NTSTATUS st = transport->BulkWrite(probe, sizeof probe);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_W("ProbeMcuVersionPlaintext: BulkWrite failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    uint8_t rx[kProbeReadLen] = {};
    uint32_t moved = 0;
    st = transport->BulkReadInternal(rx, sizeof rx, kProbeTimeoutS, false, false, &moved);
    if (!NT_SUCCESS(st)) {
        // A late answer must not meet the key exchange that follows.
        transport->NoteStaleInPossible();
        ZV_LOG_W("ProbeMcuVersionPlaintext: BulkRead failed (0x%08X).", static_cast<uint32_t>(st));
        return st;
    }
    if (rx[0] != 0x02) {
        ZV_LOG_W("ProbeMcuVersionPlaintext: unexpected head 0x%02X (want 0x02).", rx[0]);
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    const uint32_t ln = static_cast<uint32_t>(rx[1]) << 8 | rx[2];
    if (ln < 2) {
        ZV_LOG_W("ProbeMcuVersionPlaintext: ln field too small (%u).", ln);
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    if (rx[3] != 0x04) {
        ZV_LOG_W("ProbeMcuVersionPlaintext: MCU status 0x%02X (not SUCCESS).", rx[3]);
        return STATUS_INTERNAL_ERROR;
    }
    // The application's answer counts the status byte, the text and the
    // trailing check byte in ln (ln + 3 bytes in all), so the text is ln - 2
    // bytes; taking one more would append the check byte to the version. A
    // bootloader answers with an ordinary frame (ln + 4 bytes: ln counts the
    // status and the text), whose text is ln - 1 bytes. Either way the check
    // byte never joins the text; it is not verified. The 128-byte read holds
    // at most 124 bytes after the header.
    const uint32_t text_len = moved == ln + 4 ? ln - 1 : ln - 2;
    const uint32_t n = std::min({text_len, capacity - 1, kMaxTextLen});
    std::memcpy(buffer, rx + 4, n);
    buffer[n] = '\0';
    *out_len = n;
    return STATUS_SUCCESS;
}
