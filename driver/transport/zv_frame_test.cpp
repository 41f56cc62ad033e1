/*
 * Checks the frame helpers against known bytes: exact command frames and their BCC, the payload
 * and buffer limits with nothing written on refusal, header parsing, the MCU status text table
 * with its fallback, and the count of classified command codes.
 */
#include "zv_frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "zv_classified.h"
#include "zv_mcu_status.h"

namespace {

using bytes = std::vector<uint8_t>;

// Builds into a buffer filled with 0xCC and trims it to the reported length, so a wrong length
// shows up as leftover filler bytes.
bytes build(uint8_t cmd, const bytes& payload) {
    bytes out(ZV_TX_BUFFER_SIZE, 0xCC);
    size_t n = 0;
    EXPECT_EQ(zv_frame_build_plaintext(cmd, payload.data(), payload.size(), out.data(), out.size(), &n),
              STATUS_SUCCESS);
    out.resize(n);
    return out;
}

TEST(ZvFrame, BuildsPlaintextCommandFramesByteExact) {
    struct known {
        uint8_t cmd;
        bytes payload;
        bytes frame;
    };
    // Worked BCCs: for the probe, 0x00 ^ 0x01 ^ 0x30 = 0x31; in the last case, 0x00 ^ 0x02 ^ 0x02
    // ^ 0x02 = 0x02, which holds only if the head is left out.
    const known cases[] = {
        {0x30, {}, {0x02, 0x00, 0x01, 0x30, 0x31}},  // the version probe
        {0xB0, {0x04, 0xFF}, {0x02, 0x00, 0x03, 0xB0, 0x04, 0xFF, 0x03 ^ 0xB0 ^ 0x04 ^ 0xFF}},
        // The head never enters the BCC: a 0x02 in the payload does.
        {0x02, {0x02}, {0x02, 0x00, 0x02, 0x02, 0x02, 0x02}},
    };
    for (const auto& c : cases) EXPECT_EQ(build(c.cmd, c.payload), c.frame) << "cmd " << int{c.cmd};
}

TEST(ZvFrame, LongestPayloadFillsTheTransmitBufferAndOneMoreIsRefused) {
    bytes payload(ZV_PLAINTEXT_MAX_PAYLOAD, 0x5A);
    const bytes frame = build(0x20, payload);
    // 1095 payload bytes plus five overhead bytes exactly fill the 1100-byte transmit buffer.
    ASSERT_EQ(frame.size(), ZV_TX_BUFFER_SIZE);
    EXPECT_EQ(frame[1], 0x04);  // Len 1096 = 0x0448
    EXPECT_EQ(frame[2], 0x48);
    EXPECT_EQ(frame.back(), zv_frame_bcc(frame.data(), frame.size() - 1));

    // 1096 payload bytes are one over the limit; n starts at 7 to show that a refusal resets it to
    // 0.
    payload.push_back(0);
    bytes out(2000, 0xCC);
    size_t n = 7;
    EXPECT_EQ(zv_frame_build_plaintext(0x20, payload.data(), payload.size(), out.data(), out.size(), &n),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(out[0], 0xCC);  // nothing written
    // Four payload bytes need 9 bytes of output, so an 8-byte buffer is refused before anything is
    // written.
    EXPECT_EQ(zv_frame_build_plaintext(0x20, payload.data(), 4, out.data(), 8, &n), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(out[0], 0xCC);
    // A null payload with a non-zero n is refused even though the buffer is large enough.
    EXPECT_EQ(zv_frame_build_plaintext(0x20, nullptr, 4, out.data(), out.size(), &n), STATUS_INVALID_PARAMETER);
}

TEST(ZvFrame, ParsesAResponseHeaderAndRefusesFewerThanFourBytes) {
    // Len 0x0102 gives a total size of 0x0102 + 4 = 0x0106; only the first four bytes are read, so
    // the trailing byte plays no part.
    const bytes f = {0x02, 0x01, 0x02, 0x0A, 0xEE};
    zv_frame_header h{};
    ASSERT_EQ(zv_frame_parse_header(f.data(), f.size(), &h), STATUS_SUCCESS);
    EXPECT_EQ(h.head, 0x02);
    EXPECT_EQ(h.len, 0x0102);
    EXPECT_EQ(h.status, 0x0A);
    EXPECT_EQ(zv_frame_total_size(h.len), 0x0106u);
    EXPECT_EQ(zv_frame_parse_header(f.data(), 3, &h), STATUS_DEVICE_PROTOCOL_ERROR);
}

TEST(ZvMcuStatus, TextsOfTheTableAndTheFallback) {
    struct known {
        uint8_t code;
        const char* text;
    };
    const known cases[] = {
        {0x04, "Command successful"},
        {0x0A, "command execution fail"},
        {0x11, "The interrupt is a interference signal"},
        {0x21, "cmd valid but master key invalid"},
        {0x30, "no free template slot for a new finger"},
        {0x43, "new firmware verify fail, rolled back to backup"},
        {0x53, "realm locked out"},
        {0x00, "return value not define"},
        {0x14, "return value not define"},
        {0xFF, "return value not define"},
    };
    for (const auto& c : cases) EXPECT_STREQ(zv_GetMcuStatusText(c.code), c.text) << int{c.code};
    int known_codes = 0;
    // Counts every byte value whose text differs from the fallback; the expected count is 23.
    for (int c = 0; c < 256; ++c)
        known_codes += std::string(zv_GetMcuStatusText(static_cast<uint8_t>(c))) != "return value not define";
    EXPECT_EQ(known_codes, 23);
}

TEST(ZvClassified, ExactlyFortyFiveCodesAndNeitherHandshakeCommand) {
    int n = 0;
    // Counts the codes the classifier accepts over all 256 values; 0xB0 and 0xB1, the key exchange
    // and key confirm commands, must not be among them.
    for (int c = 0; c < 256; ++c) n += zv_IsClassifiedCommand(static_cast<uint8_t>(c));
    EXPECT_EQ(n, 45);
    for (uint8_t c : {0x29, 0x30, 0x3F, 0x43, 0x53, 0x82, 0xA0, 0xAF, 0xB2, 0xB3, 0xC5, 0xC7})
        EXPECT_TRUE(zv_IsClassifiedCommand(c)) << int{c};
    for (uint8_t c : {0x33, 0x39, 0x3E, 0x44, 0x83, 0x9F, 0xB0, 0xB1, 0xC6})
        EXPECT_FALSE(zv_IsClassifiedCommand(c)) << int{c};
}

}  // namespace
