// The device-control codes the driver answers: one table that drives the
// dispatch (handler, gate, power reference, command lock, minimum buffer
// sizes) and names every code for the log.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zvp_wdf.h"

struct DEVICE_CONTEXT;

// Device type 0x0044, any access, buffered transfer.
constexpr uint32_t zv_BiometricCtlCode(uint32_t function) { return (0x0044u << 16) | (function << 2); }

constexpr uint32_t IOCTL_BIOMETRIC_GET_ATTRIBUTES = zv_BiometricCtlCode(0x001);
constexpr uint32_t IOCTL_BIOMETRIC_RESET = zv_BiometricCtlCode(0x002);
constexpr uint32_t IOCTL_BIOMETRIC_CALIBRATE = zv_BiometricCtlCode(0x003);
constexpr uint32_t IOCTL_BIOMETRIC_GET_SENSOR_STATUS = zv_BiometricCtlCode(0x004);
constexpr uint32_t IOCTL_BIOMETRIC_CAPTURE_DATA = zv_BiometricCtlCode(0x005);
constexpr uint32_t IOCTL_BIOMETRIC_CONNECT_SECURE = zv_BiometricCtlCode(0x00B);
constexpr uint32_t IOCTL_BIOMETRIC_GET_PRIVATE_SENSOR_TYPE = zv_BiometricCtlCode(0x00A);
constexpr uint32_t IOCTL_BIOMETRIC_FIRMWARE_UPDATE_BY_APP = zv_BiometricCtlCode(0x805);
constexpr uint32_t IOCTL_BIOMETRIC_GET_VERSION = zv_BiometricCtlCode(0x807);
constexpr uint32_t IOCTL_BIOMETRIC_CMD_WRITE = zv_BiometricCtlCode(0x80D);
constexpr uint32_t IOCTL_BIOMETRIC_CMD_READ = zv_BiometricCtlCode(0x80E);
constexpr uint32_t IOCTL_BIOMETRIC_CMD_WRITE_READ = zv_BiometricCtlCode(0x812);
constexpr uint32_t IOCTL_BIOMETRIC_GET_USB_EVENT_RING = zv_BiometricCtlCode(0x815);
constexpr uint32_t IOCTL_BIOMETRIC_CLEAR_USB_EVENT_RING = zv_BiometricCtlCode(0x816);
constexpr uint32_t IOCTL_BIOMETRIC_GET_USB_STATUS = zv_BiometricCtlCode(0x817);
constexpr uint32_t IOCTL_BIOMETRIC_LED_CONTROL = zv_BiometricCtlCode(0x8F2);
constexpr uint32_t IOCTL_BIOMETRIC_ADAPTER_ENROLL_CANCEL = zv_BiometricCtlCode(0x907);
constexpr uint32_t IOCTL_BIOMETRIC_ADAPTER_ACTIVE = zv_BiometricCtlCode(0x901);
constexpr uint32_t IOCTL_BIOMETRIC_ADAPTER_DEACTIVE = zv_BiometricCtlCode(0x902);
constexpr uint32_t IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL_EXHAUSTED = zv_BiometricCtlCode(0x904);
constexpr uint32_t IOCTL_BIOMETRIC_ADAPTER_MATCH_SUCCESS = zv_BiometricCtlCode(0x905);
constexpr uint32_t IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL = zv_BiometricCtlCode(0x906);
static_assert(IOCTL_BIOMETRIC_CONNECT_SECURE == 0x0044002C && IOCTL_BIOMETRIC_CMD_WRITE_READ == 0x00442048);

// The platform's invalid-function error, as a result code: the answer to a
// code that is not in the table.
constexpr NTSTATUS ZV_STATUS_INVALID_FUNCTION = zvp_nt(0x80070001);

// A handler completes its request exactly once (a capture may keep it
// pending and complete it later).
using zv_ioctl_handler = void (*)(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx);

enum class zv_power_rule : uint8_t {
    none,
    whole_run,      // the dispatch holds a power reference around the handler
    handler_owned,  // the handler takes it itself, after its own check
};

struct zv_ioctl_row {
    uint32_t code;
    const char* name;
    const char* handler_name;
    zv_ioctl_handler handler;
    bool gate;  // the transaction gate runs before the handler
    zv_power_rule power;
    bool fp_mutex;  // the command lock is held around the handler
    uint32_t min_input;
    uint32_t min_output;
};

inline constexpr size_t ZV_IOCTL_ROWS = 22;
// The table, in its order.
const zv_ioctl_row* zv_IoctlTable();
// The row of a code, or nullptr.
const zv_ioctl_row* zv_FindIoctl(uint32_t code);
// The code's name; "Unknown IOCTL Code" outside the table.
const char* zv_IoctlName(uint32_t code);
// Name of a capture purpose byte; "UNKNOWN_PURPOSE" outside the table.
const char* zv_PurposeName(uint8_t purpose);
