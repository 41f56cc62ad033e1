// The engine adapter's per-pipeline context, its process-wide state and the
// small helpers every entry point shares.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zv_io_ctrl.h"
#include "zvp_winbio_engine.h"

// 32 bytes, zero-filled at attach, kept in the pipeline's engine-context slot.
struct WINIBIO_ENGINE_CONTEXT {
    uint8_t* key;  // from EngineAdapterCreateKey; wiped before it is freed
    uint64_t key_size;
    uint32_t key_identifier;  // handed out with the key
    uint8_t enrolling;        // an enrollment is open
    uint32_t sample_hint;     // touches an enrollment needs; 0 until activation
    uint8_t enroll_subfactor;
    uint8_t image_state;  // result byte of the last accepted sample
    uint8_t remaining;    // its detail byte: touches still needed while enrolling
};
static_assert(sizeof(WINIBIO_ENGINE_CONTEXT) == 32);

constexpr uint8_t ZV_IMAGE_STATE_OK = 0;
constexpr uint8_t ZV_IMAGE_STATE_DUPLICATE = 7;

// Preferred sample format: the one the driver's capture produces.
constexpr uint16_t ZV_FORMAT_OWNER = 0x001B;
constexpr uint16_t ZV_FORMAT_TYPE = 0x0401;

inline zv_sensor_handle zv_engine_sensor(PWINBIO_PIPELINE pipeline) {
    return static_cast<zv_sensor_handle>(pipeline->SensorHandle);
}

// The name of a sample purpose in this adapter's log.
const char* zv_purpose_name(WINBIO_BIR_PURPOSE purpose);

// Discards the key of the context, wiping it first.
void zv_engine_drop_key(WINIBIO_ENGINE_CONTEXT* ctx);

// Process-wide match-fail counter (shared by every pipeline of the process).
uint8_t& zv_match_fail_count();
// A failed identification: counted, and the driver told; at the limit the
// count starts again and the attempts are reported exhausted. Returns
// WINBIO_E_UNKNOWN_ID.
HRESULT zv_count_match_failure(PWINBIO_PIPELINE pipeline);
// A match: the driver is told and the count starts again.
void zv_count_match_success(PWINBIO_PIPELINE pipeline);

// Logs "'name' enter." on construction and "'name, (0x..)' leave(n ms)." with
// the result when the entry returns.
class zv_entry_trace {
public:
    explicit zv_entry_trace(const char* name);
    ~zv_entry_trace();
    HRESULT operator()(HRESULT hr) {
        hr_ = hr;
        return hr;
    }
    zv_entry_trace(const zv_entry_trace&) = delete;
    zv_entry_trace& operator=(const zv_entry_trace&) = delete;

private:
    const char* name_;
    HRESULT hr_ = S_OK;
    uint64_t start_ms_;
};
