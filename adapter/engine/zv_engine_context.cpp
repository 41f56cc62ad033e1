/*
 * Holds the helpers the engine entries share: log names for purposes, key disposal, one
 * process-wide match-fail counter, and an entry tracer whose destructor logs the result last
 * passed to its call operator.
 */
#include "zv_engine_context.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "zv_log.h"
#include "zvp_clock.h"

const char* zv_purpose_name(WINBIO_BIR_PURPOSE purpose) {
    switch (purpose) {
        case WINBIO_NO_PURPOSE_AVAILABLE:
            return "No available";
        case WINBIO_PURPOSE_VERIFY:
            return "Verify";
        case WINBIO_PURPOSE_IDENTIFY:
            return "Identify";
        case WINBIO_PURPOSE_ENROLL:
            return "Enroll";
        case WINBIO_PURPOSE_ENROLL_FOR_VERIFICATION:
            return "Enroll for verification";
        case WINBIO_PURPOSE_ENROLL_FOR_IDENTIFICATION:
            return "Enroll for identification";
        case WINBIO_PURPOSE_AUDIT:
            return "Audit";
        default:
            return "Unknown";
    }
}

// Wipes key_size bytes before freeing, so key_size must match the allocation. With no key, only
// the fields are reset, so a second call changes nothing.
void zv_engine_drop_key(WINIBIO_ENGINE_CONTEXT* ctx) {
    if (ctx->key) {
        OPENSSL_cleanse(ctx->key, ctx->key_size);
        std::free(ctx->key);
    }
    ctx->key = nullptr;
    ctx->key_size = 0;
    ctx->key_identifier = 0;
}

// A function-local static gives one counter per process. Callers write through the returned
// reference, as in zv_match_fail_count() = 0.
uint8_t& zv_match_fail_count() {
    static uint8_t count = 0;
    return count;
}

zv_entry_trace::zv_entry_trace(const char* name) : name_(name), start_ms_(zvp_tick_ms()) {
    ZV_LOG_I("'%s' enter.", name_);
}

// Logs S_OK unless the entry returned through trace(...). The elapsed time is the tick difference
// cast to int.
zv_entry_trace::~zv_entry_trace() {
    ZV_LOG_I("'%s, (0x%x)' leave(%d ms).", name_, static_cast<unsigned>(hr_),
             static_cast<int>(zvp_tick_ms() - start_ms_));
}
