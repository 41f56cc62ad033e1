// Identification and verification in the enhanced library: the MCU answers
// the tag of the template that matched (the identity and finger,
// zv_mcu_tag.h) and a MAC over the caller's nonce and that tag; plain
// identify and verify put a fixed challenge. What is reported to the driver
// is the outcome of the entry the framework called: a verify that found
// another identity or finger is a failed attempt, never a match.
#include <openssl/crypto.h>

#include <cstring>

#include "zv_authenticated_answer.h"
#include "zv_db_records.h"
#include "zv_engine.h"
#include "zv_engine_context.h"
#include "zv_engine_ess.h"
#include "zv_engine_pending.h"
#include "zv_engine_storage.h"
#include "zv_log.h"
#include "zv_sc_cmd.h"

// The fixed challenge that plain identify and verify hand to the MCU in place of a caller's nonce.
// Its sizeof is what goes out as nonce_size, so resizing the array changes the length sent. The
// trailing zeros are part of the bytes sent.
const uint8_t kZvEssChallenge[32] = {'z', 'e', 'r', 'i', 'n', 'f', 'p', ' ', 'e', 'n', 'h', 'a', 'n', 'c', 'e', 'd',
                                     ' ', 'c', 'h', 'a', 'l', 'l', 'e', 'n', 'g', 'e', ' ', 'v', '1', 0,   0,   0};

namespace {

// The outcome of a quiet identify. hr is S_OK on a match. Otherwise counts tells the caller
// whether to charge a failed attempt, and hr is the error to report when it is not charged.
struct match_result {
    HRESULT hr = WINBIO_E_UNKNOWN_ID;
    bool counts = false;  // a failed attempt, to be counted against the limit
};

// The authenticated identify without telling the driver: S_OK with the
// matching record's identity and finger, or a failure and whether it counts.
match_result identify_quietly(PWINBIO_PIPELINE pipeline, const uint8_t* nonce, size_t nonce_size,
                              WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE* subfactor,
                              WINBIO_REJECT_DETAIL* reject_detail, uint8_t** authentication,
                              size_t* authentication_size) {
    // Outputs are reset first, so every early return leaves a zeroed identity, subfactor 1, reject
    // detail 0 and no authentication buffer.
    std::memset(identity, 0, sizeof(*identity));
    *subfactor = 1;
    *reject_detail = 0;
    *authentication = nullptr;
    *authentication_size = 0;
    match_result m;
    size_t count = 0;
    // A failed storage query returns before the MCU is asked. Its HRESULT is kept and m.counts
    // stays false, so callers pass that error on instead of counting a failed attempt.
    if (HRESULT hr = zv_storage_query_all_for_match(pipeline, false, &count); FAILED(hr)) {
        m.hr = hr;
        return m;
    }
    zv_authenticated_answer answer;
    // The nonce goes to the MCU in the request. Both the tag read by answer.id() and the MAC
    // handed out by keep_mac() come from this one answer buffer.
    const int32_t rc = zv_io_ctrl_WriteReadData(zv_engine_sensor(pipeline), 2, ZV_SC_CMD_IDENTIFY_AUTHENTICATED, nonce,
                                                nonce_size, answer.bytes, sizeof(answer.bytes));
    if (rc != 0) {
        ZV_LOG_E("zv_io_ctrl_WriteReadData(.., ZV_SC_CMD_IDENTIFY_AUTHENTICATED, ..) = '%x' failed",
                 static_cast<unsigned>(rc));
        // A failed exchange with the MCU is counted as a failed attempt, the same as a touch that
        // matched no record.
        m.counts = true;
        return m;
    }
    // Failing to position on the first record returns m as initialised: WINBIO_E_UNKNOWN_ID, not
    // counted.
    if (HRESULT hr = zv_storage_first(pipeline); FAILED(hr)) {
        ZV_LOG_E("FirstRecord(..) = '%x' failed", static_cast<unsigned>(hr));
        return m;
    }
    // Visits at most count records, the number the query reported, and stops early if moving to
    // the next record fails. For example, with count 3 and a match on the second record, it
    // returns after two visits.
    for (size_t visited = 1; visited <= count; ++visited) {
        WINBIO_STORAGE_RECORD record;
        if (HRESULT hr = zv_storage_current(pipeline, &record); FAILED(hr)) {
            ZV_LOG_E("GetCurrentRecord(..) = '%x' failed", static_cast<unsigned>(hr));
            return m;
        }
        // The record's template is compared with the first ZV_SC_ID_LEN bytes of the answer, the
        // tag of the template the MCU matched.
        if (zv_template_matches(record, answer.id(), ZV_SC_ID_LEN)) {
            ZV_LOG_I("identity success");
            *identity = *record.Identity;
            *subfactor = record.SubFactor;
            *authentication = answer.keep_mac();
            *authentication_size = ZV_SC_ID_LEN;
            m.hr = S_OK;
            return m;
        }
        // A failed move leaves the loop for the counted failure below, the same as running out of
        // records.
        if (FAILED(zv_storage_next(pipeline))) break;
    }
    ZV_LOG_I("Identify failed");
    m.counts = true;
    return m;
}

// True when no engine context is attached. Callers then refuse with WINBIO_E_INVALID_DEVICE_STATE
// before touching any output.
bool invalid_state(PWINBIO_PIPELINE pipeline) {
    if (!pipeline->EngineContext) {
        ZV_LOG_E("Invalid device state.");
        return true;
    }
    return false;
}

// True while an enrollment is open, and identify and verify then refuse with
// WINBIO_E_ENROLLMENT_IN_PROGRESS.
bool enrollment_open(PWINBIO_PIPELINE pipeline) {
    if (!pipeline->EngineContext->enrolling) return false;
    ZV_LOG_E("Enrollment in progressing ");
    return true;
}

// Whether the identity and finger found are the ones to verify: the same
// identity (the storage's identity rules; a wildcard verifies no one) and the
// same finger.
bool verifies(const WINBIO_IDENTITY& wanted, WINBIO_BIOMETRIC_SUBTYPE wanted_sub, const WINBIO_IDENTITY& found,
              WINBIO_BIOMETRIC_SUBTYPE found_sub) {
    if (wanted.Type == WINBIO_ID_TYPE_WILDCARD || found_sub != wanted_sub) return false;
    bool match = false;
    // Both a return of S_OK and match set to true are needed. Any other HRESULT from
    // _MatchIdentity counts as a mismatch.
    return _MatchIdentity(&wanted, wanted_sub, &found, found_sub, &match) == S_OK && match;
}

}  // namespace

HRESULT zv_ess_identify_authenticated(PWINBIO_PIPELINE pipeline, const uint8_t* nonce, size_t nonce_size,
                                      WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE* subfactor,
                                      WINBIO_REJECT_DETAIL* reject_detail, uint8_t** authentication,
                                      size_t* authentication_size) {
    zv_entry_trace trace("EngineAdapterIdentifyFeatureSetAuthenticated");
    // Every output and the nonce must be non-null. nonce_size is not checked, so a zero length is
    // passed through to the MCU.
    if (!pipeline || !nonce || !identity || !subfactor || !reject_detail || !authentication || !authentication_size) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    if (invalid_state(pipeline)) return trace(WINBIO_E_INVALID_DEVICE_STATE);
    const match_result m = identify_quietly(pipeline, nonce, nonce_size, identity, subfactor, reject_detail,
                                            authentication, authentication_size);
    // Only a match reports success to the driver, which also resets the shared failure count to 0.
    if (m.hr == S_OK) {
        zv_count_match_success(pipeline);
        return trace(S_OK);
    }
    if (m.counts) zv_count_match_failure(pipeline);
    // A counted failure is always reported as WINBIO_E_UNKNOWN_ID. An uncounted one passes its own
    // HRESULT, for example the error of a failed storage query.
    return trace(m.counts ? WINBIO_E_UNKNOWN_ID : m.hr);
}

HRESULT zv_ess_identify(PWINBIO_PIPELINE pipeline, WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE* subfactor,
                        uint8_t** payload, size_t* payload_size, uint8_t** hash, size_t* hash_size,
                        WINBIO_REJECT_DETAIL* reject_detail) {
    zv_entry_trace trace("EngineAdapterIdentifyFeatureSet");
    if (!pipeline || !identity || !subfactor || !payload || !payload_size || !hash || !hash_size || !reject_detail) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    if (invalid_state(pipeline)) return trace(WINBIO_E_INVALID_DEVICE_STATE);
    *payload = nullptr;
    *payload_size = 0;
    *hash = nullptr;
    *hash_size = 0;
    std::memset(identity, 0, sizeof(*identity));
    *subfactor = 1;
    *reject_detail = 0;
    // The enrollment check comes after the outputs are cleared, so a refusal still leaves them
    // zeroed.
    if (enrollment_open(pipeline)) return trace(WINBIO_E_ENROLLMENT_IN_PROGRESS);
    WINBIO_IDENTITY found{};
    WINBIO_BIOMETRIC_SUBTYPE found_sub = 0;
    WINBIO_REJECT_DETAIL detail = 0;
    uint8_t* authentication = nullptr;
    size_t authentication_size = 0;
    // The call goes through the pipeline's engine interface table, with the fixed challenge as
    // nonce. The answer lands in locals, so the caller's identity and subfactor are written only
    // on success.
    const HRESULT hr = pipeline->EngineInterface->IdentifyFeatureSetAuthenticated(
        pipeline, kZvEssChallenge, sizeof(kZvEssChallenge), &found, &found_sub, &detail, &authentication,
        &authentication_size);
    // Every failure, whatever its HRESULT, is reported as WINBIO_E_UNKNOWN_ID, with the reject
    // detail the call produced.
    if (FAILED(hr)) {
        ZV_LOG_I("IdentifyFeatureSet no Match");
        *reject_detail = detail;
        return trace(WINBIO_E_UNKNOWN_ID);
    }
    // At this point *subfactor still holds the default 1 set above, so the log shows it beside the
    // found value.
    ZV_LOG_I("subfactor: %d  tmpsubfactor: %d", *subfactor, found_sub);
    *identity = found;
    *subfactor = found_sub;
    ZV_LOG_I("IdentifyFeatureSet Match");
    return trace(S_OK);
}

HRESULT zv_ess_verify(PWINBIO_PIPELINE pipeline, WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE subfactor,
                      WINBIO_BOOLEAN* match, uint8_t** payload, size_t* payload_size, uint8_t** hash, size_t* hash_size,
                      WINBIO_REJECT_DETAIL* reject_detail) {
    zv_entry_trace trace("EngineAdapterVerifyFeatureSet");
    if (!pipeline || !identity || !match || !payload || !payload_size || !hash || !hash_size || !reject_detail) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    if (invalid_state(pipeline)) return trace(WINBIO_E_INVALID_DEVICE_STATE);
    *reject_detail = 0;
    *payload = nullptr;
    *payload_size = 0;
    *hash = nullptr;
    *hash_size = 0;
    *match = 0;
    if (enrollment_open(pipeline)) return trace(WINBIO_E_ENROLLMENT_IN_PROGRESS);
    // A subfactor of 0 is refused before any exchange with the MCU, so it is never counted as an
    // attempt.
    if (subfactor == 0) return trace(E_INVALIDARG);
    WINBIO_IDENTITY found{};
    WINBIO_BIOMETRIC_SUBTYPE found_sub = 0;
    uint8_t* authentication = nullptr;
    size_t authentication_size = 0;
    // Verify runs the same quiet identify over all records and then compares the result itself. A
    // fixed challenge stands in for a nonce, because the verify entry takes none.
    const match_result m = identify_quietly(pipeline, kZvEssChallenge, sizeof(kZvEssChallenge), &found, &found_sub,
                                            reject_detail, &authentication, &authentication_size);
    if (m.hr != S_OK) {
        if (m.counts) zv_count_match_failure(pipeline);
        ZV_LOG_I("Verify no Match");
        // Example: a counted failure becomes WINBIO_E_UNKNOWN_ID and is then reported as
        // WINBIO_E_NO_MATCH, as is WINBIO_E_BAD_CAPTURE. An uncounted storage error passes through
        // unchanged.
        const HRESULT hr = m.counts ? WINBIO_E_UNKNOWN_ID : m.hr;
        return trace(hr == WINBIO_E_UNKNOWN_ID || hr == WINBIO_E_BAD_CAPTURE ? WINBIO_E_NO_MATCH : hr);
    }
    if (!verifies(*identity, subfactor, found, found_sub)) {
        // The touch is another enrolled finger: a failed attempt like a
        // stranger's, so it can never clear the driver's lockout.
        zv_count_match_failure(pipeline);
        ZV_LOG_I("Verify no Match");
        // S_OK with *match still 0 reports that the check ran and did not match.
        return trace(S_OK);
    }
    // Success reaches the driver only for the identity and finger that were asked for.
    zv_count_match_success(pipeline);
    ZV_LOG_I("Verify Match");
    *match = 1;
    return trace(S_OK);
}

HRESULT zv_ess_pipeline_init(PWINBIO_PIPELINE pipeline) {
    zv_entry_trace trace("EngineAdapterPipelineInit");
    if (!pipeline) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    // Changes a crash or a failure left half done are settled first, so the
    // count below is the reader's count after them.
    zv_engine_settle_pending(pipeline);
    // 0xFF is the starting value, so a read that does not fill count cannot present 0.
    uint8_t count = 0xFF;
    const int32_t rc = zv_io_ctrl_WriteReadData(zv_engine_sensor(pipeline), 1, ZV_SC_CMD_MCU_ENROLL_COUNT, nullptr, 0,
                                                &count, sizeof(count));
    // A failed count query leaves the host database untouched and still reports S_OK, so pipeline
    // initialisation goes on.
    if (rc != 0) {
        ZV_LOG_E("zv_io_ctrl_WriteReadData(..ZV_SC_CMD_MCU_ENROLL_COUNT..) = '%x' failed", static_cast<unsigned>(rc));
        return trace(S_OK);
    }
    ZV_LOG_I("Mcu templates number: %d", count);
    // Only a successful read of zero templates clears the host records, so the host and the MCU
    // agree that both are empty.
    if (count == 0) {
        ZV_LOG_I("Mcu enroll templates empty, sync database!");
        ClearOrphanHostRecords(pipeline);
    }
    return trace(S_OK);
}
