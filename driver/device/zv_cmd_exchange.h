// The two exchange forms shared by the MCU commands (internal to the command
// files). Callers hold the command lock around the whole exchange.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

#include "zv_log.h"
#include "zv_version_info.h"
#include "zv_xact.h"
#include "zvp_status.h"

class ZV_USB_OBJ;

// Logs "'name' enter." now and "'name' leave." on every path out of the scope.
class zv_cmd_trace {
public:
    explicit zv_cmd_trace(const char* name) : name_(name) { ZV_LOG_ENTER(name_); }
    ~zv_cmd_trace() { ZV_LOG_LEAVE(name_); }
    zv_cmd_trace(const zv_cmd_trace&) = delete;
    zv_cmd_trace& operator=(const zv_cmd_trace&) = delete;

private:
    const char* name_;
};

// ProtocolWriteData; a failure is logged in the error form under `func` with
// `fail_text` ("ProtocolWriteData Fail." by default).
NTSTATUS zv_cmd_write(const char* func, ZV_USB_OBJ* usb, uint8_t cmd, const uint8_t* payload, uint16_t len,
                      const char* fail_text = nullptr);
// ProtocolReadData with the commands' 2-second time-out; *out_len is 0 unless
// the read reports a length. A failure is logged like the write's.
NTSTATUS zv_cmd_read(const char* func, ZV_USB_OBJ* usb, uint8_t* buffer, uint16_t capacity, uint16_t* out_len,
                     const char* fail_text = nullptr);
// Write, then read even when the write failed (the MCU may still answer and
// the answer must not be left for the next command). Returns the read's status.
NTSTATUS zv_cmd_write_read(const char* func, ZV_USB_OBJ* usb, uint8_t cmd, const uint8_t* payload, uint16_t len,
                           uint8_t* buffer, uint16_t capacity, uint16_t* out_len, const char* read_fail_text = nullptr);
// Write-then-read of a command whose answer carries no data.
NTSTATUS zv_cmd_write_read_status(const char* func, ZV_USB_OBJ* usb, uint8_t cmd, const uint8_t* payload, uint16_t len,
                                  const char* read_fail_text = nullptr);

// ProtocolTransact with the commands' time-out.
NTSTATUS zv_cmd_transact(ZV_USB_OBJ* usb, uint8_t cmd, const uint8_t* payload, uint16_t len, uint8_t* response,
                         uint16_t capacity, const zv_xact_contract_t& contract, uint16_t* out_len,
                         const uint8_t* expected = nullptr, uint16_t expected_len = 0);

// Copies a version text of `len` bytes into a 128-byte field, cut to 127
// characters and NUL-terminated.
void zv_cmd_copy_text(char* field, const uint8_t* text, uint32_t len);

// Process-wide command state: the version block, changed under its own lock,
// and the LED breathing mode.
void zv_cmd_update_version_block(const std::function<void(zv_version_info_t&)>& change);
std::atomic<uint32_t>& zv_cmd_led_breathing_state();
