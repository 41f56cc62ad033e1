// Enrollment: the MCU opens an enrollment and hands out a template
// identifier, builds the template over the touches, and commits it; the host
// keeps a record tying the identity and finger to that identifier.
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zv_adapter_result.h"
#include "zv_engine.h"
#include "zv_engine_context.h"
#include "zv_engine_ess.h"
#include "zv_engine_open_template.h"
#include "zv_engine_pending.h"
#include "zv_engine_storage.h"
#include "zv_enhanced.h"
#include "zv_log.h"
#include "zv_mcu_tag.h"
#include "zv_pending_mark.h"
#include "zv_sc_cmd.h"

namespace {

// The enhanced library's stored template: a sequence number, incremented
// before each commit (process-wide; 255 wraps to 0). Each commit stores the
// number it took, whatever another pipeline's commit takes meanwhile.
[[maybe_unused]] std::atomic<uint8_t> g_enroll_sequence{0};  // unused by the standard library
// The status structure the enhanced library fills.
constexpr size_t kEssEnrollmentStatusSize = 364;

constexpr int32_t kMcuSlotsFull = 0x30;
constexpr int32_t kRealmOwnerProof = 0x51;
constexpr int32_t kRealmEmpty = 0x52;

// A template identifier on the stack, wiped on every way out.
struct wiped_id {
    uint8_t bytes[ZV_SC_ID_LEN] = {};
    wiped_id() = default;
    ~wiped_id() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
    wiped_id(const wiped_id&) = delete;
    wiped_id& operator=(const wiped_id&) = delete;
};

// The 32 bytes the commit tags the MCU's template with: the identifier the
// MCU handed out when this pipeline's enrollment opened, or in the enhanced
// library the identity and finger.
bool commit_tag(const WINIBIO_ENGINE_CONTEXT* ctx, const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subfactor,
                uint8_t tag[ZV_SC_ID_LEN]) {
    if constexpr (kZvEss) return zv_mcu_finger_tag(identity, subfactor, tag);
    zv_open_template_get(ctx, tag);
    return true;
}

// The record's template: the identifier the commit sent (`tag`), or the
// enhanced library's sequence number (taken here into `sequence`, once the
// commit went through).
void set_record_template(WINBIO_STORAGE_RECORD* record, uint8_t tag[ZV_SC_ID_LEN], uint8_t* sequence) {
    if constexpr (kZvEss) {
        *sequence = ++g_enroll_sequence;
        record->TemplateBlob = sequence;
        record->TemplateBlobSize = 1;
        return;
    }
    record->TemplateBlob = tag;
    record->TemplateBlobSize = ZV_SC_ID_LEN;
}

bool missing_context(PWINBIO_PIPELINE pipeline) {
    if (pipeline->EngineContext) return false;
    ZV_LOG_E("Invalid device state.");
    return true;
}

}  // namespace

HRESULT EngineAdapterCreateEnrollment(PWINBIO_PIPELINE pipeline) {
    if constexpr (kZvEss) return zv_ess_create_enrollment(pipeline);
    zv_entry_trace trace(__func__);
    if (!pipeline) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    if (missing_context(pipeline)) return trace(WINBIO_E_INVALID_DEVICE_STATE);
    WINIBIO_ENGINE_CONTEXT* ctx = pipeline->EngineContext;
    if (ctx->enrolling) pipeline->EngineInterface->DiscardEnrollment(pipeline);

    // The identifier is this pipeline's alone: another reader's enrollment
    // opened in this process meanwhile never changes what this commit sends.
    zv_open_template_drop(ctx);
    wiped_id id;
    int32_t rc = zv_io_ctrl_WriteReadData(zv_engine_sensor(pipeline), 1, ZV_SC_CMD_CREAT_ENROLLMENT, nullptr, 0,
                                          id.bytes, sizeof(id.bytes));
    if (rc == kMcuSlotsFull) {
        ZV_LOG_W("MCU template slots full (0x30) on create-enrollment.");
        return trace(WINBIO_E_DATABASE_FULL);
    }
    if (rc == kRealmOwnerProof || rc == kRealmEmpty) {
        ZV_LOG_W("Realm gate code 0x%x on ZV_SC_CMD_CREAT_ENROLLMENT.", static_cast<unsigned>(rc));
        return trace(WINBIO_E_INVALID_DEVICE_STATE);
    }
    if (rc != 0) {
        ZV_LOG_E("zv_io_ctrl_WriteReadData(..ZV_SC_CMD_CREAT_ENROLLMENT..) = '%x' failed", static_cast<unsigned>(rc));
        return trace(WINBIO_E_INVALID_DEVICE_STATE);
    }
    zv_open_template_keep(ctx, id.bytes);
    ctx->enroll_subfactor = 0;
    ctx->enrolling = 1;
    zv_match_fail_count() = 0;
    return trace(S_OK);
}

HRESULT EngineAdapterUpdateEnrollment(PWINBIO_PIPELINE pipeline, WINBIO_REJECT_DETAIL* reject_detail) {
    zv_entry_trace trace(__func__);
    if (!pipeline || !reject_detail) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    if (missing_context(pipeline)) return trace(WINBIO_E_INVALID_DEVICE_STATE);
    WINIBIO_ENGINE_CONTEXT* ctx = pipeline->EngineContext;
    if (ctx->image_state == ZV_IMAGE_STATE_DUPLICATE) {
        pipeline->EngineInterface->DiscardEnrollment(pipeline);
        ZV_LOG_E("context->acceptSampleData.state %d...", ctx->image_state);
        return trace(WINBIO_E_DUPLICATE_ENROLLMENT);
    }
    if (!ctx->enrolling) {
        ZV_LOG_E("Invalid device state");
        return trace(WINBIO_E_INVALID_DEVICE_STATE);
    }
    *reject_detail = 0;
    return trace(ctx->remaining != 0 ? WINBIO_I_MORE_DATA : S_OK);
}

HRESULT EngineAdapterGetEnrollmentStatus(PWINBIO_PIPELINE pipeline, WINBIO_REJECT_DETAIL* reject_detail) {
    zv_entry_trace trace(__func__);
    if (!pipeline || !reject_detail || !pipeline->EngineContext) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    *reject_detail = 0;
    if (!pipeline->EngineContext->enrolling) {
        ZV_LOG_E("Invalid device state");
        return trace(WINBIO_E_INVALID_DEVICE_STATE);
    }
    return trace(WINBIO_I_MORE_DATA);
}

HRESULT EngineAdapterCheckForDuplicate(PWINBIO_PIPELINE pipeline, WINBIO_IDENTITY* identity,
                                       WINBIO_BIOMETRIC_SUBTYPE* subfactor, WINBIO_BOOLEAN* duplicate) {
    zv_entry_trace trace(__func__);
    if (!pipeline || !identity || !subfactor || !duplicate) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    if (missing_context(pipeline)) return trace(WINBIO_E_INVALID_DEVICE_STATE);
    std::memset(identity, 0, sizeof(*identity));
    *subfactor = 0;
    *duplicate = 0;

    HRESULT hr = zv_storage_query_all(pipeline);
    size_t count = 0;
    if (hr == WINBIO_E_DATABASE_NO_RESULTS) {
        ZV_LOG_W("No record in the Database.");
        ZV_LOG_W("No Duplicate.");
    } else if (FAILED(hr)) {
        ZV_LOG_E("QueryByContent(..) = '%x', failed.", static_cast<unsigned>(hr));
    } else if (hr = zv_storage_count(pipeline, &count); FAILED(hr) || count == 0) {
        ZV_LOG_W("GetRecordCount(..) = '%x' no records.", static_cast<unsigned>(hr));
        ZV_LOG_W("No Duplicate.");
    } else {
        ZV_LOG_I("Found %zu records in the result set", count);
        WINBIO_STORAGE_RECORD record;
        if (hr = zv_storage_first(pipeline); FAILED(hr)) {
            ZV_LOG_E("FirstRecord(...) = '%x' failed.", static_cast<unsigned>(hr));
        } else if (hr = zv_storage_current(pipeline, &record); FAILED(hr)) {
            ZV_LOG_E("GetCurrentRecord(...) = '%x' failed.", static_cast<unsigned>(hr));
            ZV_LOG_W("No Duplicate.");
        } else {
            // The MCU only says whether the touch matches some enrolled
            // finger; the identity reported is the first record's.
            *identity = *record.Identity;
            *subfactor = record.SubFactor;
            uint8_t answer[2] = {};
            int32_t rc = zv_io_ctrl_WriteReadData(zv_engine_sensor(pipeline), 1, ZV_SC_CMD_CHECK_DUPLICATE, nullptr, 0,
                                                  answer, sizeof(answer));
            if (rc == ZV_RESULT_CHECK_FAILED) {
                // The MCU said success but not whether the touch is a
                // duplicate: never read that as "no duplicate".
                ZV_LOG_E("zv_io_ctrl_WriteReadData(...) = '%x' failed.", static_cast<unsigned>(rc));
                std::memset(identity, 0, sizeof(*identity));
                *subfactor = 0;
                zv_storage_clear(pipeline);
                return trace(WINBIO_E_INVALID_DEVICE_STATE);
            }
            if (rc != 0) {
                ZV_LOG_E("zv_io_ctrl_WriteReadData(...) = '%x' failed.", static_cast<unsigned>(rc));
            } else if (answer[0] == 0) {
                ZV_LOG_W("Found duplicate.");
                *duplicate = 1;
            }
        }
    }
    zv_storage_clear(pipeline);
    return trace(S_OK);
}

HRESULT EngineAdapterCommitEnrollment(PWINBIO_PIPELINE pipeline, WINBIO_IDENTITY* identity,
                                      WINBIO_BIOMETRIC_SUBTYPE subfactor, uint8_t* payload, size_t payload_size) {
    zv_entry_trace trace(__func__);
    if (!pipeline || !identity) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    if (missing_context(pipeline)) return trace(WINBIO_E_INVALID_DEVICE_STATE);
    WINIBIO_ENGINE_CONTEXT* ctx = pipeline->EngineContext;
    if (identity->Type == WINBIO_ID_TYPE_NULL || subfactor == 0 || (payload_size && !payload)) {
        ZV_LOG_E("Invalid args.");
        return trace(E_INVALIDARG);
    }
    if (!ctx->enrolling) {
        ZV_LOG_E("Invalid device state");
        return trace(WINBIO_E_INVALID_DEVICE_STATE);
    }
    // The database is asked first: a template the MCU committed for a name
    // the host then refuses would be kept by no record, so its finger would
    // never identify and never enroll again (the MCU calls it a duplicate).
    HRESULT hr = zv_storage_query_subject(pipeline, identity, subfactor);
    if (SUCCEEDED(hr)) {
        ZV_LOG_W("Duplicate enrollment");
        return trace(WINBIO_E_DUPLICATE_ENROLLMENT);
    }
    if (hr != WINBIO_E_DATABASE_NO_RESULTS) {
        ZV_LOG_I("nothing in database");
        return trace(hr);
    }
    // The mark names the enrollment before the reader commits it and until
    // the database holds its record, under a lock held throughout. A crash
    // before the commit leaves a mark whose template the next start removes
    // (the reader accepts removing one it lacks); a crash after it, a
    // template the next start removes (no record names it; the user enrolls
    // again); a crash after the record is stored, a mark the next start
    // clears. A second process settling at start-up waits for the lock, so it
    // never removes the template of an enrollment still being stored here.
    wiped_id tag_buffer;
    uint8_t* tag = tag_buffer.bytes;
    if (!commit_tag(ctx, *identity, subfactor, tag)) return trace(E_OUTOFMEMORY);
    const std::string db = zv_pending_database_of(pipeline);
    zv_pending_lock lock(db);
    const zv_pending_change pending = zv_pending_change_of(ZV_PENDING_COMMIT, *identity, subfactor, tag);
    if (!lock.held() || FAILED(hr = zv_pending_add(db, pending))) {
        ZV_LOG_E("The enrollment cannot be marked pending; nothing committed");
        return trace(lock.held() ? hr : WINBIO_E_DATABASE_READ_ERROR);
    }
    int32_t rc = zv_io_ctrl_WriteReadData(zv_engine_sensor(pipeline), 2, ZV_SC_CMD_COMMIT_ENROLLMENT, tag, ZV_SC_ID_LEN,
                                          nullptr, 0);
    if (rc != 0) {
        // Whether the reader kept it is unknown: the mark stays until a
        // retried commit stores it or the next start removes it.
        ZV_LOG_E("zv_io_ctrl_WriteReadData(.., ZV_SC_CMD_COMMIT_ENROLLMENT, ...) = '%x' failed ",
                 static_cast<unsigned>(rc));
        return trace(WINBIO_E_INVALID_DEVICE_STATE);
    }
    ZV_LOG_D("AddRecord type:%d, SubFactor:%x, Accountsize: %d", identity->Type, subfactor,
             identity->Value.AccountSid.Size);
    WINBIO_STORAGE_RECORD record = {};
    record.Identity = identity;
    record.SubFactor = subfactor;
    uint8_t sequence = 0;
    set_record_template(&record, tag, &sequence);
    record.PayloadBlob = payload;
    record.PayloadBlobSize = payload_size;
    hr = zv_storage_add(pipeline, &record);
    if (FAILED(hr)) {
        ZV_LOG_E("AddRecord(..) = '%x', failed", static_cast<unsigned>(hr));
        // No record names the committed template: take it off the reader,
        // or the finger could never be enrolled again (the reader calls it
        // a duplicate). A refused removal leaves the mark for the next start.
        if (zv_engine_remove_template(pipeline, tag) == 0) zv_pending_settle(db, pending);
    } else {
        zv_pending_settle(db, pending);  // a failure here leaves a mark the next start clears
    }
    ctx->enrolling = 0;
    zv_open_template_drop(ctx);
    return trace(hr);
}

HRESULT EngineAdapterDiscardEnrollment(PWINBIO_PIPELINE pipeline) {
    zv_entry_trace trace(__func__);
    if (!pipeline) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    if (missing_context(pipeline)) return trace(WINBIO_E_INVALID_DEVICE_STATE);
    int32_t rc =
        zv_io_ctrl_WriteReadData(zv_engine_sensor(pipeline), 1, ZV_SC_CMD_ENROLL_CANCEL, nullptr, 0, nullptr, 0);
    if (rc != 0)
        ZV_LOG_E("zv_io_ctrl_WriteReadData(..,ZV_SC_CMD_ENROLL_CANCEL, ..) = '%x' failed", static_cast<unsigned>(rc));
    pipeline->EngineContext->enrolling = 0;
    zv_io_ctrl_EnrollCancel(zv_engine_sensor(pipeline));
    zv_open_template_drop(pipeline->EngineContext);
    return trace(S_OK);
}

HRESULT EngineAdapterSetEnrollmentSelector(PWINBIO_PIPELINE pipeline, uint64_t selector) {
    zv_entry_trace trace(__func__);
    if (!pipeline) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    if (selector == 0) {
        ZV_LOG_E("Invalid args.");
        return trace(E_INVALIDARG);
    }
    return trace(S_OK);
}

HRESULT EngineAdapterSetEnrollmentParameters(PWINBIO_PIPELINE pipeline,
                                             WINBIO_EXTENDED_ENROLLMENT_PARAMETERS* parameters) {
    zv_entry_trace trace(__func__);
    if (!pipeline || !parameters) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    if (missing_context(pipeline)) return trace(WINBIO_E_INVALID_DEVICE_STATE);
    if (parameters->Size < sizeof(WINBIO_EXTENDED_ENROLLMENT_PARAMETERS)) {
        ZV_LOG_E("Invalid args.");
        return trace(E_INVALIDARG);
    }
    pipeline->EngineContext->enroll_subfactor = parameters->SubFactor;
    return trace(S_OK);
}

HRESULT EngineAdapterQueryExtendedEnrollmentStatus(PWINBIO_PIPELINE pipeline, uint8_t* status, size_t size) {
    zv_entry_trace trace(__func__);
    if (!pipeline || !status) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    if (missing_context(pipeline)) return trace(WINBIO_E_INVALID_DEVICE_STATE);
    constexpr size_t status_size = kZvEss ? kEssEnrollmentStatusSize : WINBIO_EXTENDED_ENROLLMENT_STATUS_SIZE;
    if (size < status_size) {
        ZV_LOG_E("Invalid args.");
        return trace(E_INVALIDARG);
    }
    std::memset(status, 0, status_size);
    WINIBIO_ENGINE_CONTEXT* ctx = pipeline->EngineContext;
    uint32_t factor = WINBIO_TYPE_FINGERPRINT;
    HRESULT template_status = ctx->enrolling ? WINBIO_I_MORE_DATA : WINBIO_E_INVALID_OPERATION;
    std::memcpy(status, &template_status, sizeof(template_status));
    std::memcpy(status + WINBIO_EXTENDED_ENROLLMENT_STATUS_FACTOR, &factor, sizeof(factor));
    if (ctx->enrolling) status[WINBIO_EXTENDED_ENROLLMENT_STATUS_SUBFACTOR] = ctx->enroll_subfactor;
    return trace(S_OK);
}

HRESULT EngineAdapterCreateEnrollmentAuthenticated(PWINBIO_PIPELINE pipeline, uint8_t** nonce, size_t* nonce_size) {
    if constexpr (kZvEss) return zv_ess_create_enrollment_authenticated(pipeline, nonce, nonce_size);
    zv_entry_trace trace(__func__);
    if (!pipeline || !nonce || !nonce_size) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    if (missing_context(pipeline)) return trace(WINBIO_E_INVALID_DEVICE_STATE);
    auto* buffer = static_cast<uint8_t*>(std::calloc(1, ZV_SC_ID_LEN));
    if (!buffer) {
        ZV_LOG_E("Failed to allocate nonce buffer.");
        return trace(E_OUTOFMEMORY);
    }
    int32_t rc = zv_io_ctrl_WriteReadData(zv_engine_sensor(pipeline), 1, ZV_SC_CMD_CREAT_ENROLLMENT_AUTH, nullptr, 0,
                                          buffer, ZV_SC_ID_LEN);
    HRESULT hr = S_OK;
    if (rc == kMcuSlotsFull) {
        ZV_LOG_W("MCU template slots full (0x30) on create-enrollment.");
        hr = WINBIO_E_DATABASE_FULL;
    } else if (rc == kRealmOwnerProof || rc == kRealmEmpty) {
        ZV_LOG_W("Realm gate code 0x%x on ZV_SC_CMD_CREAT_ENROLLMENT_AUTH.", static_cast<unsigned>(rc));
        hr = WINBIO_E_INVALID_DEVICE_STATE;
    } else if (rc != 0) {
        ZV_LOG_E("zv_io_ctrl_WriteReadData(..,ZV_SC_CMD_CREAT_ENROLLMENT_AUTH, ..) = '%x' failed",
                 static_cast<unsigned>(rc));
        hr = WINBIO_E_INVALID_DEVICE_STATE;
    }
    if (FAILED(hr)) {
        OPENSSL_cleanse(buffer, ZV_SC_ID_LEN);
        std::free(buffer);
        return trace(hr);
    }
    *nonce = buffer;
    *nonce_size = ZV_SC_ID_LEN;
    return trace(S_OK);
}
