// The control-code table, in its order; also the name table of the log.
#include "zv_ioctl.h"
#include "zv_ioctl_handlers.h"

namespace {

using P = zv_power_rule;

// Each row holds the code, its spelling as text (what zv_IoctlName returns), the handler's
// spelling, the handler's address, then the gate flag, power rule, lock flag and minimum input and
// output sizes. The macro fills the row by position, so every row must give its arguments in
// exactly this order.
#define ZV_ROW(code, handler, gate, power, mutex, min_in, min_out) \
    { code, #code, #handler, &handler, gate, power, mutex, min_in, min_out }

// Minimum sizes are those the handlers ask for when they retrieve a buffer
// (0: the handler reads no such buffer, or takes any size).
const zv_ioctl_row kTable[ZV_IOCTL_ROWS] = {
    ZV_ROW(IOCTL_BIOMETRIC_GET_ATTRIBUTES, OnGetAttributes, false, P::none, false, 0, 1580),
    ZV_ROW(IOCTL_BIOMETRIC_RESET, OnReset, false, P::none, false, 0, 4),
    ZV_ROW(IOCTL_BIOMETRIC_CALIBRATE, OnCalibrate, false, P::none, false, 0, 4),
    ZV_ROW(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, OnGetSensorStatus, false, P::none, false, 0, 20),
    ZV_ROW(IOCTL_BIOMETRIC_CAPTURE_DATA, OnCaptureData, true, P::none, false, 32, 4),
    ZV_ROW(IOCTL_BIOMETRIC_CONNECT_SECURE, OnConnectSecure, true, P::whole_run, true, 108, 20),
    ZV_ROW(IOCTL_BIOMETRIC_GET_PRIVATE_SENSOR_TYPE, OnGetPrivateSensorType, false, P::none, false, 0, 0),
    ZV_ROW(IOCTL_BIOMETRIC_FIRMWARE_UPDATE_BY_APP, OnFirmwareUpdateByApp, true, P::whole_run, true, 6, 0),
    ZV_ROW(IOCTL_BIOMETRIC_GET_VERSION, OnGetVersionInfo, false, P::none, false, 0, 384),
    ZV_ROW(IOCTL_BIOMETRIC_CMD_WRITE, OnUsbBulkWrite, true, P::whole_run, true, 1, 0),
    ZV_ROW(IOCTL_BIOMETRIC_CMD_READ, OnUsbBulkRead, true, P::whole_run, true, 0, 4),
    ZV_ROW(IOCTL_BIOMETRIC_CMD_WRITE_READ, OnUsbBulkWriteRead, true, P::whole_run, true, 7, 4),
    ZV_ROW(IOCTL_BIOMETRIC_GET_USB_EVENT_RING, OnGetUsbEventRing, true, P::whole_run, false, 0, 1540),
    ZV_ROW(IOCTL_BIOMETRIC_CLEAR_USB_EVENT_RING, OnClearUsbEventRing, true, P::whole_run, false, 0, 0),
    ZV_ROW(IOCTL_BIOMETRIC_GET_USB_STATUS, OnGetUsbStatus, true, P::whole_run, false, 0, 30),
    ZV_ROW(IOCTL_BIOMETRIC_LED_CONTROL, OnLedControl, true, P::whole_run, false, 1, 0),
    ZV_ROW(IOCTL_BIOMETRIC_ADAPTER_ENROLL_CANCEL, OnEnrollCancel, false, P::none, false, 0, 0),
    ZV_ROW(IOCTL_BIOMETRIC_ADAPTER_ACTIVE, OnSensorActive, true, P::whole_run, false, 1, 0),
    ZV_ROW(IOCTL_BIOMETRIC_ADAPTER_DEACTIVE, OnSensorDeactive, false, P::handler_owned, false, 0, 0),
    ZV_ROW(IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL_EXHAUSTED, OnFingerMatchFailExhausted, false, P::none, false, 0, 0),
    ZV_ROW(IOCTL_BIOMETRIC_ADAPTER_MATCH_SUCCESS, OnFingerMatchSuccess, false, P::none, false, 0, 0),
    ZV_ROW(IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL, OnFingerMatchFail, false, P::none, false, 0, 0),
};

#undef ZV_ROW

}  // namespace

// Hands out the rows in the order listed. They stay valid for the program's life because kTable is
// a constant at namespace scope.
const zv_ioctl_row* zv_IoctlTable() { return kTable; }

// Finds a row by a linear search over all rows. If a code were listed twice, only its first row
// could ever be found.
const zv_ioctl_row* zv_FindIoctl(uint32_t code) {
    for (const zv_ioctl_row& r : kTable)
        if (r.code == code) return &r;
    // An unlisted code gives nullptr, so callers must check before using the row.
    return nullptr;
}

// Always returns printable text, never null: an unlisted code gets a fixed placeholder, so log
// calls can pass the result straight in.
const char* zv_IoctlName(uint32_t code) {
    const zv_ioctl_row* r = zv_FindIoctl(code);
    return r ? r->name : "Unknown IOCTL Code";
}

// Each named purpose is a single bit. A combined value is not split into its bits: 5 (verify with
// enroll) gives UNKNOWN_PURPOSE, as do the unlisted bits 32 and 64.
const char* zv_PurposeName(uint8_t purpose) {
    switch (purpose) {
        case 0:
            return "WINBIO_NO_PURPOSE_AVAILABLE";
        case 1:
            return "WINBIO_PURPOSE_VERIFY";
        case 2:
            return "WINBIO_PURPOSE_IDENTIFY";
        case 4:
            return "WINBIO_PURPOSE_ENROLL";
        case 8:
            return "WINBIO_PURPOSE_ENROLL_FOR_VERIFICATION";
        case 16:
            return "WINBIO_PURPOSE_ENROLL_FOR_IDENTIFICATION";
        case 128:
            return "WINBIO_PURPOSE_AUDIT";
        default:
            return "UNKNOWN_PURPOSE";
    }
}
