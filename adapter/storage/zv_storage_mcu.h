// How the storage adapter reaches the MCU: removing one template (by the
// first 32 bytes of the stored template, its identifier on the MCU) and
// removing every template, each sent on the pipeline's sensor handle through
// the device-control client. The adapter library installs the client's
// functions once; each storage context copies them at attach, so a test can
// give each pipeline its own fake.
#pragma once
#include <cstdint>

#include "zvp_winbio.h"

struct zv_storage_mcu_ops {
    // Each returns the client's result: 0 when the MCU accepted the command.
    int32_t (*remove_template)(void* ctx, HANDLE sensor, const uint8_t template_id[32]);
    int32_t (*remove_all)(void* ctx, HANDLE sensor);
    void* ctx;
};

// Installs the functions later attaches copy; null restores the default,
// which refuses every removal (no client wired in).
void zv_storage_set_mcu_ops(const zv_storage_mcu_ops* ops);
zv_storage_mcu_ops zv_storage_mcu_ops_installed();

// ZV_SC_CMD_ENROLL_REMOVE with the first 32 template bytes: S_OK, E_POINTER
// without a sensor handle, WINBIO_E_INVALID_DEVICE_STATE when refused.
// *mcu_answer (when given) takes the removal's result: 0, an MCU status (> 0,
// the reader answered and refused) or a transport failure (< 0, outcome
// unknown).
HRESULT SyncFingerData(const zv_storage_mcu_ops& ops, HANDLE sensor, const uint8_t* tmpl, uint64_t size,
                       int32_t* mcu_answer = nullptr);
// ZV_SC_CMD_DEL_ALL_FINGERS, with the same statuses.
HRESULT DeleteAllFWFinger(const zv_storage_mcu_ops& ops, HANDLE sensor);
