// The driver's own MCU command vocabulary. Every operation holds the command
// lock for its whole exchange, so exactly one exchange with the MCU is in
// flight at a time; they keep no state of their own beyond the process-wide
// version block and LED breathing state below.
//
// Two exchange forms: write-then-read (ProtocolWriteData, then always
// ProtocolReadData) for the log-only commands, whose failures show only in
// the log, and ProtocolTransact with a response contract for the commands
// whose caller must know whether they took effect.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zv_frame.h"  // ZV_MCU_STATUS_SUCCESS
#include "zv_version_info.h"
#include "zvp_status.h"

class ZV_USB_OBJ;
struct DEVICE_CONTEXT;

// MCU command codes of this vocabulary.
enum : uint8_t {
    ZV_CMD_GET_VERSION = 0x30,
    ZV_CMD_SET_BOOTLOADER = 0x32,
    ZV_CMD_FW_PACKET = 0x33,
    ZV_CMD_CHECK_WORKABLE = 0x34,
    ZV_CMD_CONTROL = 0x37,  // anti-touch and LED
    ZV_CMD_FW_VERIFY = 0x39,
    ZV_CMD_GET_ALGO_VERSION = 0x3C,
    ZV_CMD_USB_DIAG = 0x42,  // event ring and USB status
    ZV_CMD_SENSOR_QUERY = 0x80,
    ZV_CMD_SENSOR_SET = 0x82,
    ZV_CMD_GET_IMAGE_STATE = 0xA6,
    ZV_CMD_CLEAR_TEMPLATES = 0xAC,
    ZV_CMD_HAS_TEMPLATES = 0xAD,
};

// Read time-out of every command, in seconds.
constexpr uint32_t ZV_CMD_READ_TIMEOUT_S = 2;
// MCU status codes the commands look at after a failed read.
constexpr uint8_t ZV_MCU_STATUS_INVALID_CMD = 0x09;
constexpr uint8_t ZV_MCU_STATUS_OWNER_PROOF_REQUIRED = 0x51;
constexpr uint8_t ZV_MCU_STATUS_NEW_REALM_NEEDS_OWNER = 0x52;

// ---- USB diagnostic records ------------------------------------------------

constexpr size_t ZV_USB_EVENT_RING_MAX = 128;
constexpr size_t ZV_USB_EVENT_SIZE = 12;
constexpr size_t ZV_USB_STATUS_SIZE = 30;
constexpr uint32_t ZV_USB_RING_CHUNK_MAX = 3 + ZV_USB_EVENT_RING_MAX * ZV_USB_EVENT_SIZE;  // 1539

// One event: the same 12 bytes on the wire (16- and 32-bit fields little-endian).
struct zv_usb_event_t {
    uint16_t seq;
    uint8_t event;
    uint8_t arg0;
    uint32_t arg1;
    uint32_t arg2;
};
static_assert(sizeof(zv_usb_event_t) == ZV_USB_EVENT_SIZE);

struct zv_usb_event_ring_t {
    uint8_t valid;  // 1 once a chunk was accepted
    uint8_t total;  // events the MCU reports in its ring
    uint8_t count;  // events collected so far
    uint8_t reserved;
    zv_usb_event_t events[ZV_USB_EVENT_RING_MAX];  // first `count` valid
};
static_assert(sizeof(zv_usb_event_ring_t) == 1540);

struct zv_usb_status_t {
    uint8_t version;  // 1
    uint8_t host_rw, rw_done, fp_ready, fp_on, ec, cfg, ready, reconnect, host_cfg, suspend, resume;
    uint16_t suspend_count;
    uint16_t resume_count;
    uint16_t reset_count;
    uint16_t events;
    uint16_t next_seq;
    uint8_t reserved[8];  // copied as received
};
static_assert(sizeof(zv_usb_status_t) == ZV_USB_STATUS_SIZE);

enum zv_ring_result : uint32_t {
    ZV_RING_SUCCESS = 0,
    ZV_RING_INVALID_INPUT = 1,
    ZV_RING_LENGTH_MISMATCH = 2,
    ZV_RING_OFFSET_MISMATCH = 3,
    ZV_RING_TOTAL_CHANGED = 4,
    ZV_RING_COUNT_OUT_OF_RANGE = 5,
    ZV_RING_NO_PROGRESS = 6,
    ZV_RING_SEQUENCE_GAP = 7,
    ZV_RING_UNSUPPORTED_VERSION = 8,
};
// Never null; values outside the table give "unknown".
const char* zv_RingResultText(uint32_t result);

// Checks one event-ring chunk (total, offset, chunk count, events) against
// `record` and the requested offset, and appends it to `record` only on
// success. Pure: `record` is the caller's working copy.
zv_ring_result zv_ValidateEventRingChunk(zv_usb_event_ring_t* record, uint8_t requested_offset, const uint8_t* answer,
                                         uint32_t length);
// True for the results at which the transaction accepts a chunk (the command
// then decides): success, total_changed, sequence_gap.
bool zv_EventRingChunkAccepted(zv_ring_result r);

// Parses a USB status answer into `out` (filled only on success).
zv_ring_result zv_ValidateUsbStatus(const uint8_t* answer, uint32_t length, zv_usb_status_t* out);
// success or unsupported_version.
bool zv_UsbStatusAccepted(zv_ring_result r);

// ---- Process-wide state ----------------------------------------------------

// The version block refreshed by the version, algorithm and sensor commands.
zv_version_info_t zv_GetVersionBlock();
// The LED breathing mode the MCU last accepted (0 constant, 1 breathing).
uint32_t zv_GetLedBreathingState();
// Tests: version block and LED state back to their start.
void zv_cmd_state_reset_for_testing();

// ---- Commands --------------------------------------------------------------

// The first pointer of these operations is a caller context they ignore.
class ZV_CMD_FUNC {
public:
    static NTSTATUS zv_GetFwDrvVersion(void* context, ZV_USB_OBJ* usb);
    static NTSTATUS zv_GetAlgoVersion(void* context, ZV_USB_OBJ* usb);
    static NTSTATUS zv_GetSensorParam(void* context, ZV_USB_OBJ* usb);
    static NTSTATUS zv_CheckMCUWorkable(void* context, ZV_USB_OBJ* usb);
    static NTSTATUS zv_SensorInitial(void* context, ZV_USB_OBJ* usb);
    static NTSTATUS zv_SetFdtMode(void* context, ZV_USB_OBJ* usb, int32_t on);
    static NTSTATUS zv_QueryFingerStatus(void* context, ZV_USB_OBJ* usb, int32_t* flag);
    static NTSTATUS zv_ClearFingerStatus(void* context, ZV_USB_OBJ* usb);
    static NTSTATUS zv_GetImageStateFromDev(void* context, ZV_USB_OBJ* usb, uint8_t* buffer, uint16_t length);
    static NTSTATUS zv_ClearAllTemplates(void* context, ZV_USB_OBJ* usb);
    static NTSTATUS zv_GetMcuHasTemplates(void* context, ZV_USB_OBJ* usb, int32_t* flag);
    static NTSTATUS zv_SetAntiTouchControl(void* context, ZV_USB_OBJ* usb, int32_t mode);
    static NTSTATUS zv_GetAntiTouchStatus(void* context, ZV_USB_OBJ* usb, int32_t* status);
    static NTSTATUS zv_SetLedBreathing(void* context, ZV_USB_OBJ* usb, int32_t on);
    static NTSTATUS zv_SetLedControl(void* context, ZV_USB_OBJ* usb, uint32_t width);
    // Mode 1 enters the bootloader, 0 leaves it. The MCU restarts, so the
    // session is torn down and left IDLE.
    static NTSTATUS zv_SetBootloader(void* context, ZV_USB_OBJ* usb, uint8_t mode);

    // The MCU part of bring-up after the handshake: optional firmware update,
    // versions, sensor parameters, copied into ctx->m_VersionInfo.
    static NTSTATUS zv_McuInitial(DEVICE_CONTEXT* ctx);
    // Firmware update: 0 nothing done, 1 bootloader entered or download
    // complete, anything else a failure.
    static NTSTATUS zv_FirmwareUpdate(void* context, ZV_USB_OBJ* usb);
};

// USB diagnostics; STATUS_NOT_SUPPORTED when the firmware answers "invalid cmd".
NTSTATUS zv_GetUsbEventRing(ZV_USB_OBJ* usb, zv_usb_event_ring_t* record);
NTSTATUS zv_ClearUsbEventRing(ZV_USB_OBJ* usb);
NTSTATUS zv_GetUsbStatus(ZV_USB_OBJ* usb, zv_usb_status_t* record);

// zv_McuInitial repeats a failing firmware update at most this many times.
constexpr uint32_t ZV_FW_UPDATE_MAX_ATTEMPTS = 3;
// Tests: replaces the firmware update zv_McuInitial runs (nullptr restores it).
using zv_firmware_update_fn = NTSTATUS (*)(void* context, ZV_USB_OBJ* usb);
void zv_SetFirmwareUpdateForTesting(zv_firmware_update_fn fn);
