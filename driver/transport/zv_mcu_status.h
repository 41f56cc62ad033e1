// Texts of the MCU's one-byte status codes.
#pragma once
#include <cstdint>

// Never null; codes outside the table give "return value not define".
const char* zv_GetMcuStatusText(uint8_t code);
