// Names for the status codes zvfp prints: "STATUS_IO_TIMEOUT (0xC00000B5)",
// "ERROR_NOT_READY (21)". A code without a name is printed as its number.
#pragma once
#include <cstdint>
#include <string>

std::string zvfp_status_text(int32_t ntstatus);
std::string zvfp_error_text(int32_t win32_error);
