// The reader's bootloader: what it answers to each step of a download and to
// the switch, and what it flashes.
#include "vr_bootloader.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "vr_mcu.h"
#include "vr_reader.h"
#include "zvp_testing.h"

namespace {

using bytes = std::vector<uint8_t>;

// Members are built in declaration order: mcu_ installs the bootloader into reader_, so it has to
// follow it. The image is 2058 bytes, that is two full chunks plus a 10-byte final packet. block_
// is the image's SHA-256 padded with zeros to the 544 bytes on_verify requires.
class VrBootloader : public ::testing::Test {
protected:
    void SetUp() override {
        reader_.config().in_bootloader = true;
        image_.resize(2 * 1024 + 10);
        // The bytes vary, so any wrong byte changes both the CRC and the digest.
        for (size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<uint8_t>(i * 13);
        block_.resize(32);
        unsigned int n = 0;
        EVP_Digest(image_.data(), image_.size(), block_.data(), &n, EVP_sha256(), nullptr);
        block_.resize(544, 0);
    }
    // Sends one framed command to endpoint 0x01 and reads a single IN transfer of up to 64 bytes.
    // 0xFF stands for a failed read or one under five bytes. The status is byte 3, and the data
    // runs from byte 4 up to, but not including, the last byte. That is enough for the two-byte
    // answers used here.
    vr_answer exchange(uint8_t cmd, const bytes& payload) {
        const bytes frame = vr_build_command(cmd, payload);
        uint32_t moved = 0;
        EXPECT_EQ(reader_.bulk_out(0x01, frame.data(), static_cast<uint32_t>(frame.size()), 1000, &moved),
                  STATUS_SUCCESS);
        bytes in(64);
        if (reader_.bulk_in(0x81, in.data(), 64, 1000, &moved) != STATUS_SUCCESS || moved < 5) return {0xFF, {}};
        return {in[3], bytes(in.begin() + 4, in.begin() + moved - 1)};
    }
    // Uses the bootloader's layout: version at 2, tag at 50, then length at 66 and CRC at 70, both
    // big-endian. p[1] stays 0, and a version longer than 48 bytes would overrun into the tag.
    bytes begin(const std::string& version, uint32_t length, uint32_t crc) {
        bytes p(130, 0);
        p[0] = 0x01;
        std::memcpy(&p[2], version.data(), version.size());
        std::memcpy(&p[50], "zv_FirmwareUpdat", 16);
        for (int i = 0; i < 4; ++i) {
            p[66 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
            p[70 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        }
        return p;
    }
    // Slices image_[at, at + n); the caller keeps at + n within the image.
    bytes numbered(uint8_t head, uint8_t number, size_t at, size_t n) {
        bytes p = {head, number};
        p.insert(p.end(), image_.begin() + at, image_.begin() + at + n);
        return p;
    }
    // Both helpers take the packet by value, so the packet passed in is left unchanged.
    static bytes with(bytes p, size_t at, uint8_t value) {
        p.at(at) = value;
        return p;
    }
    static bytes cut(bytes p, size_t n) {
        p.resize(n);
        return p;
    }
    uint32_t crc() { return static_cast<uint32_t>(crc32(crc32(0, Z_NULL, 0), image_.data(), image_.size())); }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    vr_reader reader_;
    vr_mcu mcu_{reader_};
    bytes image_, block_;
};

TEST_F(VrBootloader, AnswersEachStepWithItsStatusAndFlashesAWholeImage) {
    const std::string v = "KX5833_APP_KX4210_A78A_USB_DEC_SV0.3_0001";
    struct Step {
        const char* name;
        uint8_t cmd;
        bytes payload;
        uint8_t status;
        bytes data;
    };
    // The steps share one reader and depend on order: each refusal leaves the state as it was, so
    // the following step sees the same session. For example, "packet 2 first" gets 0x40 because
    // next_packet is still 1 after the begin, and "begin past 255 packets" asks for 261121 bytes,
    // one past kMaxImage.
    const Step steps[] = {
        {"packet before verification", 0x33, numbered(0x02, 1, 0, 1024), 0x42, {}},
        {"begin before verification", 0x33, begin(v, 2058, crc()), 0x42, {}},
        {"short verification block", 0x39, bytes(543), 0x05, {}},
        {"verification", 0x39, block_, 0x04, {0x39, 0x00}},
        {"data before begin", 0x33, numbered(0x02, 1, 0, 1024), 0x42, {}},
        {"begin without its tag", 0x33, bytes(130, 0x01), 0x05, {}},
        {"begin one byte short", 0x33, cut(begin(v, 2058, crc()), 129), 0x05, {}},
        {"begin marked 01 01", 0x33, with(begin(v, 2058, crc()), 1, 0x01), 0x05, {}},
        {"begin with another tag", 0x33, with(begin(v, 2058, crc()), 65, 'x'), 0x05, {}},
        {"begin of no image", 0x33, begin(v, 0, crc()), 0x05, {}},
        {"begin past 255 packets", 0x33, begin(v, 255 * 1024 + 1, crc()), 0x05, {}},
        {"begin", 0x33, begin(v, 2058, crc()), 0x04, {0x01, 0x00}},
        {"packet 2 first", 0x33, numbered(0x02, 2, 1024, 1024), 0x40, {}},
        {"short data packet", 0x33, numbered(0x02, 1, 0, 1000), 0x05, {}},
        {"data 1", 0x33, numbered(0x02, 1, 0, 1024), 0x04, {0x02, 0x01}},
        {"data 2", 0x33, numbered(0x02, 2, 1024, 1024), 0x04, {0x02, 0x02}},
        {"data 3 where the final belongs", 0x33, numbered(0x02, 3, 0, 1024), 0x05, {}},
        {"final one byte short", 0x33, numbered(0x04, 3, 2048, 9), 0x05, {}},
        {"final", 0x33, numbered(0x04, 3, 2048, 10), 0x04, {0x04, 0x03}},
    };
    for (const Step& s : steps) {
        const vr_answer a = exchange(s.cmd, s.payload);
        EXPECT_EQ(a.status, s.status) << s.name;
        EXPECT_EQ(a.data, s.data) << s.name;
    }
    const vr_boot_state& st = mcu_.bootloader().state();
    EXPECT_EQ(st.completed, 1u);
    EXPECT_FALSE(st.download_pending);
    EXPECT_EQ(reader_.config().app_version, v);
    EXPECT_TRUE(reader_.config().in_bootloader);  // until told to leave
    // A completed download does not restart the MCU; only the switch does.
    EXPECT_FALSE(reader_.take_reenumeration_request());
    EXPECT_EQ(exchange(0x32, {0x00}).status, 0x04);
    EXPECT_FALSE(reader_.config().in_bootloader);
    EXPECT_TRUE(reader_.take_reenumeration_request());                   // the restart, once its answer was read
    // Outside the bootloader, on_packet refuses with VR_STATUS_INVALID_CMD.
    EXPECT_EQ(exchange(0x33, numbered(0x02, 1, 0, 1024)).status, 0x09);  // the application knows no packets
}

TEST_F(VrBootloader, AnImageThatFailsItsCrcOrItsDigestIsRolledBack) {
    // Each check on its own: the other value is right.
    struct Case {
        const char* name;
        uint32_t crc;
        bytes block;
    };
    // Each case runs a full download from a fresh verification, which forgets the earlier one.
    // Byte 31 is the digest's last byte.
    const Case cases[] = {{"CRC-32 of another image", crc() ^ 1u, block_},
                          {"digest of another image", crc(), with(block_, 31, block_[31] ^ 0x80)}};
    const std::string old_app = reader_.config().app_version;
    for (const Case& c : cases) {
        EXPECT_EQ(exchange(0x39, c.block).status, 0x04) << c.name;
        EXPECT_EQ(exchange(0x33, begin("KX5833_APP_KX4210_BAD", 2058, c.crc)).status, 0x04) << c.name;
        EXPECT_EQ(exchange(0x33, numbered(0x02, 1, 0, 1024)).status, 0x04) << c.name;
        EXPECT_EQ(exchange(0x33, numbered(0x02, 2, 1024, 1024)).status, 0x04) << c.name;
        EXPECT_EQ(exchange(0x33, numbered(0x04, 3, 2048, 10)).status, 0x43) << c.name;
        EXPECT_EQ(reader_.config().app_version, old_app) << c.name;
        EXPECT_FALSE(mcu_.bootloader().state().download_pending) << c.name;
    }
    EXPECT_EQ(mcu_.bootloader().state().completed, 0u);
    EXPECT_EQ(mcu_.bootloader().state().rollbacks, 2u);
}

TEST_F(VrBootloader, LeavingWithAHalfWrittenImageRollsBackAndNoApplicationStaysInTheBootloader) {
    const std::string old_app = reader_.config().app_version;
    EXPECT_EQ(exchange(0x39, block_).status, 0x04);
    EXPECT_EQ(exchange(0x33, begin("KX5833_APP_KX4210_NEW", 2058, crc())).status, 0x04);
    EXPECT_EQ(exchange(0x33, numbered(0x02, 1, 0, 1024)).status, 0x04);
    EXPECT_TRUE(mcu_.bootloader().state().download_pending);
    // The pending download is rolled back, the application that was already there keeps running,
    // and the restart still happens.
    EXPECT_EQ(exchange(0x32, {0x00}).status, 0x43);  // rolled back to the application kept
    EXPECT_EQ(reader_.config().app_version, old_app);
    EXPECT_FALSE(reader_.config().in_bootloader);
    EXPECT_TRUE(reader_.take_reenumeration_request());

    // The reader is put back into the bootloader with no application, so leaving has to be
    // refused.
    reader_.config().in_bootloader = true;
    reader_.config().app_version.clear();  // nothing to run
    EXPECT_EQ(exchange(0x32, {0x00}).status, 0x44);
    EXPECT_TRUE(reader_.config().in_bootloader);
    EXPECT_FALSE(reader_.take_reenumeration_request());
}

}  // namespace
