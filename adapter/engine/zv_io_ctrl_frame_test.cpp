// The write-read request's bytes, known answers first; the answer's result
// word and data; the command table and the result texts.
#include "zv_io_ctrl_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zv_adapter_result.h"
#include "zv_sc_cmd.h"

namespace {

using bytes = std::vector<uint8_t>;

// Fills the output with 0xEE and leaves 3 bytes beyond the data plus overhead, and starts n at 99,
// so stray writes or an unset length show up; the vector is then cut to the n bytes reported.
bytes build(uint16_t value, uint8_t cmd, const bytes& data, int32_t* result = nullptr) {
    bytes out(data.size() + ZV_IO_CTRL_FRAME_OVERHEAD + 3, 0xEE);
    size_t n = 99;
    const int32_t r = zv_io_ctrl_build_request(value, cmd, data.data(), data.size(), out.data(), out.size(), &n);
    if (result) *result = r;
    out.resize(n);
    return out;
}

// Byte i is i*7+1 truncated to 8 bits (0, 1, 2 give 1, 8, 15; i = 37 gives 260, so 4), so a
// shifted or dropped byte changes the frame.
bytes counting(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

// As these frames show, a request is the value little-endian, a 0x02 byte, Ln big-endian (data
// length plus the command byte), the command, the data, then an XOR check byte.
TEST(ZvIoCtrlFrame, RequestBytesAreExact) {
    const bytes id = counting(32);
    uint8_t id_xor = 0;
    for (uint8_t b : id) id_xor ^= b;
    // Value 2, then Ln 0x0021 = 33, that is 32 identifier bytes plus the command byte 0xA3.
    bytes commit = {0x02, 0x00, 0x02, 0x00, 0x21, 0xA3};
    commit.insert(commit.end(), id.begin(), id.end());
    // The check byte XORs Ln's high byte (0x00), its low byte, the command and every data byte.
    commit.push_back(static_cast<uint8_t>(0x00 ^ 0x21 ^ 0xA3 ^ id_xor));
    struct Case {
        uint16_t value;
        uint8_t cmd;
        bytes data;
        bytes frame;
    };
    // Worked example for the first case: 0x00 ^ 0x01 ^ 0xA7 = 0xA6.
    const Case cases[] = {
        {1, ZV_SC_CMD_ENROLL_CANCEL, {}, {0x01, 0x00, 0x02, 0x00, 0x01, 0xA7, 0xA6}},
        {2, ZV_SC_CMD_IDENTIFY, {}, {0x02, 0x00, 0x02, 0x00, 0x01, 0xAA, 0xAB}},
        {0x1234, ZV_SC_CMD_ENROLL_MAX_FINGERS, {0x02}, {0x34, 0x12, 0x02, 0x00, 0x02, 0xA5, 0x02, 0xA5}},
        {2, ZV_SC_CMD_COMMIT_ENROLLMENT, id, commit},
    };
    for (const auto& c : cases) {
        // Preset to -99 so a result that is never written cannot pass as 0.
        int32_t r = -99;
        EXPECT_EQ(build(c.value, c.cmd, c.data, &r), c.frame) << std::hex << int(c.cmd);
        EXPECT_EQ(r, 0);
    }
    // 39 = 2 value bytes + 1 + 2 Ln bytes + 1 command + 32 data + 1 check.
    EXPECT_EQ(commit.size(), 39u);

    // Ln crosses into its high byte: 255 data bytes give Ln 01 00.
    const bytes big = build(1, ZV_SC_CMD_IDENTIFY_AUTHENTICATED, counting(255));
    // 262 = 255 data bytes + 7 framing bytes; Ln is 256, so its high byte is 0x01.
    ASSERT_EQ(big.size(), 262u);
    EXPECT_EQ(big[3], 0x01);
    EXPECT_EQ(big[4], 0x00);
    // The check covers everything from Ln (index 3) up to, but not including, the check byte
    // itself.
    EXPECT_EQ(big.back(), zv_io_ctrl_check_byte(big.data() + 3, big.size() - 4));
}

TEST(ZvIoCtrlFrame, DataOverTheLimitIsRefusedNotCut) {
    int32_t r = -99;
    const bytes at_limit = build(2, ZV_SC_CMD_IDENTIFY_AUTHENTICATED, counting(ZV_IO_CTRL_MAX_DATA), &r);
    EXPECT_EQ(r, 0);
    ASSERT_EQ(at_limit.size(), ZV_IO_CTRL_BUFFER_LEN);
    // Ln is the data limit plus the command byte, so the largest frame exactly fills
    // ZV_IO_CTRL_BUFFER_LEN.
    EXPECT_EQ(at_limit[3] << 8 | at_limit[4], 20481);

    // The output has room to spare, so this refusal comes from the data length alone and not from
    // the output size.
    bytes out(ZV_IO_CTRL_BUFFER_LEN + 64, 0xEE);
    size_t n = 99;
    const bytes over = counting(ZV_IO_CTRL_MAX_DATA + 1);
    EXPECT_EQ(zv_io_ctrl_build_request(2, 0xA4, over.data(), over.size(), out.data(), out.size(), &n),
              ZV_RESULT_INVALID_BUFFER_SIZE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(out, bytes(out.size(), 0xEE));  // nothing written
    // A buffer one byte short is refused the same way.
    EXPECT_EQ(zv_io_ctrl_build_request(1, 0xA8, over.data(), 32, out.data(), 38, &n), ZV_RESULT_INVALID_BUFFER_SIZE);
    // A non-zero length with no data buffer is refused as invalid parameters even though the
    // output would fit.
    EXPECT_EQ(zv_io_ctrl_build_request(1, 0xA8, nullptr, 32, out.data(), out.size(), &n), ZV_RESULT_INVALID_PARAMETERS);
}

// The first 4 output bytes are the result, low byte first; the bytes after them are the answer.
TEST(ZvIoCtrlFrame, AnswerResultWordIsLittleEndianAndDataFollowsIt) {
    struct Case {
        bytes output;
        size_t answer_len;
        int32_t result;
        bytes answer;
    };
    const Case cases[] = {
        {{0x30, 0x00, 0x00, 0x00, 0xAA}, 1, 0x30, {0x55}},                 // MCU status; answer untouched
        {{0x00, 0x00, 0x00, 0x01}, 1, 0x01000000, {0x55}},                 // the high byte is last
        {{0x01, 0x00, 0x00, 0x00}, 0, 1, {}},                              // failure without a status
        {{0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33}, 2, 0, {0x11, 0x22}},  // only what was asked
        {{0x00, 0x00, 0x00, 0x00, 0x11}, 3, 0, {0x11, 0x00, 0x00}},        // a short answer is zero-filled
        {{0x00, 0x00, 0x00}, 1, ZV_RESULT_INVALID_BUFFER_SIZE, {0x55}},
    };
    for (const auto& c : cases) {
        // Prefilled with 0x55, so an answer left alone can be told apart from one that was
        // zero-filled.
        bytes answer(c.answer_len, 0x55);
        EXPECT_EQ(zv_io_ctrl_unpack_answer(c.output.data(), c.output.size(), answer.data(), answer.size()), c.result);
        EXPECT_EQ(answer, c.answer);
    }
}

TEST(ZvIoCtrlFrame, CommandTableAndNames) {
    size_t n = 0;
    const zv_sc_cmd_info* t = zv_sc_cmd_table(&n);
    ASSERT_EQ(n, 11u);
    // Every code maps back to its own table entry, so each lookup returns that exact row and no
    // earlier duplicate.
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(zv_sc_cmd_find(t[i].code), &t[i]);
    EXPECT_EQ(zv_sc_cmd_find(ZV_SC_CMD_READ_IMAGE_STATE), nullptr);
    const zv_sc_cmd_info* commit = zv_sc_cmd_find(ZV_SC_CMD_COMMIT_ENROLLMENT);
    EXPECT_EQ(commit->value, 2);
    EXPECT_EQ(commit->request_len, 32u);
    EXPECT_EQ(zv_sc_cmd_find(ZV_SC_CMD_IDENTIFY_AUTHENTICATED)->answer_len, 64u);
    EXPECT_EQ(zv_sc_cmd_find(ZV_SC_CMD_CHECK_DUPLICATE)->answer_len, 2u);

    EXPECT_STREQ(zv_sc_cmd_name(0xA2), "ZV_SC_CMD_CREAT_ENROLLMENT_AUTH");
    EXPECT_STREQ(zv_sc_cmd_name(0xAA), "ZV_SC_CMD_IDENTIFY");
    EXPECT_STREQ(zv_sc_cmd_name(0xAD), "ZV_SC_CMD_MCU_ENROLL_COUNT");
    // 0xAC and 0xAE are in the table but fall outside the named set (0xA2 to 0xAA, plus 0xAD);
    // 0xA1, 0xAB and 0x30 are not commands at all.
    for (uint8_t code : {0xA1, 0xAB, 0xAC, 0xAE, 0x30}) EXPECT_STREQ(zv_sc_cmd_name(code), "Unknown IOCTL Code");
}

// Codes without a text fall back to 32-bit lowercase hex with no leading zeros: -4 prints as
// fffffffc.
TEST(ZvAdapterResult, TextsAndHexadecimalFallback) {
    char buf[ZV_RESULT_TEXT_BUFFER];
    EXPECT_STREQ(zv_result_text(0, buf), "Success");
    EXPECT_STREQ(zv_result_text(-3, buf), "Communication error");
    EXPECT_STREQ(zv_result_text(-8, buf), "Invalid parameters");
    EXPECT_STREQ(zv_result_text(-82, buf), "Recreated enclave");
    EXPECT_STREQ(zv_result_text(static_cast<int32_t>(0x8009800F), buf), "Invalid device state");
    EXPECT_STREQ(zv_result_text(0x30, buf), "30");
    EXPECT_STREQ(zv_result_text(-4, buf), "fffffffc");
    EXPECT_STREQ(zv_result_text(static_cast<int32_t>(0x8009800D), buf), "8009800d");
}

}  // namespace
