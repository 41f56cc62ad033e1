// The adapter's result codes: 0 success, small negative values the
// adapter's own errors, anything else a platform result code or (from the
// write-read client) the MCU status the driver reported. And their texts for
// the log.
#pragma once
#include <cstddef>
#include <cstdint>

enum : int32_t {
    ZV_RESULT_SUCCESS = 0,
    ZV_RESULT_INTERNAL_ERROR = -1,
    ZV_RESULT_AUDIT_FAILED = -2,
    ZV_RESULT_COMMUNICATION_ERROR = -3,  // the device-control call failed
    ZV_RESULT_INVALID_BUFFER_SIZE = -5,
    ZV_RESULT_CANT_OPEN_FILE = -6,
    ZV_RESULT_END_OF_FILE = -7,
    ZV_RESULT_INVALID_PARAMETERS = -8,  // invalid sensor handle
    ZV_RESULT_CHECK_FAILED = -9,
    ZV_RESULT_DEVICE_BUSY = -10,
    ZV_RESULT_OUT_OF_MEMORY = -11,
    ZV_RESULT_DIRECTORY_CREATE_FAILED = -12,
    ZV_RESULT_EMPTY_IMAGE = -13,
    ZV_RESULT_MKEY_BCC_CHECK = -14,
    ZV_RESULT_MKEY_NOT_LOAD = -15,
    ZV_RESULT_WORK_KEY_RECOVER_FAILED = -16,
    ZV_RESULT_MAIN_KEY_RECOVER_FAILED = -17,
    ZV_RESULT_ALGORITHM_PARAMETERS_RECOVER_FAILED = -18,
    ZV_RESULT_RESCAN_IMAGE_FAILED = -19,
    ZV_RESULT_SGX_ERROR = -80,
    ZV_RESULT_LOST_ENCLAVE = -81,
    ZV_RESULT_RECREATED_ENCLAVE = -82,
};

constexpr size_t ZV_RESULT_TEXT_BUFFER = 32;

// The text of a code; a code outside the table is printed as lower-case
// hexadecimal into buf (ZV_RESULT_TEXT_BUFFER bytes), which is returned.
const char* zv_result_text(int32_t code, char* buf);
