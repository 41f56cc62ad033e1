// The USB diagnostics of the MCU for maintenance tools: the event ring
// (re-packed with its count at offset 1), clearing it, and the USB status
// record, each copied field by field in little-endian order.
#include <algorithm>
#include <cstring>

#include "zv_cmd_func.h"
#include "zv_device_context.h"
#include "zv_ioctl_handlers.h"
#include "zv_log.h"

namespace {

// 1540 bytes is the 4-byte header plus 128 records of 12 bytes (4 + 128 × 12).
constexpr size_t kRingOutput = 1540;
// Each record is the sequence number (2 bytes), event (1), arg0 (1), arg1 (4) and arg2 (4), all
// little-endian.
constexpr size_t kEventLen = 12;
constexpr size_t kEventsAt = 4;

// These write little-endian whatever the host byte order, so the layout does not depend on the
// platform.
void put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Reads the ring from the MCU object and re-packs it into the fixed layout. Byte 0 is always 1,
// byte 1 is the record count, bytes 2 and 3 stay zero, and the records start at offset 4.
void OnGetUsbEventRing(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx) {
    void* buf = nullptr;
    size_t len = 0;
    NTSTATUS st = zvp_wdf_request_output_buffer(request, kRingOutput, &buf, &len);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("OnGetUsbEventRing output buffer failed status=0x%08X length=%zu", static_cast<uint32_t>(st), len);
        zvp_wdf_request_complete(request, st, 0);
        return;
    }
    auto* out = static_cast<uint8_t*>(buf);
    // The full buffer is zeroed before the ring is fetched, so slots after the last record read as
    // zero rather than as the caller's old bytes.
    std::memset(out, 0, kRingOutput);
    zv_usb_event_ring_t ring{};
    st = zv_GetUsbEventRing(ctx->m_UsbObj.get(), &ring);
    if (!NT_SUCCESS(st)) {
        zvp_wdf_request_complete(request, st, 0);
        return;
    }
    // The reported count is capped at ZV_USB_EVENT_RING_MAX, so a larger count from the device
    // cannot index past ring.events.
    const auto count = std::min<size_t>(ring.count, ZV_USB_EVENT_RING_MAX);
    out[0] = 1;
    out[1] = count;
    for (size_t i = 0; i < count; ++i) {
        const zv_usb_event_t& e = ring.events[i];
        uint8_t* p = out + kEventsAt + kEventLen * i;
        put_le16(p, e.seq);
        p[2] = e.event;
        p[3] = e.arg0;
        put_le32(p + 4, e.arg1);
        put_le32(p + 8, e.arg2);
        ZV_LOG_I("USB_EVENT seq=%u event=%u arg0=%u arg1=0x%08X arg2=0x%08X", e.seq, e.event, e.arg0, e.arg1, e.arg2);
    }
    // Information covers only the header and the filled records: 3 events give 4 + 3 × 12 = 40
    // bytes, and an empty ring gives 4.
    zvp_wdf_request_complete(request, STATUS_SUCCESS, kEventsAt + kEventLen * count);
}

// The clear's status goes straight back to the caller with no data. The log line is written only
// on success.
void OnClearUsbEventRing(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx) {
    const NTSTATUS st = zv_ClearUsbEventRing(ctx->m_UsbObj.get());
    if (NT_SUCCESS(st)) ZV_LOG_I("USB_EVENT_RING_CLEARED");
    zvp_wdf_request_complete(request, st, 0);
}

void OnGetUsbStatus(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx) {
    void* buf = nullptr;
    size_t len = 0;
    NTSTATUS st = zvp_wdf_request_output_buffer(request, ZV_USB_STATUS_SIZE, &buf, &len);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("OnGetUsbStatus output buffer failed status=0x%08X length=%zu", static_cast<uint32_t>(st), len);
        zvp_wdf_request_complete(request, st, 0);
        return;
    }
    auto* out = static_cast<uint8_t*>(buf);
    // Zeroed first, so any byte the record does not set reads as zero.
    std::memset(out, 0, ZV_USB_STATUS_SIZE);
    zv_usb_status_t s{};
    st = zv_GetUsbStatus(ctx->m_UsbObj.get(), &s);
    if (!NT_SUCCESS(st)) {
        zvp_wdf_request_complete(request, st, 0);
        return;
    }
    // The array order is the output layout: these eleven one-byte flags land at offsets 1 to 11 in
    // exactly this order.
    const uint8_t flags[11] = {s.host_rw, s.rw_done,   s.fp_ready, s.fp_on,   s.ec,    s.cfg,
                               s.ready,   s.reconnect, s.host_cfg, s.suspend, s.resume};
    out[0] = s.version;
    std::memcpy(out + 1, flags, sizeof flags);
    // The five 16-bit counters follow at offsets 12 to 21, little-endian; the reserved bytes fill
    // from offset 22.
    put_le16(out + 12, s.suspend_count);
    put_le16(out + 14, s.resume_count);
    put_le16(out + 16, s.reset_count);
    put_le16(out + 18, s.events);
    put_le16(out + 20, s.next_seq);
    std::memcpy(out + 22, s.reserved, sizeof s.reserved);
    ZV_LOG_I(
        "USB_STATUS version=%u host_rw=%u rw_done=%u fp_ready=%u fp_on=%u ec=%u cfg=%u ready=%u reconnect=%u "
        "host_cfg=%u suspend=%u resume=%u",
        s.version, s.host_rw, s.rw_done, s.fp_ready, s.fp_on, s.ec, s.cfg, s.ready, s.reconnect, s.host_cfg, s.suspend,
        s.resume);
    ZV_LOG_I("USB_STATUS_COUNTS suspend=%u resume=%u reset=%u events=%u next_seq=%u", s.suspend_count, s.resume_count,
             s.reset_count, s.events, s.next_seq);
    // Success always reports the full ZV_USB_STATUS_SIZE, whatever the output buffer's length.
    zvp_wdf_request_complete(request, STATUS_SUCCESS, ZV_USB_STATUS_SIZE);
}
