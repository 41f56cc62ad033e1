// USB diagnostics of the MCU (command 0x42): the event ring, read in chunks,
// its clear, and the USB status record. All three run as transactions; older
// firmware without them answers "invalid cmd", reported as not supported so it
// is told apart from a failing link.
#include <cstring>

#include "zv_cmd_exchange.h"
#include "zv_cmd_func.h"
#include "zv_mutex_object.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"

namespace {

constexpr uint8_t kSubRingRead = 0x04;
constexpr uint8_t kSubRingClear = 0x05;
constexpr uint8_t kSubStatus = 0x06;

bool old_firmware(NTSTATUS st) {
    return st == STATUS_INTERNAL_ERROR && zv_GetLastCommandStatus() == ZV_MCU_STATUS_INVALID_CMD;
}

// The chunk validator works on a copy of the record, so a rejected chunk (or
// a transaction that fails after validation) leaves the caller's record as
// it was.
struct ring_validation {
    zv_usb_event_ring_t copy;
    uint8_t requested_offset;
    bool ran;
    zv_ring_result result;
};

bool validate_ring_chunk(const uint8_t* response, uint32_t length, void* context) {
    auto* v = static_cast<ring_validation*>(context);
    v->ran = true;
    v->result = zv_ValidateEventRingChunk(&v->copy, v->requested_offset, response, length);
    return zv_EventRingChunkAccepted(v->result);
}

struct status_validation {
    zv_usb_status_t parsed;
    bool ran;
    zv_ring_result result;
};

bool validate_status(const uint8_t* response, uint32_t length, void* context) {
    auto* v = static_cast<status_validation*>(context);
    v->ran = true;
    v->result = zv_ValidateUsbStatus(response, length, &v->parsed);
    return zv_UsbStatusAccepted(v->result);
}

}  // namespace

NTSTATUS zv_ClearUsbEventRing(ZV_USB_OBJ* usb) {
    if (!usb) return STATUS_INVALID_PARAMETER;
    zv_command_lock_guard lock;
    zv_cmd_trace trace("zv_ClearUsbEventRing");
    const uint8_t request[] = {kSubRingClear};
    zv_xact_contract_t contract;  // no response data
    const NTSTATUS st = zv_cmd_transact(usb, ZV_CMD_USB_DIAG, request, sizeof request, nullptr, 0, contract, nullptr);
    return old_firmware(st) ? STATUS_NOT_SUPPORTED : st;
}

NTSTATUS zv_GetUsbEventRing(ZV_USB_OBJ* usb, zv_usb_event_ring_t* record) {
    if (!usb || !record) return STATUS_INVALID_PARAMETER;
    zv_command_lock_guard lock;
    zv_cmd_trace trace("zv_GetUsbEventRing");
    std::memset(record, 0, sizeof *record);
    uint8_t response[ZV_USB_RING_CHUNK_MAX] = {};
    ring_validation v{};
    const zv_xact_contract_t contract{3, ZV_USB_RING_CHUNK_MAX, validate_ring_chunk, &v};
    // At most one chunk per event slot: an MCU that keeps answering without
    // completing cannot hold the command lock for ever.
    for (size_t chunk = 0; chunk < ZV_USB_EVENT_RING_MAX; ++chunk) {
        const uint8_t offset = record->count;
        const uint8_t request[] = {kSubRingRead, offset};
        v.copy = *record;
        v.requested_offset = offset;
        v.ran = false;
        v.result = ZV_RING_SUCCESS;
        const NTSTATUS st = zv_cmd_transact(usb, ZV_CMD_USB_DIAG, request, sizeof request, response, sizeof response,
                                            contract, nullptr);
        if (!NT_SUCCESS(st)) {
            if (old_firmware(st)) return STATUS_NOT_SUPPORTED;
            if (!v.ran || zv_EventRingChunkAccepted(v.result)) return st;
            ZV_LOG_W("USB_EVENT_RING_INVALID offset=%u result=%s", offset, zv_RingResultText(v.result));
            return STATUS_DEVICE_PROTOCOL_ERROR;
        }
        if (v.result != ZV_RING_SUCCESS) {
            ZV_LOG_W("USB_EVENT_RING_CHANGED offset=%u result=%s", offset, zv_RingResultText(v.result));
            return STATUS_RETRY;
        }
        *record = v.copy;
        if (record->valid == 1 && record->count == record->total) {
            ZV_LOG_I("USB_EVENT_RING_READ count=%u", record->count);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_DEVICE_PROTOCOL_ERROR;
}

NTSTATUS zv_GetUsbStatus(ZV_USB_OBJ* usb, zv_usb_status_t* record) {
    if (!usb || !record) return STATUS_INVALID_PARAMETER;
    zv_command_lock_guard lock;
    zv_cmd_trace trace("zv_GetUsbStatus");
    std::memset(record, 0, sizeof *record);
    uint8_t response[ZV_USB_STATUS_SIZE] = {};
    uint16_t n = 0;
    status_validation v{};
    const zv_xact_contract_t contract{ZV_USB_STATUS_SIZE, ZV_USB_STATUS_SIZE, validate_status, &v};
    const uint8_t request[] = {kSubStatus};
    const NTSTATUS st =
        zv_cmd_transact(usb, ZV_CMD_USB_DIAG, request, sizeof request, response, sizeof response, contract, &n);
    if (NT_SUCCESS(st)) {
        if (v.result == ZV_RING_UNSUPPORTED_VERSION) {
            ZV_LOG_W("USB_STATUS_UNSUPPORTED version=%u", response[0]);
            return STATUS_NOT_SUPPORTED;
        }
        *record = v.parsed;
        return STATUS_SUCCESS;
    }
    if (old_firmware(st)) return STATUS_NOT_SUPPORTED;
    if (v.ran && !zv_UsbStatusAccepted(v.result)) {
        ZV_LOG_W("USB_STATUS_INVALID length=%u result=%s", n, zv_RingResultText(v.result));
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    return st;
}
