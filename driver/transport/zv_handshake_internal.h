// Helpers shared by the handshake steps.
#pragma once
#include <cstdint>

struct DEVICE_CONTEXT;

enum class zv_handshake_step : uint8_t { kex, kc };

// Response time-out (seconds) of a handshake read. Consumes the one-shot
// resume override (m_ResumeTimeoutOverrideMs, exchanged with 0): a non-zero
// override gives ceil(ms / 1000) s and a log line naming the step; otherwise
// 2 s.
uint32_t zv_HandshakeReadTimeout(DEVICE_CONTEXT* ctx, zv_handshake_step step);

constexpr uint32_t ZV_HANDSHAKE_READ_TIMEOUT_S = 2;
