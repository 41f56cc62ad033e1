// Identification and verification: the MCU matched the touch during the
// capture; the adapter asks which template matched and maps it to a record
// of the host database. Failed identifications are counted against the
// match-fail limit and every outcome is reported to the driver.
#include <openssl/crypto.h>

#include <cstring>

#include "zv_engine.h"
#include "zv_engine_context.h"
#include "zv_engine_ess.h"
#include "zv_engine_storage.h"
#include "zv_enhanced.h"
#include "zv_log.h"
#include "zv_match_fail_limit.h"
#include "zv_sc_cmd.h"

namespace {

// The identify answer buffer is 64 bytes, while verify reads only ZV_SC_ID_LEN.
// zv_template_matches is given the size of whichever buffer was used.
constexpr size_t kIdentifyAnswerLen = 64;

bool enrollment_open(PWINBIO_PIPELINE pipeline) {
    if (!pipeline->EngineContext->enrolling) return false;
    ZV_LOG_E("Enrollment in progressing ");
    return true;
}

}  // namespace

// Counts a failed match in the shared counter and tells the driver either that one attempt failed
// or, at the limit, that the attempts are exhausted.
HRESULT zv_count_match_failure(PWINBIO_PIPELINE pipeline) {
    uint8_t& count = zv_match_fail_count();
    uint8_t limit = zv_match_fail_limit();
    // The counter is a uint8_t, so an increment at 255 wraps to 0.
    count = static_cast<uint8_t>(count + 1);
    ZV_LOG_I("Match fail %u/%u.", count, limit);
    // Example with limit 5: failures 1 to 4 report a single failed attempt. The fifth resets the
    // count to 0 and reports exhaustion. With a limit of 0 or 1, every failure reports exhaustion.
    if (count < limit) {
        zv_io_ctrl_AdapterMatchFail(zv_engine_sensor(pipeline));
    } else {
        count = 0;
        zv_io_ctrl_AdapterMatchFailExhausted(zv_engine_sensor(pipeline));
    }
    // Always returns WINBIO_E_UNKNOWN_ID, so callers can hand the result straight to trace as
    // their own return value.
    return WINBIO_E_UNKNOWN_ID;
}

// The driver hears of the success before the shared failure count is reset to 0.
void zv_count_match_success(PWINBIO_PIPELINE pipeline) {
    zv_io_ctrl_AdapterMatchSuccess(zv_engine_sensor(pipeline));
    zv_match_fail_count() = 0;
}

HRESULT EngineAdapterVerifyFeatureSet(PWINBIO_PIPELINE pipeline, WINBIO_IDENTITY* identity,
                                      WINBIO_BIOMETRIC_SUBTYPE subfactor, WINBIO_BOOLEAN* match, uint8_t** payload,
                                      size_t* payload_size, uint8_t** hash, size_t* hash_size,
                                      WINBIO_REJECT_DETAIL* reject_detail) {
    // When kZvEss is set, the enhanced verify handles the call and nothing below runs.
    if constexpr (kZvEss)
        return zv_ess_verify(pipeline, identity, subfactor, match, payload, payload_size, hash, hash_size,
                             reject_detail);
    zv_entry_trace trace(__func__);
    if (!pipeline || !identity || !match || !payload || !payload_size || !hash || !hash_size || !reject_detail) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    if (!pipeline->EngineContext) {
        ZV_LOG_E("Invalid device state.");
        return trace(WINBIO_E_INVALID_DEVICE_STATE);
    }
    *reject_detail = 0;
    *payload = nullptr;
    *payload_size = 0;
    *hash = nullptr;
    *hash_size = 0;
    *match = 0;
    if (enrollment_open(pipeline)) return trace(WINBIO_E_ENROLLMENT_IN_PROGRESS);
    if (subfactor == 0) return trace(E_INVALIDARG);
    ZV_LOG_I("Verify type: %d subfactor: %d", identity->Type, subfactor);

    // Only records of the given identity and subfactor are queried. An empty result is reported as
    // WINBIO_E_NO_MATCH rather than as a database error.
    HRESULT hr = zv_storage_query_subject(pipeline, identity, subfactor);
    if (hr == WINBIO_E_DATABASE_NO_RESULTS) {
        ZV_LOG_I("No records in the database.");
        return trace(WINBIO_E_NO_MATCH);
    }
    if (FAILED(hr)) {
        ZV_LOG_E("QueryBySubject ... 0x%8x", static_cast<unsigned>(hr));
        return trace(hr);
    }
    if (hr = zv_storage_first(pipeline); FAILED(hr)) {
        ZV_LOG_E("FirstRecord ... 0x%8x", static_cast<unsigned>(hr));
        return trace(hr);
    }
    WINBIO_STORAGE_RECORD record;
    // Only the first record of the subject's result set is compared with the MCU's answer.
    if (hr = zv_storage_current(pipeline, &record); FAILED(hr)) {
        ZV_LOG_E("GetCurrentRecord ... 0x%8x", static_cast<unsigned>(hr));
        return trace(hr);
    }
    uint8_t answer[ZV_SC_ID_LEN] = {};
    // No path of this verify reports success or failure to the driver or touches the failure
    // count.
    int32_t rc =
        zv_io_ctrl_WriteReadData(zv_engine_sensor(pipeline), 2, ZV_SC_CMD_IDENTIFY, nullptr, 0, answer, sizeof(answer));
    if (rc != 0) {
        ZV_LOG_E("zv_io_ctrl_WriteReadData(.., ZV_SC_CMD_IDENTIFY, ..) = '%x' failed", static_cast<unsigned>(rc));
        // A failed exchange with the MCU is reported as WINBIO_E_NO_MATCH, not as a transport
        // error.
        return trace(WINBIO_E_NO_MATCH);
    }
    if (!zv_template_matches(record, answer, sizeof(answer))) {
        ZV_LOG_I("Identify failed");
        return trace(WINBIO_E_NO_MATCH);
    }
    // On a match, *payload points at the record's payload blob, and the hash outputs stay null.
    ZV_LOG_I("identity success");
    *payload = record.PayloadBlob;
    *payload_size = record.PayloadBlobSize;
    *match = 1;
    return trace(S_OK);
}

HRESULT EngineAdapterIdentifyFeatureSet(PWINBIO_PIPELINE pipeline, WINBIO_IDENTITY* identity,
                                        WINBIO_BIOMETRIC_SUBTYPE* subfactor, uint8_t** payload, size_t* payload_size,
                                        uint8_t** hash, size_t* hash_size, WINBIO_REJECT_DETAIL* reject_detail) {
    if constexpr (kZvEss)
        return zv_ess_identify(pipeline, identity, subfactor, payload, payload_size, hash, hash_size, reject_detail);
    zv_entry_trace trace(__func__);
    if (!pipeline || !identity || !subfactor || !payload || !payload_size || !hash || !hash_size || !reject_detail) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    if (!pipeline->EngineContext) {
        ZV_LOG_E("Invalid device state.");
        return trace(WINBIO_E_INVALID_DEVICE_STATE);
    }
    std::memset(identity, 0, sizeof(*identity));
    *subfactor = 1;
    *payload = nullptr;
    *payload_size = 0;
    *hash = nullptr;
    *hash_size = 0;
    *reject_detail = 0;
    if (enrollment_open(pipeline)) return trace(WINBIO_E_ENROLLMENT_IN_PROGRESS);

    size_t count = 0;
    // Every record is queried for matching. The count bounds the scan below.
    HRESULT hr = zv_storage_query_all_for_match(pipeline, true, &count);
    if (FAILED(hr)) return trace(hr);
    ZV_LOG_I("Found %zu records in the result set", count);

    uint8_t answer[kIdentifyAnswerLen] = {};
    int32_t rc =
        zv_io_ctrl_WriteReadData(zv_engine_sensor(pipeline), 2, ZV_SC_CMD_IDENTIFY, nullptr, 0, answer, sizeof(answer));
    // A failed exchange with the MCU is counted as a failed attempt and returns
    // WINBIO_E_UNKNOWN_ID.
    if (rc != 0) return trace(zv_count_match_failure(pipeline));
    ZV_LOG_D("Template ID:");
    if (hr = zv_storage_first(pipeline); FAILED(hr)) {
        ZV_LOG_E("FirstRecord(..) = '%x' failed", static_cast<unsigned>(hr));
        return trace(hr);
    }
    for (size_t visited = 1; visited <= count; ++visited) {
        WINBIO_STORAGE_RECORD record;
        if (hr = zv_storage_current(pipeline, &record); FAILED(hr)) {
            ZV_LOG_E("GetCurrentRecord(..) = '%x' failed", static_cast<unsigned>(hr));
            // A record that cannot be read ends the scan with WINBIO_E_UNKNOWN_ID, and the attempt
            // is not counted.
            return trace(WINBIO_E_UNKNOWN_ID);
        }
        ZV_LOG_D("Identity type: %d subFactor:%x, secureID:", record.Identity->Type, record.SubFactor);
        if (zv_template_matches(record, answer, sizeof(answer))) {
            *identity = *record.Identity;
            *subfactor = record.SubFactor;
            *payload = record.PayloadBlob;
            *payload_size = record.PayloadBlobSize;
            // A match resets the failure count and informs the driver before returning the
            // record's identity, subfactor and payload.
            zv_count_match_success(pipeline);
            return trace(S_OK);
        }
        if (FAILED(zv_storage_next(pipeline))) break;
    }
    // Reached when no record matched within count visits, or when moving to the next record
    // failed. Both cases are counted.
    return trace(zv_count_match_failure(pipeline));
}

// Presence detection is not done: after the pointer checks it reports zero presences and success.
HRESULT EngineAdapterIdentifyAll(PWINBIO_PIPELINE pipeline, size_t* presence_count, WINBIO_PRESENCE** presence) {
    zv_entry_trace trace(__func__);
    if (!pipeline || !presence_count || !presence) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    *presence_count = 0;
    *presence = nullptr;
    return trace(S_OK);
}
