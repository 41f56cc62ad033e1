/*
 * Tests the MCU detail-trailer parser and the result builder against hand-built payloads. A table
 * of payloads shows where a trailer is found, kept unknown or refused, judged from its last byte.
 * One payload checks every decoded field. One check shows the result record parses the trailer
 * only when asked. The tests share no state.
 */
#include "zv_inline_detail.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One payload with the trailer fields it must yield; legacy is the count of payload bytes in front
// of the trailer, so eleven bytes ending in a 9-byte trailer give 2.
struct detail_case {
    const char* name;
    std::vector<uint8_t> payload;
    uint8_t present, known, version, length;
    uint64_t legacy;
};

TEST(InlineDetail, TrailerDetectionTable) {
    // The boundary cases: a claimed length of 3 in a 4-byte payload is found one byte in, so
    // legacy is 1, but it is unknown because it is not 9. Lengths 2 and 0 are refused as too
    // short. Length 9 in a 3-byte payload runs past the start and is refused. Length 3 in a 3-byte
    // payload is accepted with no legacy bytes.
    const detail_case cases[] = {
        {"empty", {}, 0, 0, 0, 0, 0},
        {"v1 trailer alone", {0xE1, 0x01, 0x43, 0x02, 0x05, 0x12, 0x34, 0x80, 0x09}, 1, 1, 1, 9, 0},
        {"v1 after legacy bytes", {0xAA, 0xBB, 0xE1, 0x01, 0x43, 0x02, 0x05, 0x12, 0x34, 0x80, 0x09}, 1, 1, 1, 9, 2},
        {"last byte 9 but no marker", {0xE0, 0x01, 0x43, 0x02, 0x05, 0x12, 0x34, 0x80, 0x09}, 0, 0, 0, 0, 0},
        {"unknown version", {0xE1, 0x02, 0x43, 0x02, 0x05, 0x12, 0x34, 0x80, 0x09}, 1, 0, 2, 9, 0},
        {"v1 with another length", {0xE1, 0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x0A}, 1, 0, 1, 10, 0},
        {"shortest trailer (3)", {0x77, 0xE1, 0x01, 0x03}, 1, 0, 1, 3, 1},
        {"length 2 too short", {0xE1, 0x02}, 0, 0, 0, 0, 0},
        {"length 0", {0xE1, 0x00}, 0, 0, 0, 0, 0},
        {"length past the payload", {0xE1, 0x01, 0x09}, 0, 0, 0, 0, 0},
        {"length equals payload", {0xE1, 0x05, 0x03}, 1, 0, 5, 3, 0},
        {"single byte", {0x01}, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = zv_ParseCmdErrorDetail(c.payload.data(), c.payload.size());
        EXPECT_EQ(d.present, c.present);
        EXPECT_EQ(d.known, c.known);
        EXPECT_EQ(d.version, c.version);
        EXPECT_EQ(d.length, c.length);
        EXPECT_EQ(d.legacy_length, c.legacy);
        // A trailer that is absent or unknown must leave every decoded field zero, so a caller
        // cannot read stale cmd, stage or reason from it.
        if (!c.known) {
            EXPECT_EQ(d.cmd | d.stage | d.status | d.reason | d.flags, 0);
        }
    }
}

// The reason bytes 0x12 0x34 come out as 0x1234, so they are read high byte first. The single byte
// in front gives legacy_length 1. A null payload is absent even when the length would hold a
// trailer.
TEST(InlineDetail, KnownTrailerFieldsBigEndianReason) {
    const uint8_t p[] = {0x01, 0xE1, 0x01, 0x43, 0x02, 0x05, 0x12, 0x34, 0x80, 0x09};
    const auto d = zv_ParseCmdErrorDetail(p, sizeof p);
    EXPECT_EQ(d.cmd, 0x43);
    EXPECT_EQ(d.stage, 0x02);
    EXPECT_EQ(d.status, 0x05);
    EXPECT_EQ(d.reason, 0x1234);
    EXPECT_EQ(d.flags, 0x80);
    EXPECT_EQ(d.legacy_length, 1u);
    EXPECT_EQ(zv_ParseCmdErrorDetail(nullptr, 9).present, 0);
}

// With parse_detail false the detail stays zero though the payload carries a valid trailer. The
// envelope status is stored as passed: 0x04 here, while the trailer's own status byte is 0x05.
TEST(InlineDetail, ResultParsesOnlyWhenAsked) {
    const uint8_t p[] = {0xE1, 0x01, 0x43, 0x02, 0x05, 0x12, 0x34, 0x80, 0x09};
    auto r = zv_BuildCmdResult(0x05, p, sizeof p, false);
    EXPECT_EQ(r.envelope_status, 0x05);
    EXPECT_EQ(r.payload_length, 9u);
    EXPECT_EQ(r.detail.present, 0);
    r = zv_BuildCmdResult(0x04, p, sizeof p, true);
    EXPECT_EQ(r.envelope_status, 0x04);
    EXPECT_EQ(r.detail.present, 1);
    EXPECT_EQ(r.detail.known, 1);
    EXPECT_EQ(r.detail.reason, 0x1234);
}

}  // namespace
