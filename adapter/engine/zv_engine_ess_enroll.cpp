// Enrollment in the enhanced library: the host checks the MCU's capacity
// itself, and only the authenticated create opens an enrollment on the MCU
// (its nonce); the commit then tags the template (zv_engine_enroll.cpp).
#include <openssl/crypto.h>

#include <cstdlib>

#include "zv_engine.h"
#include "zv_engine_context.h"
#include "zv_engine_ess.h"
#include "zv_log.h"
#include "zv_sc_cmd.h"

namespace {

constexpr uint8_t kDefaultMaxFingers = 10;

// Room for one more template: S_OK, WINBIO_E_DATABASE_FULL, or
// WINBIO_E_INVALID_DEVICE_STATE when the MCU's count cannot be read.
HRESULT check_capacity(PWINBIO_PIPELINE pipeline) {
    uint8_t max_fingers = 0;
    const uint8_t arg = ZV_SC_MAX_FINGERS_ARG;
    int32_t rc = zv_io_ctrl_WriteReadData(zv_engine_sensor(pipeline), 1, ZV_SC_CMD_ENROLL_MAX_FINGERS, &arg,
                                          sizeof(arg), &max_fingers, sizeof(max_fingers));
    if (rc != 0) {
        ZV_LOG_W("zv_io_ctrl_WriteReadData(..ZV_SC_CMD_ENROLL_MAX_FINGERS..) = '%x' failed", static_cast<unsigned>(rc));
        max_fingers = kDefaultMaxFingers;
    }
    uint8_t count = 0;
    rc = zv_io_ctrl_WriteReadData(zv_engine_sensor(pipeline), 1, ZV_SC_CMD_MCU_ENROLL_COUNT, nullptr, 0, &count,
                                  sizeof(count));
    if (rc != 0) {
        ZV_LOG_E("zv_io_ctrl_WriteReadData(..ZV_SC_CMD_MCU_ENROLL_COUNT..) = '%x' failed", static_cast<unsigned>(rc));
        return WINBIO_E_INVALID_DEVICE_STATE;
    }
    if (count >= max_fingers) {
        ZV_LOG_W("MCU enroll full: current=%d, max=%d", count, max_fingers);
        return WINBIO_E_DATABASE_FULL;
    }
    return S_OK;
}

// Discards an open enrollment and checks the capacity.
HRESULT prepare(PWINBIO_PIPELINE pipeline) {
    if (!pipeline->EngineContext) {
        ZV_LOG_E("Invalid device state.");
        return WINBIO_E_INVALID_DEVICE_STATE;
    }
    if (pipeline->EngineContext->enrolling) pipeline->EngineInterface->DiscardEnrollment(pipeline);
    return check_capacity(pipeline);
}

void open_enrollment(PWINBIO_PIPELINE pipeline) {
    pipeline->EngineContext->enroll_subfactor = 0;
    pipeline->EngineContext->enrolling = 1;
    zv_match_fail_count() = 0;
}

}  // namespace

HRESULT zv_ess_create_enrollment(PWINBIO_PIPELINE pipeline) {
    zv_entry_trace trace("EngineAdapterCreateEnrollment");
    if (!pipeline) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    if (HRESULT hr = prepare(pipeline); FAILED(hr)) return trace(hr);
    open_enrollment(pipeline);  // nothing is sent to the MCU yet
    return trace(S_OK);
}

// The MCU opens its enrollment with the nonce, so this create also opens the
// host's enrollment state: the touches that follow are enroll steps on both
// sides and the commit finds the enrollment it closes.
HRESULT zv_ess_create_enrollment_authenticated(PWINBIO_PIPELINE pipeline, uint8_t** nonce, size_t* nonce_size) {
    zv_entry_trace trace("EngineAdapterCreateEnrollmentAuthenticated");
    if (!pipeline || !nonce || !nonce_size) {
        ZV_LOG_E("Null pointer.");
        return trace(E_POINTER);
    }
    if (HRESULT hr = prepare(pipeline); FAILED(hr)) return trace(hr);
    auto* buffer = static_cast<uint8_t*>(std::calloc(1, ZV_SC_ID_LEN));
    if (!buffer) {
        ZV_LOG_E("Failed to allocate nonce buffer.");
        return trace(E_OUTOFMEMORY);
    }
    const int32_t rc = zv_io_ctrl_WriteReadData(zv_engine_sensor(pipeline), 1, ZV_SC_CMD_CREAT_ENROLLMENT_AUTH, nullptr,
                                                0, buffer, ZV_SC_ID_LEN);
    if (rc != 0) {
        ZV_LOG_E("zv_io_ctrl_WriteReadData(..,ZV_SC_CMD_CREAT_ENROLLMENT_AUTH, ..) = '%x' failed",
                 static_cast<unsigned>(rc));
        OPENSSL_cleanse(buffer, ZV_SC_ID_LEN);
        std::free(buffer);
        return trace(WINBIO_E_INVALID_DEVICE_STATE);
    }
    open_enrollment(pipeline);
    *nonce = buffer;
    *nonce_size = ZV_SC_ID_LEN;
    return trace(S_OK);
}
