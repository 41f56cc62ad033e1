// Which MCU commands are classified: they may only travel encrypted inside an
// ACTIVE session. Every other code is plaintext-only.
#pragma once
#include <cstdint>

bool zv_IsClassifiedCommand(uint8_t cmd);
