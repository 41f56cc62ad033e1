// Fuzzes the USB diagnostic answer validators: a run of event-ring chunks
// against one record, each also judged as a USB status answer.
//
// Input: chunks [requested offset] [length BE (2)] [bytes] (capped at 1600).
//
// Oracles: a rejected chunk leaves the record as it was; an accepted one
// appends exactly its events in wire order, keeps count <= total <= 128 and
// the SeqNums consecutive. A USB status answer is accepted exactly when it is
// 30 bytes (version 1 parsed, any other version reported unsupported), and
// the parsed fields are the little-endian wire fields.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zv_cmd_func.h"

namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }

void check_chunk(zv_usb_event_ring_t* record, uint8_t requested, const uint8_t* b, uint32_t n) {
    const zv_usb_event_ring_t before = *record;
    const zv_ring_result r = zv_ValidateEventRingChunk(record, requested, b, n);
    if (!zv_RingResultText(r)) std::abort();
    if (r != ZV_RING_SUCCESS) {
        if (std::memcmp(&before, record, sizeof before) != 0) std::abort();
        return;
    }
    const uint32_t chunk = b[2];
    if (n != 3 + chunk * ZV_USB_EVENT_SIZE || record->count != before.count + chunk || record->valid != 1 ||
        record->total != b[0] || record->count > record->total || record->total > ZV_USB_EVENT_RING_MAX)
        std::abort();
    for (uint32_t i = 0; i < chunk; ++i) {
        const uint8_t* p = b + 3 + i * ZV_USB_EVENT_SIZE;
        const zv_usb_event_t& e = record->events[before.count + i];
        if (e.seq != le16(p) || e.event != p[2] || e.arg0 != p[3] || e.arg1 != le32(p + 4) || e.arg2 != le32(p + 8))
            std::abort();
    }
    for (uint32_t i = 1; i < record->count; ++i)
        if (record->events[i].seq != static_cast<uint16_t>(record->events[i - 1].seq + 1)) std::abort();
    if (std::memcmp(before.events, record->events, before.count * sizeof(zv_usb_event_t)) != 0) std::abort();
}

void check_status(const uint8_t* b, uint32_t n) {
    zv_usb_status_t s;
    std::memset(&s, 0xA5, sizeof s);
    const zv_ring_result r = zv_ValidateUsbStatus(b, n, &s);
    if (zv_UsbStatusAccepted(r) != (n == ZV_USB_STATUS_SIZE)) std::abort();
    if (r != ZV_RING_SUCCESS) return;
    if (b[0] != 1 || s.version != 1 || s.resume != b[11] || s.suspend_count != le16(b + 12) ||
        s.next_seq != le16(b + 20) || std::memcmp(s.reserved, b + 22, 8) != 0)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zv_usb_event_ring_t record;
    std::memset(&record, 0, sizeof record);
    for (size_t off = 0; off + 3 <= size;) {
        const uint8_t requested = data[off];
        size_t n = std::min<size_t>(static_cast<size_t>(data[off + 1]) << 8 | data[off + 2], 1600);
        off += 3;
        n = std::min(n, size - off);
        // A copy of exactly n bytes, so reading past the answer is caught.
        uint8_t* chunk = static_cast<uint8_t*>(std::malloc(n ? n : 1));
        std::memcpy(chunk, data + off, n);
        check_chunk(&record, requested, chunk, static_cast<uint32_t>(n));
        check_status(chunk, static_cast<uint32_t>(n));
        std::free(chunk);
        off += n;
    }
    return 0;
}
