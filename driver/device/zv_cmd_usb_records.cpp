// Validators of the USB diagnostic answers: pure functions over the answer
// bytes and a working copy of the record, no I/O.
#include <cstring>

#include "zv_cmd_func.h"

namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// A wire event is 12 bytes: seq at 0-1, event at 2, arg0 at 3, arg1 at 4-7, arg2 at 8-11, all
// little-endian.
zv_usb_event_t parse_event(const uint8_t* p) {
    zv_usb_event_t e{};
    e.seq = le16(p);
    e.event = p[2];
    e.arg0 = p[3];
    e.arg1 = le32(p + 4);
    e.arg2 = le32(p + 8);
    return e;
}

}  // namespace

const char* zv_RingResultText(uint32_t result) {
    static constexpr const char* kTexts[] = {"success",         "invalid_input", "length_mismatch",
                                             "offset_mismatch", "total_changed", "count_out_of_range",
                                             "no_progress",     "sequence_gap",  "unsupported_version"};
    // Indexed by the result value, so the order must follow zv_ring_result; 9 and above read
    // unknown.
    return result < sizeof kTexts / sizeof kTexts[0] ? kTexts[result] : "unknown";
}

bool zv_EventRingChunkAccepted(zv_ring_result r) {
    // These are the results from a well-formed chunk; the session test turns a gap into
    // STATUS_RETRY and keeps the gate open.
    return r == ZV_RING_SUCCESS || r == ZV_RING_TOTAL_CHANGED || r == ZV_RING_SEQUENCE_GAP;
}

bool zv_UsbStatusAccepted(zv_ring_result r) { return r == ZV_RING_SUCCESS || r == ZV_RING_UNSUPPORTED_VERSION; }

// The checks run in a fixed order, each on values the earlier ones bounded:
// lengths before offsets, offsets and counts before any event is read, and
// the record is written only once everything held.
zv_ring_result zv_ValidateEventRingChunk(zv_usb_event_ring_t* record, uint8_t requested_offset, const uint8_t* answer,
                                         uint32_t length) {
    if (!record || !answer || length < 3) return ZV_RING_INVALID_INPUT;
    const uint32_t total = answer[0];
    const uint32_t offset = answer[1];
    const uint32_t chunk = answer[2];
    // Events are 12 bytes, so a chunk of 3 needs exactly 39 bytes.
    if (length != 3 + ZV_USB_EVENT_SIZE * chunk) return ZV_RING_LENGTH_MISMATCH;
    // Matching both the asked offset and the stored count keeps chunks contiguous.
    if (offset != requested_offset || offset != record->count) return ZV_RING_OFFSET_MISMATCH;
    if (total > ZV_USB_EVENT_RING_MAX || total < chunk || total < chunk + offset) return ZV_RING_COUNT_OUT_OF_RANGE;
    if (record->count + chunk > ZV_USB_EVENT_RING_MAX) return ZV_RING_COUNT_OUT_OF_RANGE;
    if ((offset < total && chunk == 0) || (offset == total && chunk > 0)) return ZV_RING_NO_PROGRESS;
    // A validated record pins the total; an unvalidated one may only start at offset 0.
    if (record->valid) {
        if (total != record->total) return ZV_RING_TOTAL_CHANGED;
    } else if (requested_offset != 0) {
        return ZV_RING_OFFSET_MISMATCH;
    }
    const uint8_t* p = answer + 3;
    bool have_prev = record->count > 0;
    uint16_t prev = have_prev ? record->events[record->count - 1].seq : 0;
    // The first pass only checks that seqs rise by one from the last stored event, with 0xFFFF
    // wrapping to 0 through the uint16_t cast; nothing is written before all of them pass, so a
    // gap leaves the record unchanged.
    for (uint32_t i = 0; i < chunk; ++i) {
        const uint16_t seq = le16(p + i * ZV_USB_EVENT_SIZE);
        if (have_prev && seq != static_cast<uint16_t>(prev + 1)) return ZV_RING_SEQUENCE_GAP;
        prev = seq;
        have_prev = true;
    }
    for (uint32_t i = 0; i < chunk; ++i) record->events[record->count + i] = parse_event(p + i * ZV_USB_EVENT_SIZE);
    record->count = static_cast<uint8_t>(record->count + chunk);
    record->valid = 1;
    // An empty ring (all three header bytes 0) also ends here, valid with count 0.
    record->total = static_cast<uint8_t>(total);
    return ZV_RING_SUCCESS;
}

zv_ring_result zv_ValidateUsbStatus(const uint8_t* answer, uint32_t length, zv_usb_status_t* out) {
    // Checks run answer, length, version, then out, so an unsupported version is reported even for
    // a null out; out is written only at the end from a local copy, so every failure leaves it
    // untouched.
    if (!answer) return ZV_RING_INVALID_INPUT;
    if (length != ZV_USB_STATUS_SIZE) return ZV_RING_LENGTH_MISMATCH;
    if (answer[0] != 1) return ZV_RING_UNSUPPORTED_VERSION;
    if (!out) return ZV_RING_INVALID_INPUT;
    zv_usb_status_t s{};
    s.version = answer[0];
    // Eleven one-byte flags sit at offsets 1 to 11 in this order, then five 16-bit counters from
    // offset 12 and the reserved tail from 22.
    uint8_t* flags[] = {&s.host_rw, &s.rw_done,   &s.fp_ready, &s.fp_on,   &s.ec,    &s.cfg,
                        &s.ready,   &s.reconnect, &s.host_cfg, &s.suspend, &s.resume};
    for (size_t i = 0; i < sizeof flags / sizeof flags[0]; ++i) *flags[i] = answer[1 + i];
    s.suspend_count = le16(answer + 12);
    s.resume_count = le16(answer + 14);
    s.reset_count = le16(answer + 16);
    s.events = le16(answer + 18);
    s.next_seq = le16(answer + 20);
    std::memcpy(s.reserved, answer + 22, sizeof s.reserved);
    *out = s;
    return ZV_RING_SUCCESS;
}
