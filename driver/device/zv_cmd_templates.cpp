// Template commands: clear all, and whether the MCU holds any.
#include "zv_cmd_exchange.h"
#include "zv_cmd_func.h"
#include "zv_mutex_object.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"

NTSTATUS ZV_CMD_FUNC::zv_ClearAllTemplates(void* /*context*/, ZV_USB_OBJ* usb) {
    if (!usb) return STATUS_INVALID_PARAMETER;
    zv_command_lock_guard lock;
    zv_cmd_trace trace("zv_ClearAllTemplates");
    zv_cmd_write_read_status("ZV_CMD_FUNC::zv_ClearAllTemplates", usb, ZV_CMD_CLEAR_TEMPLATES, nullptr, 0);
    return STATUS_SUCCESS;
}

// A realm that wants its owner's proof (0x51) still holds templates; a new
// realm that needs an existing owner (0x52) holds none. Neither is an error.
NTSTATUS ZV_CMD_FUNC::zv_GetMcuHasTemplates(void* /*context*/, ZV_USB_OBJ* usb, int32_t* flag) {
    if (!usb || !flag) return STATUS_INVALID_PARAMETER;
    zv_command_lock_guard lock;
    zv_cmd_trace trace("zv_GetMcuHasTemplates");
    static constexpr const char* kFunc = "ZV_CMD_FUNC::zv_GetMcuHasTemplates";
    *flag = 0;
    zv_SetLastCommandStatus(ZV_MCU_STATUS_SUCCESS);
    const NTSTATUS wst =
        zv_cmd_write(kFunc, usb, ZV_CMD_HAS_TEMPLATES, nullptr, 0, "zv_GetMcuHasTemplates: ProtocolWriteData Fail.");
    if (!NT_SUCCESS(wst)) return wst;
    uint8_t answer[1] = {};
    uint16_t n = 0;
    const NTSTATUS rst = usb->ProtocolReadData(answer, sizeof answer, &n, ZV_CMD_READ_TIMEOUT_S);
    if (NT_SUCCESS(rst)) {
        *flag = n >= 1 && answer[0] ? 1 : 0;
        return STATUS_SUCCESS;
    }
    const uint8_t last = zv_GetLastCommandStatus();
    if (last == ZV_MCU_STATUS_OWNER_PROOF_REQUIRED) {
        *flag = 1;
        return STATUS_SUCCESS;
    }
    if (last == ZV_MCU_STATUS_NEW_REALM_NEEDS_OWNER) return STATUS_SUCCESS;
    ZV_LOG_E_IN(kFunc, "ProtocolReadData Fail.");
    return rst;
}
