// Stand-in for the firmware update until the embedded image and its packet
// protocol are built in: reports "nothing done" so bring-up carries on with
// the firmware the MCU has. Replaced whole by the firmware update module.
#include "zv_cmd_exchange.h"
#include "zv_cmd_func.h"

NTSTATUS ZV_CMD_FUNC::zv_FirmwareUpdate(void* /*context*/, ZV_USB_OBJ* /*usb*/) {
    ZV_LOG_I("zv_FirmwareUpdate: no firmware image in this build; automatic update skipped.");
    return 0;
}
