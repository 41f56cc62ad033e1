#include "zv_io_ctrl.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include "zv_adapter_result.h"
#include "zv_enhanced.h"
#include "zv_io_ctrl_frame.h"
#include "zv_log.h"
#include "zv_sc_cmd.h"

namespace {

// Request data one exchange carries at most: the enhanced library's MCU
// takes commands of at most 123 data bytes.
constexpr size_t kMaxData = kZvEss ? 123 : ZV_IO_CTRL_MAX_DATA;

// Logs the two lines of an invalid handle in the caller's name.
bool valid_handle(zv_sensor_handle sensor, const char* caller) {
    if (sensor != nullptr && sensor != INVALID_HANDLE_VALUE) return true;
    ZV_LOG_E_IN("zv_io_ctrl_IsValidSensorHandle", "Invalid hSensorHandle");
    char buf[ZV_RESULT_TEXT_BUFFER];
    ZV_LOG_E_IN(caller, "'%s'.", zv_result_text(ZV_RESULT_INVALID_PARAMETERS, buf));
    return false;
}

// One notification: traces, the request's name, the write.
int32_t notify(const char* op, const char* request, zv_sensor_handle sensor, uint32_t code, const void* input,
               uint32_t input_length) {
    ZV_LOG_V("'%s' enter.", op);
    ZV_LOG_M("Send IoControlCode: %s", request);
    const int32_t r = zv_io_ctrl_SpiWrite(sensor, code, input, input_length);
    ZV_LOG_V("'%s, (0x%x)' leave.", op, static_cast<uint32_t>(r));
    return r;
}

}  // namespace

int32_t zv_io_ctrl_SpiWrite(zv_sensor_handle sensor, uint32_t code, const void* input, uint32_t input_length) {
    if (!valid_handle(sensor, "zv_io_ctrl_SpiWrite")) return ZV_RESULT_INVALID_PARAMETERS;
    const int32_t error =
        zvp_device_io_control(static_cast<zvp_device_handle*>(sensor), code, input, input_length, nullptr, 0, nullptr);
    if (error != ERROR_SUCCESS) {
        ZV_LOG_W("DeviceIoWrite failed(r: %x)", static_cast<uint32_t>(error));
        return ZV_RESULT_COMMUNICATION_ERROR;
    }
    return ZV_RESULT_SUCCESS;
}

int32_t zv_io_ctrl_WriteReadData(zv_sensor_handle sensor, uint16_t value, uint8_t command, const uint8_t* data,
                                 size_t len, uint8_t* answer, size_t answer_len) {
    if (!valid_handle(sensor, "zv_io_ctrl_WriteReadData")) return ZV_RESULT_INVALID_PARAMETERS;
    if (len > kMaxData || answer_len > ZV_IO_CTRL_BUFFER_LEN - ZV_IO_CTRL_RESULT_WORD_LEN) {
        // Never cut: the MCU would act on a different request than the caller's.
        ZV_LOG_E("request of %zu data bytes (answer %zu) does not fit the exchange (at most %zu and %zu); refused.",
                 len, answer_len, kMaxData, ZV_IO_CTRL_BUFFER_LEN - ZV_IO_CTRL_RESULT_WORD_LEN);
        return ZV_RESULT_INVALID_BUFFER_SIZE;
    }
    if ((len && !data) || (answer_len && !answer)) return ZV_RESULT_INVALID_PARAMETERS;

    const size_t out_len = answer_len + ZV_IO_CTRL_RESULT_WORD_LEN;
    std::vector<uint8_t> buf(std::max(len + ZV_IO_CTRL_FRAME_OVERHEAD, out_len));
    struct wipe {
        std::vector<uint8_t>& b;
        ~wipe() { OPENSSL_cleanse(b.data(), b.size()); }
    } wipe_on_exit{buf};

    size_t request_len = 0;
    const int32_t built = zv_io_ctrl_build_request(value, command, data, len, buf.data(), buf.size(), &request_len);
    if (built != ZV_RESULT_SUCCESS) return built;
    ZV_LOG_D("Send IoReadWrite: %s", zv_sc_cmd_name(command));
    uint32_t returned = 0;
    const int32_t error = zvp_device_io_control(static_cast<zvp_device_handle*>(sensor), IOCTL_BIOMETRIC_CMD_WRITE_READ,
                                                buf.data(), static_cast<uint32_t>(request_len), buf.data(),
                                                static_cast<uint32_t>(out_len), &returned);
    if (error != ERROR_SUCCESS) {
        ZV_LOG_W("DeviceIoWriteRead failed(r: %x)", static_cast<uint32_t>(error));
        return ZV_RESULT_COMMUNICATION_ERROR;
    }
    // Input and output share the buffer, and only the bytes the driver
    // returned were written back: past them the buffer still holds the
    // request. The answer is therefore taken from the returned bytes alone,
    // the rest reading as zero.
    if (returned < ZV_IO_CTRL_RESULT_WORD_LEN) {
        ZV_LOG_E("command 0x%02X: the driver returned %u bytes, no result word; refused.", command, returned);
        return ZV_RESULT_COMMUNICATION_ERROR;
    }
    const size_t answered = std::min<size_t>(returned, out_len);
    const int32_t r = zv_io_ctrl_unpack_answer(buf.data(), answered, answer, answer_len);
    if (r != ZV_RESULT_SUCCESS) {
        // The enhanced library tells no MCU status apart: every refusal is
        // a failed exchange to its callers.
        if constexpr (kZvEss) {
            ZV_LOG_E("sc read error in driver");
            return ZV_RESULT_COMMUNICATION_ERROR;
        }
        ZV_LOG_E("sc read error in driver (status=0x%x)", static_cast<uint32_t>(r));
        return r;
    }
    // A success shorter than the command's answer is refused: zeros in place
    // of a count, a duplicate flag or an identifier would be taken as the
    // MCU's word (a count of 0, "duplicate", a template id of zeros).
    const zv_sc_cmd_info* info = zv_sc_cmd_find(command);
    const size_t need = std::min<size_t>(answer_len, info ? info->answer_min : 0);
    const size_t got = answered - ZV_IO_CTRL_RESULT_WORD_LEN;
    if (got < need) {
        if (answer_len) OPENSSL_cleanse(answer, answer_len);
        ZV_LOG_E("command 0x%02X: the MCU answered %zu bytes, %zu expected; refused.", command, got, need);
        return ZV_RESULT_CHECK_FAILED;
    }
    return ZV_RESULT_SUCCESS;
}

int32_t zv_io_ctrl_SensorActive(zv_sensor_handle sensor, const void* input, uint32_t input_length) {
    return notify("zv_io_ctrl_SensorActive", "IOCTL_BIOMETRIC_ADAPTER_ACTIVE", sensor, IOCTL_BIOMETRIC_ADAPTER_ACTIVE,
                  input, input_length);
}

int32_t zv_io_ctrl_SensorDeactive(zv_sensor_handle sensor) {
    return notify("zv_io_ctrl_SensorDeactive", "IOCTL_BIOMETRIC_ADAPTER_DEACTIVE", sensor,
                  IOCTL_BIOMETRIC_ADAPTER_DEACTIVE, nullptr, 0);
}

int32_t zv_io_ctrl_AdapterMatchSuccess(zv_sensor_handle sensor) {
    return notify("zv_io_ctrl_AdapterMatchSuccess", "IOCTL_BIOMETRIC_ADAPTER_MATCH_SUCCESS", sensor,
                  IOCTL_BIOMETRIC_ADAPTER_MATCH_SUCCESS, nullptr, 0);
}

int32_t zv_io_ctrl_AdapterMatchFail(zv_sensor_handle sensor) {
    return notify("zv_io_ctrl_AdapterMatchFail", "IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL", sensor,
                  IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL, nullptr, 0);
}

int32_t zv_io_ctrl_AdapterMatchFailExhausted(zv_sensor_handle sensor) {
    return notify("zv_io_ctrl_AdapterMatchFailExhausted", "IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL_EXHAUSTED", sensor,
                  IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL_EXHAUSTED, nullptr, 0);
}

int32_t zv_io_ctrl_EnrollCancel(zv_sensor_handle sensor) {
    return notify("zv_io_ctrl_EnrollCancel", "IOCTL_BIOMETRIC_ADAPTER_ENROLL_CANCEL", sensor,
                  IOCTL_BIOMETRIC_ADAPTER_ENROLL_CANCEL, nullptr, 0);
}
