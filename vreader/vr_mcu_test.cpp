// The MCU vocabulary on its own, driven with plaintext frames through the
// reader's zvp_usb_function interface (no session needed: the handlers are
// the same ones encrypted commands reach).
#include "vr_mcu.h"

#include <gtest/gtest.h>

#include "zvp_testing.h"

namespace {

using bytes = std::vector<uint8_t>;

// Members are built in declaration order: the test environment, then the reader, then the MCU that
// installs its handlers into that reader.
class VrMcu : public ::testing::Test {
protected:
    // Sends one command frame and returns the answer's status and data.
    vr_answer exchange(uint8_t cmd, const bytes& payload) {
        const bytes frame = vr_build_command(cmd, payload);
        uint32_t moved = 0;
        EXPECT_EQ(reader_.bulk_out(0x01, frame.data(), static_cast<uint32_t>(frame.size()), 1000, &moved),
                  STATUS_SUCCESS);
        bytes in(4096);
        EXPECT_EQ(reader_.bulk_in(0x81, in.data(), 4096, 1000, &moved), STATUS_SUCCESS);
        in.resize(moved);
        // A transfer under five bytes cannot hold a frame and is reported as status 0xFF.
        if (in.size() < 5) return {0xFF, {}};
        // The version answer's Len also counts its check byte.
        const size_t framing = cmd == 0x30 ? 3u : 4u;
        // Ordinary answers have n = Len + 4; the version answer has n = Len + 3 because its Len
        // already counts the check byte.
        EXPECT_EQ(in.size(), framing + (static_cast<size_t>(in[1]) << 8 | in[2]));
        EXPECT_EQ(vr_bcc(in.data(), in.size() - 1), in.back());
        // The data is everything between the status byte and the check byte.
        return {in[3], bytes(in.begin() + 4, in.end() - 1)};
    }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    vr_reader reader_;
    vr_mcu mcu_{reader_};
};

TEST_F(VrMcu, AnswersTheVocabularyFromItsState) {
    auto& s = mcu_.state();
    // The state is changed before any exchange, since handlers read it during exchanges.
    s.algo_version = "ALG_9";
    s.sensor_id = 0x1234;
    s.finger_present = true;
    s.atc_status = 3;
    s.image_state = {0x07, 0x21};
    s.template_count = 2;
    const auto status_record = vr_mcu_usb_status();
    const bytes status(status_record.begin(), status_record.end());
    // The version text comes from the reader's config, not from the MCU state.
    const std::string app = reader_.config().app_version;
    struct Case {
        uint8_t cmd;
        bytes payload;
        uint8_t status;
        bytes data;
    };
    // The cases run in order and some depend on earlier ones: 82 78 clears the finger reported by
    // the first 80 02 01, and AC zeroes the template count so the second AD answers 0.
    const Case cases[] = {
        {0x30, {}, 0x04, bytes(app.begin(), app.end())},
        {0x3C, {}, 0x04, bytes{'A', 'L', 'G', '_', '9'}},
        {0x34, {}, 0x04, {0x55, 0xAA}},
        {0x80, {0x03, 0x01}, 0x04, {80}},
        {0x80, {0x04, 0x01}, 0x04, {64}},
        {0x80, {0x05, 0x01}, 0x04, {0x34, 0x12}},
        {0x80, {0x02, 0x01}, 0x04, {1}},
        {0x82, {0x78}, 0x04, {}},
        {0x80, {0x02, 0x01}, 0x04, {0}},  // cleared by 78
        {0x82, {0x71, 0x02}, 0x04, {}},
        {0x82, {0x71, 0x03}, 0x05, {}},
        {0x82, {0x74}, 0x04, {}},
        {0x37, {0x01, 0x01, 0x01}, 0x04, {0x01}},
        {0x37, {0x02, 0x01}, 0x04, {0x03}},
        {0x37, {0x03, 0x06, 0x01}, 0x04, {0x01}},
        {0x37, {0x03, 0x06, 0x02, 0x00, 0x00, 0x01, 0x2C}, 0x04, {0x02}},
        {0x37, {0x09}, 0x05, {}},
        {0xA6, {}, 0x04, {0x07, 0x21}},
        {0xAD, {}, 0x04, {1}},
        {0xAC, {}, 0x04, {}},
        {0xAD, {}, 0x04, {0}},
        {0x42, {0x06}, 0x04, status},
        {0x42, {0x07}, 0x05, {}},
        {0x32, {0x01}, 0x04, {}},
    };
    for (const auto& c : cases) {
        const vr_answer a = exchange(c.cmd, c.payload);
        EXPECT_EQ(a.status, c.status) << std::hex << int(c.cmd);
        EXPECT_EQ(a.data, c.data) << std::hex << int(c.cmd);
    }
    // fdt_mode stays 02 because the later 71 03 was refused.
    EXPECT_EQ(s.fdt_mode, 0x02);
    EXPECT_TRUE(s.sensor_initialised);
    EXPECT_EQ(s.atc_value, 1);
    EXPECT_EQ(s.led_breathing, 1);
    // 00 00 01 2C read big-endian is 300.
    EXPECT_EQ(s.led_width, 300u);
    EXPECT_EQ(s.bootloader_requests, bytes{1});
    EXPECT_TRUE(reader_.config().in_bootloader);
}

TEST_F(VrMcu, RealmStatusesAndOldFirmware) {
    for (uint8_t st : {0x51, 0x52, 0x0A}) {
        // Each realm status replaces the 0xAD answer and carries no data.
        mcu_.state().has_templates_status = st;
        EXPECT_EQ(exchange(0xAD, {}).status, st);
    }
    mcu_.state().old_firmware = true;
    // With old firmware, every 0x42 sub-command is refused, including the valid ones.
    for (const bytes& p : {bytes{0x04, 0x00}, bytes{0x05}, bytes{0x06}}) EXPECT_EQ(exchange(0x42, p).status, 0x09);
}

TEST_F(VrMcu, EventRingInChunksWithAnOptionalGap) {
    // 25 events whose seqs start at 0xFFFE, so the third event wraps to 0x0000.
    mcu_.state().ring = vr_mcu_make_ring(25, 0xFFFE);
    mcu_.state().ring_gap_at_offset = 20;
    const vr_answer first = exchange(0x42, {0x04, 0x00});
    // The first chunk is a 3-byte header plus 10 events of 12 bytes each.
    ASSERT_EQ(first.data.size(), 3u + 10 * 12);
    EXPECT_EQ((bytes{first.data[0], first.data[1], first.data[2]}), (bytes{25, 0, 10}));
    // Bytes 3-4 hold event 0's seq, FE FF, and event 1 starts at byte 15 with FF FF.
    EXPECT_EQ((bytes{first.data[3], first.data[4], first.data[15], first.data[16]}),
              (bytes{0xFE, 0xFF, 0xFF, 0xFF}));  // seqs wrap: FFFE, FFFF, 0000...
    // Byte 27 is the low byte of event 2's seq, wrapped to 0x0000.
    EXPECT_EQ(first.data[27], 0x00);
    const vr_answer last = exchange(0x42, {0x04, 20});
    ASSERT_EQ(last.data.size(), 3u + 5 * 12);
    EXPECT_EQ(last.data[2], 5);
    // Event 20's seq is 0xFFFE + 20 wrapped to 0x0012, and the gap at offset 20 adds one, giving
    // 0x13.
    EXPECT_EQ(last.data[3], 0xFE + 20 - 0x100 + 1);  // seq 0x0012, plus the gap
    // An offset equal to the count gives an empty chunk, and one past it fails with 0x0A.
    EXPECT_EQ(exchange(0x42, {0x04, 25}).data, (bytes{25, 25, 0}));
    EXPECT_EQ(exchange(0x42, {0x04, 26}).status, 0x0A);
    EXPECT_EQ(exchange(0x42, {0x05}).status, 0x04);
    // After the clear, the ring reports a total of 0.
    EXPECT_EQ(exchange(0x42, {0x04, 0x00}).data, (bytes{0, 0, 0}));
}

}  // namespace
