/*
 * Turns NTSTATUS and Win32 error codes into text for zvfp's messages by a linear search of two
 * constant tables whose names are the constants' own spellings. A code found prints as its name
 * followed by its number; a code not in the table prints as the number alone, so no code is ever
 * lost from a message.
 */
#include "zvfp_names.h"

#include <cstdio>

#include "zvp_devctl.h"
#include "zvp_status.h"

namespace {

// One table row: a code and the spelling of the constant that defines it.
struct named {
    int32_t code;
    const char* name;
};

// Stringizes the argument, so each row's name is the constant exactly as written:
// ZVFP_NAME(STATUS_RETRY) becomes {STATUS_RETRY, "STATUS_RETRY"}.
#define ZVFP_NAME(x) \
    { x, #x }
constexpr named kStatuses[] = {
    ZVFP_NAME(STATUS_SUCCESS),
    ZVFP_NAME(STATUS_TIMEOUT),
    ZVFP_NAME(STATUS_BUFFER_OVERFLOW),
    ZVFP_NAME(STATUS_DEVICE_BUSY),
    ZVFP_NAME(STATUS_UNEXPECTED),
    ZVFP_NAME(STATUS_UNSUCCESSFUL),
    ZVFP_NAME(STATUS_NOT_IMPLEMENTED),
    ZVFP_NAME(STATUS_ACCESS_VIOLATION),
    ZVFP_NAME(STATUS_INVALID_PARAMETER),
    ZVFP_NAME(STATUS_NO_MEMORY),
    ZVFP_NAME(STATUS_ACCESS_DENIED),
    ZVFP_NAME(STATUS_BUFFER_TOO_SMALL),
    ZVFP_NAME(STATUS_INSUFFICIENT_RESOURCES),
    ZVFP_NAME(STATUS_OBJECT_NAME_NOT_FOUND),
    ZVFP_NAME(STATUS_DEVICE_NOT_READY),
    ZVFP_NAME(STATUS_IO_TIMEOUT),
    ZVFP_NAME(STATUS_NOT_SUPPORTED),
    ZVFP_NAME(STATUS_INTERNAL_ERROR),
    ZVFP_NAME(STATUS_CANCELLED),
    ZVFP_NAME(STATUS_INVALID_DEVICE_STATE),
    ZVFP_NAME(STATUS_DEVICE_PROTOCOL_ERROR),
    ZVFP_NAME(STATUS_INVALID_BUFFER_SIZE),
    ZVFP_NAME(STATUS_RETRY),
    ZVFP_NAME(STATUS_FAIL_CHECK),
    ZVFP_NAME(STATUS_DEVICE_REMOVED),
    ZVFP_NAME(STATUS_INVALID_SIGNATURE),
};
constexpr named kErrors[] = {
    ZVFP_NAME(ERROR_SUCCESS),           ZVFP_NAME(ERROR_INVALID_FUNCTION),     ZVFP_NAME(ERROR_FILE_NOT_FOUND),
    ZVFP_NAME(ERROR_PATH_NOT_FOUND),    ZVFP_NAME(ERROR_ACCESS_DENIED),        ZVFP_NAME(ERROR_INVALID_HANDLE),
    ZVFP_NAME(ERROR_NOT_ENOUGH_MEMORY), ZVFP_NAME(ERROR_INVALID_DATA),         ZVFP_NAME(ERROR_NOT_READY),
    ZVFP_NAME(ERROR_WRITE_FAULT),       ZVFP_NAME(ERROR_GEN_FAILURE),          ZVFP_NAME(ERROR_NOT_SUPPORTED),
    ZVFP_NAME(ERROR_INVALID_PARAMETER), ZVFP_NAME(ERROR_SEM_TIMEOUT),          ZVFP_NAME(ERROR_INSUFFICIENT_BUFFER),
    ZVFP_NAME(ERROR_MORE_DATA),         ZVFP_NAME(ERROR_OPERATION_ABORTED),    ZVFP_NAME(ERROR_IO_PENDING),
    ZVFP_NAME(ERROR_NOT_FOUND),         ZVFP_NAME(ERROR_INTERNAL_ERROR),       ZVFP_NAME(ERROR_TIMEOUT),
    ZVFP_NAME(ERROR_DEVICE_REMOVED),    ZVFP_NAME(ERROR_INVALID_DEVICE_STATE),
};
#undef ZVFP_NAME

// Returns the first row's name whose code matches, or null when none does.
template <size_t N>
const char* find(const named (&table)[N], int32_t code) {
    for (const auto& n : table)
        if (n.code == code) return n.name;
    return nullptr;
}

}  // namespace

std::string zvfp_status_text(int32_t ntstatus) {
    char hex[16];
    // The cast keeps a negative NTSTATUS from printing with a minus sign; "0x" plus eight digits
    // and the terminator fit the 16 bytes.
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(ntstatus));
    const char* name = find(kStatuses, ntstatus);
    return name ? std::string(name) + " (" + hex + ")" : std::string(hex);
}

std::string zvfp_error_text(int32_t win32_error) {
    // Win32 errors are printed in decimal; an unnamed one becomes "system error N".
    const char* name = find(kErrors, win32_error);
    const std::string number = std::to_string(win32_error);
    return name ? std::string(name) + " (" + number + ")" : "system error " + number;
}
