/*
 * Unit tests of the USB record validators and result texts, using hand-built answers and no
 * device. Helpers build 12-byte wire events, chunks with consecutive sequence numbers, and records
 * already holding a run of events. The table test breaks one validator rule per case and checks
 * that the working record is byte-for-byte unchanged. Further tests append chunks across a
 * sequence wrap, check the accepted-result predicates, and parse a 30-byte status record field by
 * field.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zv_cmd_func.h"
#include "zv_mcu_status.h"

namespace {

// One event of the wire form (little-endian), seq and a marker byte.
void put_event(std::vector<uint8_t>& out, uint16_t seq, uint8_t marker) {
    // The marker goes in the event byte; arg0 is 0xA0, and arg1 and arg2 decode little-endian to
    // 0x04030201 and 0x44332211.
    const uint8_t e[12] = {static_cast<uint8_t>(seq),
                           static_cast<uint8_t>(seq >> 8),
                           marker,
                           0xA0,
                           0x01,
                           0x02,
                           0x03,
                           0x04,
                           0x11,
                           0x22,
                           0x33,
                           0x44};
    out.insert(out.end(), e, e + 12);
}

// Three header bytes, then count events whose seqs start at first_seq and whose markers are their
// indices.
std::vector<uint8_t> chunk(uint8_t total, uint8_t offset, uint8_t count, uint16_t first_seq) {
    std::vector<uint8_t> a = {total, offset, count};
    for (uint8_t i = 0; i < count; ++i) put_event(a, static_cast<uint16_t>(first_seq + i), static_cast<uint8_t>(i));
    return a;
}

// A valid record of count events ending at last_seq; ring_with(30, 10, 109) holds seqs 100 to 109.
zv_usb_event_ring_t ring_with(uint8_t total, uint8_t count, uint16_t last_seq) {
    zv_usb_event_ring_t r{};
    r.valid = 1;
    r.total = total;
    r.count = count;
    for (uint8_t i = 0; i < count; ++i) r.events[i].seq = static_cast<uint16_t>(last_seq - (count - 1 - i));
    return r;
}

TEST(UsbRecordsTest, ResultTextsAndStatusTexts) {
    const char* expected[] = {"success",         "invalid_input", "length_mismatch",
                              "offset_mismatch", "total_changed", "count_out_of_range",
                              "no_progress",     "sequence_gap",  "unsupported_version"};
    for (uint32_t i = 0; i < 9; ++i) EXPECT_STREQ(zv_RingResultText(i), expected[i]) << i;
    EXPECT_STREQ(zv_RingResultText(9), "unknown");
    EXPECT_STREQ(zv_RingResultText(0xFFFFFFFFu), "unknown");
    EXPECT_STREQ(zv_GetMcuStatusText(0x99), "return value not define");
    EXPECT_STREQ(zv_GetMcuStatusText(0x51), "realm owner proof required");
}

// Every rule of the chunk validator, in its order: each case breaks exactly
// the rule named, and the record must come out unchanged.
TEST(UsbRecordsTest, ChunkValidatorRejectsInOrderAndLeavesTheRecord) {
    struct Case {
        const char* name;
        zv_usb_event_ring_t record;
        uint8_t requested;
        std::vector<uint8_t> answer;
        zv_ring_result want;
    };
    const zv_usb_event_ring_t empty{};
    // Ten events ending at seq 109, so the next valid chunk starts at offset 10 with seq 110.
    const zv_usb_event_ring_t ten = ring_with(30, 10, 109);
    // Drops one byte, so a 3-event answer is 38 bytes against the 39 its header needs.
    auto cut = [](std::vector<uint8_t> v) {
        v.pop_back();
        return v;
    };
    const std::vector<Case> cases = {
        {"two bytes", empty, 0, {0, 0}, ZV_RING_INVALID_INPUT},
        {"length vs count", empty, 0, cut(chunk(3, 0, 3, 1)), ZV_RING_LENGTH_MISMATCH},
        {"offset not requested", ten, 10, chunk(30, 9, 1, 110), ZV_RING_OFFSET_MISMATCH},
        {"offset not the record's count", ten, 11, chunk(30, 11, 1, 110), ZV_RING_OFFSET_MISMATCH},
        {"total above 128", empty, 0, chunk(129, 0, 1, 1), ZV_RING_COUNT_OUT_OF_RANGE},
        {"total below chunk", empty, 0, chunk(2, 0, 3, 1), ZV_RING_COUNT_OUT_OF_RANGE},
        {"total below offset + chunk", ten, 10, chunk(15, 10, 6, 110), ZV_RING_COUNT_OUT_OF_RANGE},
        {"record would overflow", ring_with(128, 120, 500), 120, chunk(128, 120, 9, 501), ZV_RING_COUNT_OUT_OF_RANGE},
        {"empty chunk before the end", ten, 10, chunk(30, 10, 0, 0), ZV_RING_NO_PROGRESS},
        {"total changed", ten, 10, chunk(31, 10, 10, 110), ZV_RING_TOTAL_CHANGED},
        {"first chunk at non-zero offset",
         [] {
             // Count 5 with valid 0 passes the offset, range and progress checks (total 10, offset
             // 5, chunk 5) and is stopped only by the first-chunk rule.
             zv_usb_event_ring_t r{};
             r.count = 5;  // not yet valid
             return r;
         }(),
         5, chunk(10, 5, 5, 1), ZV_RING_OFFSET_MISMATCH},
        {"gap to the record's last event", ten, 10, chunk(30, 10, 10, 111), ZV_RING_SEQUENCE_GAP},
        {"gap inside the chunk", empty, 0,
         [] {
             auto a = chunk(3, 0, 3, 7);
             // The seqs were 7, 8, 9; byte 27 is the low byte of the third event's seq, which
             // makes it 20.
             a[3 + 24] = 20;  // third event's seq
             return a;
         }(),
         ZV_RING_SEQUENCE_GAP},
    };
    for (const auto& c : cases) {
        // A copy, so the memcmp below against the case's record proves a rejected chunk wrote
        // nothing.
        zv_usb_event_ring_t r = c.record;
        EXPECT_EQ(zv_ValidateEventRingChunk(&r, c.requested, c.answer.data(), static_cast<uint32_t>(c.answer.size())),
                  c.want)
            << c.name;
        EXPECT_EQ(std::memcmp(&r, &c.record, sizeof r), 0) << c.name << ": record changed";
    }
    zv_usb_event_ring_t r{};
    // A null answer and a null record are each rejected before any header byte is read.
    EXPECT_EQ(zv_ValidateEventRingChunk(&r, 0, nullptr, 3), ZV_RING_INVALID_INPUT);
    EXPECT_EQ(zv_ValidateEventRingChunk(nullptr, 0, chunk(0, 0, 0, 0).data(), 3), ZV_RING_INVALID_INPUT);
}

TEST(UsbRecordsTest, ChunksAppendAcrossOffsetsWithSeqWrapAround) {
    zv_usb_event_ring_t r{};
    auto a = chunk(0, 0, 0, 0);
    // A three-byte answer of all zeros is a complete empty ring.
    ASSERT_EQ(zv_ValidateEventRingChunk(&r, 0, a.data(), 3), ZV_RING_SUCCESS);
    EXPECT_EQ(r.valid, 1);
    EXPECT_EQ(r.total, 0);
    EXPECT_EQ(r.count, 0);

    // Reset so the next first chunk may start at offset 0.
    r = {};
    a = chunk(4, 0, 2, 0xFFFE);  // 0xFFFE, 0xFFFF
    ASSERT_EQ(zv_ValidateEventRingChunk(&r, 0, a.data(), static_cast<uint32_t>(a.size())), ZV_RING_SUCCESS);
    a = chunk(4, 2, 2, 0x0000);  // wraps to 0, 1
    ASSERT_EQ(zv_ValidateEventRingChunk(&r, 2, a.data(), static_cast<uint32_t>(a.size())), ZV_RING_SUCCESS);
    EXPECT_EQ(r.count, 4);
    EXPECT_EQ(r.total, 4);
    EXPECT_EQ(r.events[3].seq, 1);
    // The event byte carries the marker, which is 1 for the second event of the second chunk.
    EXPECT_EQ(r.events[3].event, 1);
    EXPECT_EQ(r.events[3].arg0, 0xA0);
    EXPECT_EQ(r.events[3].arg1, 0x04030201u);
    EXPECT_EQ(r.events[3].arg2, 0x44332211u);
    // The ring is complete: any further chunk with events makes no progress.
    a = chunk(4, 4, 1, 2);
    // Offset 4 plus one event exceeds total 4, which the range check rejects before the progress
    // check runs.
    EXPECT_EQ(zv_ValidateEventRingChunk(&r, 4, a.data(), static_cast<uint32_t>(a.size())), ZV_RING_COUNT_OUT_OF_RANGE);
    EXPECT_TRUE(zv_EventRingChunkAccepted(ZV_RING_SUCCESS));
    EXPECT_TRUE(zv_EventRingChunkAccepted(ZV_RING_TOTAL_CHANGED));
    EXPECT_TRUE(zv_EventRingChunkAccepted(ZV_RING_SEQUENCE_GAP));
    EXPECT_FALSE(zv_EventRingChunkAccepted(ZV_RING_NO_PROGRESS));
    EXPECT_FALSE(zv_EventRingChunkAccepted(ZV_RING_OFFSET_MISMATCH));
}

TEST(UsbRecordsTest, StatusValidatorParsesLittleEndianAndChecksVersion) {
    std::vector<uint8_t> a(30);
    a[0] = 1;
    // The flag bytes get values 1 to 11, so the eleventh flag, resume, reads 11.
    for (int i = 1; i <= 11; ++i) a[i] = static_cast<uint8_t>(i);
    // These pairs decode to 0x1234, 2, 0xFFFF, 0x10 and 0x100.
    const uint8_t counters[] = {0x34, 0x12, 0x02, 0x00, 0xFF, 0xFF, 0x10, 0x00, 0x00, 0x01};
    std::memcpy(&a[12], counters, sizeof counters);
    for (int i = 22; i < 30; ++i) a[i] = static_cast<uint8_t>(0xB0 + i);
    zv_usb_status_t s{};
    ASSERT_EQ(zv_ValidateUsbStatus(a.data(), 30, &s), ZV_RING_SUCCESS);
    EXPECT_EQ(s.version, 1);
    EXPECT_EQ(s.host_rw, 1);
    EXPECT_EQ(s.resume, 11);
    EXPECT_EQ(s.suspend_count, 0x1234);
    EXPECT_EQ(s.resume_count, 2);
    EXPECT_EQ(s.reset_count, 0xFFFF);
    EXPECT_EQ(s.events, 0x10);
    EXPECT_EQ(s.next_seq, 0x100);
    EXPECT_EQ(std::memcmp(s.reserved, &a[22], 8), 0);

    // Marks out so the three failing calls below can be shown not to write it.
    zv_usb_status_t untouched{};
    untouched.version = 0x77;
    zv_usb_status_t out = untouched;
    a[0] = 2;
    EXPECT_EQ(zv_ValidateUsbStatus(a.data(), 30, &out), ZV_RING_UNSUPPORTED_VERSION);
    // Length is checked before version, so version 2 at 29 bytes reports the length mismatch.
    EXPECT_EQ(zv_ValidateUsbStatus(a.data(), 29, &out), ZV_RING_LENGTH_MISMATCH);
    EXPECT_EQ(zv_ValidateUsbStatus(nullptr, 30, &out), ZV_RING_INVALID_INPUT);
    EXPECT_EQ(out.version, 0x77);
    EXPECT_TRUE(zv_UsbStatusAccepted(ZV_RING_UNSUPPORTED_VERSION));
    EXPECT_FALSE(zv_UsbStatusAccepted(ZV_RING_LENGTH_MISMATCH));
}

}  // namespace
