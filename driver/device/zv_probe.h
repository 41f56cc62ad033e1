// The firmware probe of bring-up: the version command as a raw plaintext
// frame, sent before any session exists. The application firmware may drop
// it (it accepts only the key exchange in plaintext); the bootloader answers.
#pragma once
#include <cstdint>

#include "zvp_status.h"

class ZV_USB_OBJ;

// Writes 02 00 01 30 31, reads up to 128 bytes within 1 second and copies the
// version text (NUL-terminated, at most 124 characters and capacity - 1) into
// buffer.
NTSTATUS ProbeMcuVersionPlaintext(ZV_USB_OBJ* transport, char* buffer, uint32_t capacity, uint32_t* out_len);
