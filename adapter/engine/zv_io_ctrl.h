// The adapters' device-control client: the notification requests the engine
// adapter sends the driver, and the write-read exchange that carries a
// match-on-chip command to the MCU and brings its answer back.
//
// Results are the adapter's codes (zv_adapter_result.h): 0, -3 when the
// device-control call failed, -8 for an invalid sensor handle, -5 for request
// data or an answer that do not fit the exchange, or the MCU status the
// driver reported in its result word (0x30, 0x51...), or -9 when the MCU
// answered success with fewer bytes than the command's answer carries.
//
// Each exchange uses its own buffer, so the request and its answer stay
// together even when two threads send at once; the buffer is wiped before
// release (answers carry identifiers and MACs).
#pragma once
#include <cstddef>
#include <cstdint>

#include "zvp_devctl.h"
#include "zvp_winbio.h"

// The driver's device-control codes the adapters send (device type 0x0044,
// any access, buffered).
constexpr uint32_t zv_io_ctrl_code(uint32_t function) { return (0x0044u << 16) | (function << 2); }
constexpr uint32_t IOCTL_BIOMETRIC_CMD_WRITE_READ = zv_io_ctrl_code(0x812);
constexpr uint32_t IOCTL_BIOMETRIC_ADAPTER_ACTIVE = zv_io_ctrl_code(0x901);
constexpr uint32_t IOCTL_BIOMETRIC_ADAPTER_DEACTIVE = zv_io_ctrl_code(0x902);
constexpr uint32_t IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL_EXHAUSTED = zv_io_ctrl_code(0x904);
constexpr uint32_t IOCTL_BIOMETRIC_ADAPTER_MATCH_SUCCESS = zv_io_ctrl_code(0x905);
constexpr uint32_t IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL = zv_io_ctrl_code(0x906);
constexpr uint32_t IOCTL_BIOMETRIC_ADAPTER_ENROLL_CANCEL = zv_io_ctrl_code(0x907);
static_assert(IOCTL_BIOMETRIC_CMD_WRITE_READ == 0x00442048 && IOCTL_BIOMETRIC_ADAPTER_ENROLL_CANCEL == 0x0044241C);

// The sensor handle the framework puts in the pipeline: an open device
// handle (zvp_device_handle*); null and INVALID_HANDLE_VALUE mean no device.
using zv_sensor_handle = HANDLE;

// Sends `command` with `len` data bytes (value placed before the frame) and
// copies up to answer_len bytes of the answer into `answer` (zeroed first;
// bytes the MCU did not send stay zero).
int32_t zv_io_ctrl_WriteReadData(zv_sensor_handle sensor, uint16_t value, uint8_t command, const uint8_t* data,
                                 size_t len, uint8_t* answer, size_t answer_len);

// One synchronous device-control call with an input and no output.
int32_t zv_io_ctrl_SpiWrite(zv_sensor_handle sensor, uint32_t code, const void* input, uint32_t input_length);

// The notifications. Activation carries one byte: the host's template count.
int32_t zv_io_ctrl_SensorActive(zv_sensor_handle sensor, const void* input, uint32_t input_length);
int32_t zv_io_ctrl_SensorDeactive(zv_sensor_handle sensor);
int32_t zv_io_ctrl_AdapterMatchSuccess(zv_sensor_handle sensor);
int32_t zv_io_ctrl_AdapterMatchFail(zv_sensor_handle sensor);
int32_t zv_io_ctrl_AdapterMatchFailExhausted(zv_sensor_handle sensor);
int32_t zv_io_ctrl_EnrollCancel(zv_sensor_handle sensor);
