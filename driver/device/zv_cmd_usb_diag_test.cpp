// The USB diagnostics over a real session: the event ring read in chunks,
// its refusals, the status record, and old firmware without them.
#include <gtest/gtest.h>

#include <cstring>

#include "zv_cmd_test_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

void expect_events(const zv_usb_event_ring_t& r, const std::vector<vr_mcu_event>& want, size_t n) {
    ASSERT_GE(want.size(), n);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(r.events[i].seq, want[i].seq) << i;
        EXPECT_EQ(r.events[i].event, want[i].event) << i;
        EXPECT_EQ(r.events[i].arg0, want[i].arg0) << i;
        EXPECT_EQ(r.events[i].arg1, want[i].arg1) << i;
        EXPECT_EQ(r.events[i].arg2, want[i].arg2) << i;
    }
}

TEST_F(ZvCmdFixture, EmptyRingCompletesInOneExchange) {
    zv_usb_event_ring_t r;
    std::memset(&r, 0xCC, sizeof r);
    EXPECT_EQ(zv_GetUsbEventRing(usb(), &r), STATUS_SUCCESS);
    EXPECT_EQ(sent(), (std::vector<bytes>{{0x42, 0x04, 0x00}}));
    EXPECT_EQ(r.valid, 1);
    EXPECT_EQ(r.total, 0);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.reserved, 0);
    EXPECT_EQ(r.events[0].seq, 0);  // the caller's record was cleared first
    EXPECT_EQ(count_lines("USB_EVENT_RING_READ count=0", 2), 1u);
}

TEST_F(ZvCmdFixture, ThirtyEventsArriveInThreeChunks) {
    mcu_.state().ring = vr_mcu_make_ring(30, 0xFFF0);  // seqs wrap inside the second chunk
    zv_usb_event_ring_t r{};
    EXPECT_EQ(zv_GetUsbEventRing(usb(), &r), STATUS_SUCCESS);
    EXPECT_EQ(sent(), (std::vector<bytes>{{0x42, 0x04, 0}, {0x42, 0x04, 10}, {0x42, 0x04, 20}}));
    EXPECT_EQ(r.valid, 1);
    EXPECT_EQ(r.total, 30);
    EXPECT_EQ(r.count, 30);
    expect_events(r, mcu_.state().ring, 30);
    EXPECT_EQ(count_lines("USB_EVENT_RING_READ count=30", 2), 1u);
    EXPECT_TRUE(gate_open());
}

// A lost event between chunks: the command asks for a retry and the caller's
// record stays exactly as the first chunk left it.
TEST_F(ZvCmdFixture, SequenceGapOnTheSecondChunkAsksForARetry) {
    mcu_.state().ring = vr_mcu_make_ring(30, 100);
    mcu_.state().ring_gap_at_offset = 10;
    zv_usb_event_ring_t r{};
    EXPECT_EQ(zv_GetUsbEventRing(usb(), &r), STATUS_RETRY);
    EXPECT_EQ(sent(), (std::vector<bytes>{{0x42, 0x04, 0}, {0x42, 0x04, 10}}));
    zv_usb_event_ring_t after_first{};
    after_first.valid = 1;
    after_first.total = 30;
    after_first.count = 10;
    for (size_t i = 0; i < 10; ++i) {
        const vr_mcu_event& e = mcu_.state().ring[i];
        after_first.events[i] = {e.seq, e.event, e.arg0, e.arg1, e.arg2};
    }
    EXPECT_EQ(std::memcmp(&r, &after_first, sizeof r), 0);
    EXPECT_EQ(count_lines("USB_EVENT_RING_CHANGED offset=10 result=sequence_gap", 4), 1u);
    EXPECT_TRUE(gate_open());  // the chunk was well-formed: the outcome is known
}

TEST_F(ZvCmdFixture, MalformedChunkIsAProtocolError) {
    reader_.queue_answer(0x04, {5, 1, 0});  // offset 1 for a request at 0
    zv_usb_event_ring_t r{};
    EXPECT_EQ(zv_GetUsbEventRing(usb(), &r), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(count_lines("USB_EVENT_RING_INVALID offset=0 result=offset_mismatch", 4), 1u);
    EXPECT_EQ(r.valid, 0);
    EXPECT_EQ(r.count, 0);
}

TEST_F(ZvCmdFixture, StatusRecordVersionsAndLength) {
    zv_usb_status_t s;
    std::memset(&s, 0xCC, sizeof s);
    auto& rec = mcu_.state().usb_status;
    rec[12] = 0x34;
    rec[13] = 0x12;  // suspend count 0x1234, little-endian
    rec[29] = 0x9C;
    EXPECT_EQ(zv_GetUsbStatus(usb(), &s), STATUS_SUCCESS);
    EXPECT_EQ(sent(), (std::vector<bytes>{{0x42, 0x06}}));
    EXPECT_EQ(s.version, 1);
    EXPECT_EQ(s.resume, 1);
    EXPECT_EQ(s.suspend_count, 0x1234);
    EXPECT_EQ(s.next_seq, 6);
    EXPECT_EQ(s.reserved[7], 0x9C);

    rec[0] = 2;
    std::memset(&s, 0xCC, sizeof s);
    EXPECT_EQ(zv_GetUsbStatus(usb(), &s), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(count_lines("USB_STATUS_UNSUPPORTED version=2", 4), 1u);
    EXPECT_EQ(s.version, 0);  // cleared, nothing copied
    EXPECT_TRUE(gate_open());

    // 29 bytes fail the transaction's own length check before the validator.
    reader_.queue_answer(0x04, bytes(29, 1));
    EXPECT_EQ(zv_GetUsbStatus(usb(), &s), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(count_lines("USB_STATUS_INVALID"), 0u);
    EXPECT_EQ(count_lines("XACT_CONTRACT_MISMATCH"), 1u);
    EXPECT_EQ(s.version, 0);
}

TEST_F(ZvCmdFixture, OldFirmwareIsNotSupportedRatherThanAFailingLink) {
    mcu_.state().old_firmware = true;
    zv_usb_event_ring_t r{};
    zv_usb_status_t s{};
    EXPECT_EQ(zv_GetUsbEventRing(usb(), &r), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(zv_GetUsbStatus(usb(), &s), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(zv_ClearUsbEventRing(usb()), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(sent().size(), 3u);
    EXPECT_TRUE(gate_open());

    // Another error status stays what it is.
    mcu_.state().old_firmware = false;
    reader_.faults().answer_status = 0x0A;
    EXPECT_EQ(zv_ClearUsbEventRing(usb()), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(zv_GetUsbEventRing(usb(), &r), STATUS_INTERNAL_ERROR);
    reader_.faults().answer_status.reset();
    mcu_.state().ring = vr_mcu_make_ring(3);
    EXPECT_EQ(zv_ClearUsbEventRing(usb()), STATUS_SUCCESS);
    EXPECT_TRUE(mcu_.state().ring.empty());
}

}  // namespace
