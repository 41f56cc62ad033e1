#include "zv_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vr_reader.h"
#include "zv_log.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"
#include "zvp_testing.h"

namespace {

class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        zv_log_reset_for_testing();
        zv_transport_shared_reset_for_testing();
        device_ = zvp_wdf_device_create_for_usb(&reader_);
        ASSERT_EQ(usb_.Init(device_), STATUS_SUCCESS);
        reader_.clear_transfers();
    }
    void TearDown() override {
        usb_.DeInit();
        zvp_wdf_device_delete(device_);
    }
    NTSTATUS probe(uint32_t capacity = 128) {
        text_.assign(capacity, 'x');
        return ProbeMcuVersionPlaintext(&usb_, text_.data(), capacity, &len_);
    }
    // Replaces the reader's answer with raw bytes.
    void answer_raw(std::vector<uint8_t> bytes) {
        reader_.faults().drop_answer = 1;
        reader_.queue_in(std::move(bytes));
    }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    vr_reader reader_;
    zvp_wdf_device* device_ = nullptr;
    ZV_USB_OBJ usb_;
    std::string text_;
    uint32_t len_ = 99;
};

TEST_F(ProbeTest, SendsTheRawFrameAndReturnsTheWholeText) {
    reader_.config().app_version = "ZV_FP_APP_2.1.7";
    ASSERT_EQ(probe(), STATUS_SUCCESS);
    EXPECT_STREQ(text_.c_str(), "ZV_FP_APP_2.1.7");
    EXPECT_EQ(len_, 15u);
    auto t = reader_.transfers();
    ASSERT_GE(t.size(), 1u);
    EXPECT_EQ(t[0].bytes, (std::vector<uint8_t>{0x02, 0x00, 0x01, 0x30, 0x31}));
}

// The answer as the MCU sends it: ln counts the status, the text and the
// check byte. The text is exactly the 41 characters, never the check byte.
TEST_F(ProbeTest, TakesLnMinusTwoTextBytesOfTheMcuAnswer) {
    const std::string text = "KX5833_APP_KX4210_A78A_USB_DEC_SV0.1_6671";
    std::vector<uint8_t> answer(46, 0);
    answer[0] = 0x02;
    answer[2] = 0x2B;
    answer[3] = 0x04;
    std::copy(text.begin(), text.end(), answer.begin() + 4);
    for (size_t i = 1; i < 45; ++i) answer[45] ^= answer[i];

    answer_raw(answer);
    ASSERT_EQ(probe(), STATUS_SUCCESS);
    EXPECT_EQ(len_, 41u);
    EXPECT_STREQ(text_.c_str(), text.c_str());
    const char* underscore = std::strrchr(text_.c_str(), '_');
    ASSERT_NE(underscore, nullptr);
    EXPECT_STREQ(underscore + 1, "6671");

    // The virtual reader answers the probe with exactly these bytes.
    reader_.clear_transfers();
    reader_.config().app_version = text;
    ASSERT_EQ(probe(), STATUS_SUCCESS);
    EXPECT_STREQ(text_.c_str(), text.c_str());
    const auto t = reader_.transfers();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1].bytes, answer);

    // A bootloader answers with an ordinary frame (ln counts the status and
    // the text); its text arrives whole too, without the check byte.
    reader_.config().in_bootloader = true;
    reader_.config().boot_version = "KX5833_IAP_KX4210_A78A_USB_DEC_SV0.1_6671";
    ASSERT_EQ(probe(), STATUS_SUCCESS);
    EXPECT_EQ(len_, 41u);
    EXPECT_STREQ(text_.c_str(), "KX5833_IAP_KX4210_A78A_USB_DEC_SV0.1_6671");
}

TEST_F(ProbeTest, TextIsBoundedByCapacityAndTheReadBuffer) {
    reader_.config().app_version = "ZV_FP_APP_2.1.7";
    ASSERT_EQ(probe(6), STATUS_SUCCESS);
    EXPECT_STREQ(text_.c_str(), "ZV_FP");
    EXPECT_EQ(len_, 5u);

    // A longer text arrives cut to the 128-byte transfer; the probe keeps the
    // 124 characters after the header and never reads past the buffer.
    reader_.config().app_version = std::string(200, 'A');
    ASSERT_EQ(probe(), STATUS_SUCCESS);
    EXPECT_EQ(text_.c_str(), std::string(124, 'A'));
}

TEST_F(ProbeTest, MalformedAnswersAreRefused) {
    struct {
        std::vector<uint8_t> bytes;
        NTSTATUS expected;
    } cases[] = {
        {{0x03, 0x00, 0x02, 0x04, 0x41, 0x47}, STATUS_DEVICE_PROTOCOL_ERROR},  // wrong head
        {{0x02, 0x00, 0x01, 0x04, 0x05}, STATUS_DEVICE_PROTOCOL_ERROR},        // no text at all
        {{0x02, 0x00, 0x01, 0x09, 0x08}, STATUS_DEVICE_PROTOCOL_ERROR},        // Len checked before status
        {{0x02, 0x00, 0x02, 0x09, 0x00, 0x0B}, STATUS_INTERNAL_ERROR},         // MCU refused the command
    };
    for (auto& c : cases) {
        answer_raw(c.bytes);
        EXPECT_EQ(probe(), c.expected);
        EXPECT_EQ(len_, 0u);
        EXPECT_EQ(text_[0], '\0');
    }
}

TEST_F(ProbeTest, SilentReaderTimesOutAfterOneSecond) {
    reader_.faults().stop_answering = true;
    uint64_t t0 = zvp_tick_ms();
    EXPECT_EQ(probe(), STATUS_IO_TIMEOUT);
    EXPECT_EQ(zvp_tick_ms() - t0, 1000u);
}

TEST_F(ProbeTest, BadArgumentsAreRefusedWithoutTraffic) {
    char buf[4];
    uint32_t n;
    EXPECT_EQ(ProbeMcuVersionPlaintext(nullptr, buf, 4, &n), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ProbeMcuVersionPlaintext(&usb_, buf, 1, &n), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ProbeMcuVersionPlaintext(&usb_, nullptr, 4, &n), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ProbeMcuVersionPlaintext(&usb_, buf, 4, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(reader_.transfers().empty());
}

}  // namespace
