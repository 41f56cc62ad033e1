/*
 * Picks the read timeout, in seconds, for one handshake read. A pending resume override in
 * milliseconds is taken once and rounded up; otherwise the default applies.
 */
#include "zv_device_context.h"
#include "zv_handshake_internal.h"
#include "zv_log.h"

uint32_t zv_HandshakeReadTimeout(DEVICE_CONTEXT* ctx, zv_handshake_step step) {
    // D0 entry sets the override from another thread; whichever handshake read
    // runs first takes it.
    const uint32_t ms = ctx->m_ResumeTimeoutOverrideMs.exchange(0);
    if (ms == 0) return ZV_HANDSHAKE_READ_TIMEOUT_S;
    // Rounds up: 1 ms gives 1 s, 4000 gives 4 and 4001 gives 5. Adding in 64 bits keeps values
    // near the top of uint32 from wrapping.
    const uint32_t s = static_cast<uint32_t>((static_cast<uint64_t>(ms) + 999) / 1000);
    if (step == zv_handshake_step::kex)
        ZV_LOG_I("Transport KEX: resume timeout override active (%lu ms -> %lu s).", static_cast<unsigned long>(ms),
                 static_cast<unsigned long>(s));
    else
        ZV_LOG_I("Transport KC: resume timeout override active (%lu ms -> %lu s).", static_cast<unsigned long>(ms),
                 static_cast<unsigned long>(s));
    return s;
}
