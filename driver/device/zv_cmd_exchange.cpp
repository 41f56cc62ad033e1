/*
 * Thin wrappers that add the commands' fixed read time-out and uniform error logging to the
 * ZV_USB_OBJ protocol calls. zv_cmd_write and zv_cmd_read each make one call and log a failure
 * under the caller's function name. zv_cmd_write_read chains the two, zv_cmd_write_read_status
 * adds a throwaway answer buffer, and zv_cmd_transact hands its contract straight to
 * ProtocolTransact. None of them take the command lock; the calling command holds it around the
 * whole sequence.
 */
#include "zv_cmd_exchange.h"

#include <cstring>

#include "zv_cmd_func.h"
#include "zv_usb_obj.h"
#include "zv_version_info.h"

namespace {
constexpr const char* kWriteFail = "ProtocolWriteData Fail.";
constexpr const char* kReadFail = "ProtocolReadData Fail.";
}  // namespace

NTSTATUS zv_cmd_write(const char* func, ZV_USB_OBJ* usb, uint8_t cmd, const uint8_t* payload, uint16_t len,
                      const char* fail_text) {
    const NTSTATUS st = usb->ProtocolWriteData(cmd, payload, len);
    if (!NT_SUCCESS(st)) ZV_LOG_E_IN(func, "%s", fail_text ? fail_text : kWriteFail);
    return st;
}

NTSTATUS zv_cmd_read(const char* func, ZV_USB_OBJ* usb, uint8_t* buffer, uint16_t capacity, uint16_t* out_len,
                     const char* fail_text) {
    uint16_t n = 0;
    const NTSTATUS st = usb->ProtocolReadData(buffer, capacity, &n, ZV_CMD_READ_TIMEOUT_S);
    if (!NT_SUCCESS(st)) ZV_LOG_E_IN(func, "%s", fail_text ? fail_text : kReadFail);
    // out_len may be null; when given, it is written even after a failed read, with whatever
    // length the read reported.
    if (out_len) *out_len = n;
    return st;
}

NTSTATUS zv_cmd_write_read(const char* func, ZV_USB_OBJ* usb, uint8_t cmd, const uint8_t* payload, uint16_t len,
                           uint8_t* buffer, uint16_t capacity, uint16_t* out_len, const char* read_fail_text) {
    // The write's status is dropped here; only its log line records a failure.
    zv_cmd_write(func, usb, cmd, payload, len);
    return zv_cmd_read(func, usb, buffer, capacity, out_len, read_fail_text);
}

NTSTATUS zv_cmd_write_read_status(const char* func, ZV_USB_OBJ* usb, uint8_t cmd, const uint8_t* payload, uint16_t len,
                                  const char* read_fail_text) {
    // The answer carries only its status; a small scratch buffer takes any
    // stray data bytes so they are not left for the next read.
    uint8_t scratch[8] = {};
    uint16_t n = 0;
    // n is never looked at: a status-only command cares only whether the read succeeded.
    return zv_cmd_write_read(func, usb, cmd, payload, len, scratch, sizeof scratch, &n, read_fail_text);
}

NTSTATUS zv_cmd_transact(ZV_USB_OBJ* usb, uint8_t cmd, const uint8_t* payload, uint16_t len, uint8_t* response,
                         uint16_t capacity, const zv_xact_contract_t& contract, uint16_t* out_len,
                         const uint8_t* expected, uint16_t expected_len) {
    uint16_t n = 0;
    const NTSTATUS st = usb->ProtocolTransact(cmd, payload, len, response, capacity, &contract, &n, expected,
                                              expected_len, ZV_CMD_READ_TIMEOUT_S);
    if (out_len) *out_len = n;
    return st;
}

void zv_cmd_copy_text(char* field, const uint8_t* text, uint32_t len) {
    // Clamps to one less than the field size so the memset leaves a terminating NUL: a 200-byte
    // text copies 127 bytes, and a zero length skips the copy and leaves an empty string.
    const uint32_t n = len < ZV_VERSION_TEXT_SIZE - 1 ? len : static_cast<uint32_t>(ZV_VERSION_TEXT_SIZE - 1);
    std::memset(field, 0, ZV_VERSION_TEXT_SIZE);
    if (n) std::memcpy(field, text, n);
}
