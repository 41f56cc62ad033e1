// The seam between the storage adapter and the device-control client.
#include "zv_storage_mcu.h"

#include <mutex>

#include "zv_log.h"

namespace {

// Any nonzero result counts as a refusal, so with the defaults SyncFingerData and
// DeleteAllFWFinger return WINBIO_E_INVALID_DEVICE_STATE.
constexpr int32_t kNotWired = E_FAIL;

int32_t refuse_one(void*, HANDLE, const uint8_t*) { return kNotWired; }
int32_t refuse_all(void*, HANDLE) { return kNotWired; }

// Every read and write of g_ops goes through g_m.
std::mutex g_m;
zv_storage_mcu_ops g_ops{refuse_one, refuse_all, nullptr};

}  // namespace

void zv_storage_set_mcu_ops(const zv_storage_mcu_ops* ops) {
    std::lock_guard g(g_m);
    // Copies the caller's struct under the lock, so *ops need not outlive this call.
    g_ops = ops ? *ops : zv_storage_mcu_ops{refuse_one, refuse_all, nullptr};
}

// Returns a copy, so a later zv_storage_set_mcu_ops does not change functions a context has
// already taken.
zv_storage_mcu_ops zv_storage_mcu_ops_installed() {
    std::lock_guard g(g_m);
    return g_ops;
}

HRESULT SyncFingerData(const zv_storage_mcu_ops& ops, HANDLE sensor, const uint8_t* tmpl, uint64_t size,
                       int32_t* mcu_answer) {
    // A size below 32 is refused because remove_template reads 32 bytes from tmpl.
    if (!sensor || sensor == INVALID_HANDLE_VALUE || !tmpl || size < 32) {
        ZV_LOG_E("SyncFingerData param is valid");
        return E_POINTER;
    }
    const int32_t rc = ops.remove_template(ops.ctx, sensor, tmpl);
    // Written before the result is checked, so the caller sees the client's code even when the
    // removal was refused.
    if (mcu_answer) *mcu_answer = rc;
    if (rc != 0) {
        ZV_LOG_E("zv_io_ctrl_WriteReadData(..,ZV_SC_CMD_ENROLL_REMOVE, ..) = '%x' failed", static_cast<unsigned>(rc));
        return WINBIO_E_INVALID_DEVICE_STATE;
    }
    return S_OK;
}

HRESULT DeleteAllFWFinger(const zv_storage_mcu_ops& ops, HANDLE sensor) {
    if (!sensor || sensor == INVALID_HANDLE_VALUE) {
        ZV_LOG_E("SyncFingerData param is valid");
        return E_POINTER;
    }
    const int32_t rc = ops.remove_all(ops.ctx, sensor);
    if (rc != 0) {
        ZV_LOG_E("zv_io_ctrl_WriteReadData(..,ZV_SC_CMD_DEL_ALL_FINGERS, ..) = '%x' failed", static_cast<unsigned>(rc));
        return WINBIO_E_INVALID_DEVICE_STATE;
    }
    return S_OK;
}
