// Status codes of the platform: NTSTATUS values for the driver, system error
// codes for the registry and files, HRESULT helpers for adapters and service.
#pragma once
#include <cstdint>

using NTSTATUS = int32_t;
using HRESULT = int32_t;

// zvp_nt reinterprets the unsigned literal as signed, so any code with the top bit set comes out
// negative: 0xC0000001 becomes -1073741823.
constexpr NTSTATUS zvp_nt(uint32_t v) { return static_cast<NTSTATUS>(v); }
// Only the sign is tested: zero and every positive value count as success.
constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

constexpr NTSTATUS STATUS_SUCCESS = 0;
// This value is positive, so NT_SUCCESS holds for it; a caller must compare against it explicitly
// to tell a timeout from success.
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
// The 0x8 codes from here to 0x8000FFFF are negative like the 0xC codes below, so NT_SUCCESS is
// false for them as well.
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = zvp_nt(0x80000005);
constexpr NTSTATUS STATUS_DEVICE_BUSY = zvp_nt(0x80000011);
constexpr NTSTATUS STATUS_UNEXPECTED = zvp_nt(0x8000FFFF);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = zvp_nt(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = zvp_nt(0xC0000002);
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = zvp_nt(0xC0000005);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = zvp_nt(0xC000000D);
constexpr NTSTATUS STATUS_NO_MEMORY = zvp_nt(0xC0000017);
constexpr NTSTATUS STATUS_ACCESS_DENIED = zvp_nt(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = zvp_nt(0xC0000023);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = zvp_nt(0xC000009A);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = zvp_nt(0xC0000034);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = zvp_nt(0xC00000A3);
constexpr NTSTATUS STATUS_IO_TIMEOUT = zvp_nt(0xC00000B5);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = zvp_nt(0xC00000BB);
constexpr NTSTATUS STATUS_INTERNAL_ERROR = zvp_nt(0xC00000E5);
constexpr NTSTATUS STATUS_CANCELLED = zvp_nt(0xC0000120);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = zvp_nt(0xC0000184);
constexpr NTSTATUS STATUS_DEVICE_PROTOCOL_ERROR = zvp_nt(0xC0000186);
constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = zvp_nt(0xC0000206);
constexpr NTSTATUS STATUS_RETRY = zvp_nt(0xC000022D);
constexpr NTSTATUS STATUS_FAIL_CHECK = zvp_nt(0xC0000229);
constexpr NTSTATUS STATUS_DEVICE_REMOVED = zvp_nt(0xC00002B6);
constexpr NTSTATUS STATUS_INVALID_SIGNATURE = zvp_nt(0xC000A000);

// System error codes (registry, files, named objects).
constexpr int32_t ERROR_SUCCESS = 0;
// These codes are positive, so SUCCEEDED or NT_SUCCESS would pass them; they must go through
// zvp_hresult_from_error before being tested as an HRESULT.
constexpr int32_t ERROR_FILE_NOT_FOUND = 2;
constexpr int32_t ERROR_PATH_NOT_FOUND = 3;
constexpr int32_t ERROR_ACCESS_DENIED = 5;
constexpr int32_t ERROR_INVALID_HANDLE = 6;
constexpr int32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr int32_t ERROR_INVALID_DATA = 13;
constexpr int32_t ERROR_WRITE_FAULT = 29;
constexpr int32_t ERROR_GEN_FAILURE = 31;
constexpr int32_t ERROR_SHARING_VIOLATION = 32;
constexpr int32_t ERROR_LOCK_VIOLATION = 33;
constexpr int32_t ERROR_FILE_EXISTS = 80;
constexpr int32_t ERROR_INVALID_PARAMETER = 87;
constexpr int32_t ERROR_DISK_FULL = 112;
constexpr int32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr int32_t ERROR_NOT_LOCKED = 158;
constexpr int32_t ERROR_ALREADY_EXISTS = 183;
constexpr int32_t ERROR_MORE_DATA = 234;
constexpr int32_t ERROR_NO_MORE_ITEMS = 259;
constexpr int32_t ERROR_NOT_OWNER = 288;
constexpr int32_t ERROR_TIMEOUT = 1460;

// Generic HRESULTs of the adapters and the service.
constexpr HRESULT S_OK = 0;
// S_FALSE is positive, so SUCCEEDED holds and only a comparison with S_OK distinguishes it.
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_POINTER = zvp_nt(0x80004003);
constexpr HRESULT E_FAIL = zvp_nt(0x80004005);
constexpr HRESULT E_OUTOFMEMORY = zvp_nt(0x8007000E);
// This equals zvp_hresult_from_error(ERROR_INVALID_PARAMETER), since 87 is 0x57.
constexpr HRESULT E_INVALIDARG = zvp_nt(0x80070057);
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// A system error code becomes an HRESULT: 0 and negative values stay, a
// positive code becomes 0x80070000 plus its low 16 bits.
constexpr HRESULT zvp_hresult_from_error(int32_t code) {
    // For example, ERROR_ACCESS_DENIED (5) becomes 0x80070005, which is negative. A code above
    // 0xFFFF loses its high bits: 70000 (0x11170) becomes 0x80071170. A negative argument is
    // assumed to already be an HRESULT and passes through unchanged.
    return code <= 0 ? code : static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(code) & 0xFFFFu));
}
