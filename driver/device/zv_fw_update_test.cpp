// Firmware update: the embedded container, the packet bytes, the decision
// from the MCU's version text, and the download against the virtual reader's
// bootloader (its wire bytes, pauses, log lines, lock and failures).
#include "zv_fw_update.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vr_mcu.h"
#include "vr_reader.h"
#include "zv_cmd_test_fixture.h"
#include "zv_mutex_object.h"
#include "zvp_sync.h"

namespace {

using bytes = std::vector<uint8_t>;
const std::string kEmbedded = "KX5833_APP_KX4210_A78A_USB_DEC_SV0.1_6671";

bytes sha256(const uint8_t* p, size_t n) {
    bytes d(32);
    unsigned int len = 0;
    EVP_Digest(p, n, d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

TEST(FwContainer, HasTheShippedSizesVersionAndAMatchingVerificationBlock) {
    const zv_fw_container& fw = zv_EmbeddedFirmware();
    EXPECT_EQ(fw.image_size, 211656u);
    EXPECT_EQ(fw.verify_block_size, 544u);
    EXPECT_EQ(fw.version, kEmbedded);
    EXPECT_EQ(bytes(fw.verify_block, fw.verify_block + 32), sha256(fw.image, fw.image_size));
    // The generator is deterministic: every build embeds these bytes.
    EXPECT_EQ(zv_FwImageCrc32(fw), crc32(crc32(0L, Z_NULL, 0), fw.image, static_cast<uInt>(fw.image_size)));
    EXPECT_EQ(zv_FwImageCrc32(fw), 0x53F9D0E8u);
    const zv_fw_layout l = zv_FwLayout(fw.image_size);
    EXPECT_EQ(l.data_packets, 206u);
    EXPECT_EQ(l.final_size, 712u);
    EXPECT_EQ(zv_FwLayout(2048).data_packets, 1u);  // an even size keeps a whole final packet
    EXPECT_EQ(zv_FwLayout(2048).final_size, 1024u);
}

TEST(FwPackets, BeginDataAndFinalPacketsByteForByte) {
    const zv_fw_container& fw = zv_EmbeddedFirmware();
    uint8_t p[ZV_FW_PACKET_BUFFER_SIZE];
    std::memset(p, 0xEE, sizeof p);
    ASSERT_EQ(zv_FwBuildBeginPacket(fw, 0x11223344u, p), 130u);
    bytes expected(130, 0);
    expected[0] = 0x01;
    std::memcpy(&expected[2], kEmbedded.data(), kEmbedded.size());  // then NUL padding to 48
    std::memcpy(&expected[50], "zv_FirmwareUpdat", 16);
    const uint8_t length_crc[] = {0x00, 0x03, 0x3A, 0xC8, 0x11, 0x22, 0x33, 0x44};
    std::memcpy(&expected[66], length_crc, sizeof length_crc);
    EXPECT_EQ(bytes(p, p + 130), expected);

    struct Case {
        uint32_t number;  // 0: the final packet
        uint8_t head, wire_number;
        size_t image_at, data;
    };
    const Case cases[] = {{1, 0x02, 0x01, 0, 1024},
                          {100, 0x02, 0x64, 99 * 1024, 1024},
                          {206, 0x02, 0xCE, 205 * 1024, 1024},
                          {0, 0x04, 0xCF, 206 * 1024, 712}};
    for (const Case& c : cases) {
        const size_t n = c.number ? zv_FwBuildDataPacket(fw, c.number, p) : zv_FwBuildFinalPacket(fw, p);
        ASSERT_EQ(n, 2 + c.data) << c.number;
        EXPECT_EQ(p[0], c.head) << c.number;
        EXPECT_EQ(p[1], c.wire_number) << c.number;
        EXPECT_EQ(std::memcmp(p + 2, fw.image + c.image_at, c.data), 0) << c.number;
    }
}

// The decision from the MCU's version text, against an application in an
// ACTIVE session.
using FwVersion = ZvCmdFixture;

TEST_F(FwVersion, TextDecidesNothingBootloaderOrRefusal) {
    struct Case {
        std::string text;
        NTSTATUS result;
        std::vector<bytes> sent;
        const char* line;
        int level;
    };
    std::string last_digit = kEmbedded;
    last_digit.back() = '2';
    const Case cases[] = {
        {kEmbedded, 0, {}, "Update fw: Update is not required.", 2},
        {kEmbedded + "_EXTRA", 0, {}, "Update fw: Update is not required.", 2},  // the first 41 characters decide
        {"KX5833_APP_KX4299_A78A_USB_DEC_SV0.1_6671", STATUS_INTERNAL_ERROR, {}, "Update fw: Unknow MCU.", 5},
        {"KX4210_TEST_SV0.1", 0, {}, "'zv_FirmwareUpdate' leave.", 0},  // neither application nor bootloader
        {last_digit, 1, {{0x32, 0x01}}, "Change to bootlader mode ...", 5},
    };
    for (const Case& c : cases) {
        clear_wire();
        clear_lines();
        EXPECT_EQ(zv_FirmwareUpdateFromVersion(c.text.c_str(), usb()), c.result) << c.text;
        EXPECT_EQ(sent(), c.sent) << c.text;
        EXPECT_EQ(count_lines(c.line, c.level), 1u) << c.text << "\n" << all_lines();
        EXPECT_EQ(count_lines("'zv_FirmwareUpdate' enter.", 0), 1u) << c.text;
    }
    EXPECT_EQ(count_lines("error at ZV_CMD_FUNC::zv_FirmwareUpdate[zv_fw_update.cpp:"), 1u);  // the error form
    // The MCU restarts into its bootloader, so the session is gone.
    EXPECT_EQ(ctx_.m_Session.state, ZV_SESSION_IDLE);
    EXPECT_TRUE(reader_.config().in_bootloader);
    EXPECT_TRUE(all_out_encrypted());
}

// A device wired as bring-up wires it, before any session: the reader runs
// its bootloader.
class FwBootloader : public ::testing::Test {
protected:
    void SetUp() override {
        zv_reset_driver_state_for_testing();
        zv_FwResetForTesting();
        log_.emplace();
        env_.clock().advance_ms(10000);
        reader_.config().in_bootloader = true;
        reader_.config().app_version = "KX5833_APP_KX4210_A78A_USB_DEC_SV0.1_6600";  // an older application
        device_ = zvp_wdf_device_create_for_usb(&reader_);
        ASSERT_EQ(zv_wire_device_for_testing(ctx_, device_), STATUS_SUCCESS);
    }
    void TearDown() override {
        reader_.set_out_observer(nullptr);
        ctx_.m_UsbObj->DeInit();
        zvp_wdf_device_set_context(device_, nullptr);
        zvp_wdf_device_delete(device_);
        log_.reset();
        zv_log_close();
        zv_log_reset_for_testing();
        zvp_usb_reset_faults();
    }

    ZV_USB_OBJ* usb() { return ctx_.m_UsbObj.get(); }
    vr_bootloader& boot() { return mcu_.bootloader(); }
    // What reached the reader (a failed OUT transfer did not).
    std::vector<bytes> out_frames() {
        std::vector<bytes> out;
        for (const auto& t : reader_.transfers())
            if (t.dir == vr_dir::out && t.status == STATUS_SUCCESS) out.push_back(t.bytes);
        return out;
    }
    // The update's own lines at level 2, without the tag, in order.
    std::vector<std::string> info_lines() {
        std::vector<std::string> out;
        for (const auto& l : log_->lines()) {
            if (l.level != 2) continue;
            std::string t = l.text.substr(l.text.find("] I ") + 4);
            while (!t.empty() && t.back() == '\n') t.pop_back();
            if (t != "Create Mutex.") out.push_back(t);  // the command lock's first use in the process
        }
        return out;
    }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    vr_reader reader_;
    vr_mcu mcu_{reader_};
    zvp_wdf_device* device_ = nullptr;
    DEVICE_CONTEXT ctx_;
    std::optional<zv_log_capture> log_;
};

const bytes kLeaveFrame = {0x02, 0x00, 0x02, 0x32, 0x00, 0x30};

TEST_F(FwBootloader, FullDownloadOnTheWireWithItsPausesLinesAndLock) {
    const zv_fw_container& fw = zv_EmbeddedFirmware();
    // A second thread's command waits for the whole download, leave included.
    std::atomic<size_t> frames{0};
    std::atomic<size_t> frames_when_other_ran{0};
    std::optional<std::thread> other;
    std::atomic<bool> trying{false};
    reader_.set_out_observer([&](const vr_transfer&) {
        const size_t n = ++frames;
        if (n == 51) {
            // The other thread is at the lock before the download goes on,
            // so a download that does not hold it is overtaken here.
            while (!trying.load()) std::this_thread::yield();
            for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        }
        if (n != 50) return;
        other.emplace([&] {
            trying = true;
            zv_command_lock_guard lock;
            frames_when_other_ran = frames.load();
        });
    });
    log_->clear();
    const uint64_t t0 = zvp_tick_ms();
    EXPECT_EQ(zv_FirmwareUpdateFromVersion(reader_.config().boot_version.c_str(), usb()), 1) << log_->all();
    const uint64_t elapsed = zvp_tick_ms() - t0;
    other->join();
    EXPECT_EQ(frames_when_other_ran.load(), 210u);

    // The verification command, the begin packet, 206 data packets, the final
    // packet, then leaving the bootloader: each exactly once, in order.
    const std::vector<bytes> out = out_frames();
    ASSERT_EQ(out.size(), 210u);
    EXPECT_EQ(out[0], vr_build_command(0x39, bytes(fw.verify_block, fw.verify_block + 544)));
    EXPECT_EQ(bytes(out[0].begin(), out[0].begin() + 4), (bytes{0x02, 0x02, 0x21, 0x39}));
    uint8_t p[ZV_FW_PACKET_BUFFER_SIZE];
    size_t n = zv_FwBuildBeginPacket(fw, zv_FwImageCrc32(fw), p);
    EXPECT_EQ(out[1], vr_build_command(0x33, bytes(p, p + n)));
    EXPECT_EQ(bytes(out[1].begin() + 4 + 66, out[1].begin() + 4 + 70), (bytes{0x00, 0x03, 0x3A, 0xC8}));
    for (uint32_t k = 1; k <= 206; ++k) {
        n = zv_FwBuildDataPacket(fw, k, p);
        ASSERT_EQ(out[1 + k], vr_build_command(0x33, bytes(p, p + n))) << k;
    }
    EXPECT_EQ(out[208][5], 0xCF);
    EXPECT_EQ(out[208].size(), 714u + 5);
    EXPECT_EQ(out[209], kLeaveFrame);
    EXPECT_TRUE(reader_.wire_violations().empty()) << reader_.wire_report();

    // Pauses: 1500 + 15 after the begin packet, 5 per data packet, 200 after
    // the final one, 15 + 300 (the MCU's restart) + 100 around leaving.
    EXPECT_EQ(elapsed, 1500u + 15 + 206 * 5 + 200 + 15 + 300 + 100);
    EXPECT_EQ(info_lines(),
              (std::vector<std::string>{"Current in bootloader mode", "Verify ...",
                                        "FW length is 211656 (pack num: 206, remain: 712)",
                                        "Start write firmware (" + kEmbedded + ") ...", "Update fw is done."}));
    EXPECT_EQ(log_->at_level(5), 0u) << log_->all();

    // The reader flashed the image and restarted into it.
    EXPECT_EQ(boot().state().completed, 1u);
    EXPECT_EQ(reader_.config().app_version, kEmbedded);
    EXPECT_FALSE(reader_.config().in_bootloader);
    EXPECT_TRUE(reader_.take_reenumeration_request());
}

// A small image keeps the failure cases cheap; the reader checks it as it
// checks the embedded one.
struct small_firmware {
    bytes image = bytes(3 * 1024 + 100);
    bytes block;
    std::string version = "KX5833_APP_KX4210_A78A_USB_DEC_SV0.2_7000";
    zv_fw_container fw{};
    small_firmware() {
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
        block = sha256(image.data(), image.size());
        block.resize(544, 0x5A);
        fw = {image.data(), image.size(), version.c_str(), block.data(), block.size()};
    }
};

TEST_F(FwBootloader, AFailedStepEndsTheDownloadAndTheMcuLeavesTheBootloader) {
    struct Case {
        const char* name;
        std::function<void(vr_reader&, vr_bootloader&)> arm;
        NTSTATUS result;
        std::vector<uint8_t> packets;  // packet numbers sent, in order (0 for the begin packet)
        const char* failure_line;      // logged once in the error form
        uint32_t rollbacks;            // a begun download is rolled back when the MCU leaves
    };
    const Case cases[] = {
        {"refused verification",
         [](vr_reader&, vr_bootloader& b) { b.faults().refuse_verification = 0x0A; },
         STATUS_INTERNAL_ERROR,
         {},
         "'ProtocolReadData Fail.'.",
         0},
        {"lost answer to the begin packet",
         [](vr_reader& r, vr_bootloader&) {
             r.set_out_observer([&r](const vr_transfer& t) {
                 if (t.bytes.size() > 3 && t.bytes[3] == 0x39) ++r.faults().drop_answer;  // the next answer
             });
         },
         STATUS_IO_TIMEOUT,
         {0},
         "'ProtocolReadData Fail.'.",
         1},
        {"bad CRC refused after the read gave up",  // the refusal is still in the pipe when leaving is sent
         [](vr_reader& r, vr_bootloader& b) {
             b.faults().bad_crc = true;
             r.set_out_observer([&r](const vr_transfer& t) {
                 if (t.bytes.size() > 4 && t.bytes[3] == 0x33 && t.bytes[4] == 0x04)
                     r.faults().timeout_in = 3;  // every attempt of the final packet's read
             });
         },
         STATUS_IO_TIMEOUT,
         {0, 1, 2, 3, 4},
         "'ProtocolReadData Fail.'.",
         1},
        {"lost answer at packet 2",
         [](vr_reader&, vr_bootloader& b) { b.faults().lose_answer_at_packet = 2; },
         STATUS_IO_TIMEOUT,
         {0, 1, 2},
         "'ProtocolReadData Fail.'.",
         1},
        {"bad CRC",
         [](vr_reader&, vr_bootloader& b) { b.faults().bad_crc = true; },
         STATUS_INTERNAL_ERROR,
         {0, 1, 2, 3, 4},
         "'ProtocolReadData Fail.'.",
         1},
        {"failed write of packet 2",
         [](vr_reader& r, vr_bootloader&) {
             r.set_out_observer([&r](const vr_transfer& t) {
                 if (t.bytes.size() > 5 && t.bytes[3] == 0x33 && t.bytes[4] == 0x02 && t.bytes[5] == 1)
                     r.faults().fail_out = 3;  // every attempt at packet 2
             });
         },
         STATUS_UNSUCCESSFUL,
         {0, 1},
         "'ProtocolWriteData fail.'.",
         1},
    };
    for (const Case& c : cases) {
        small_firmware small;
        reader_.take_reenumeration_request();  // the bus brought the restarted reader back
        reader_.config().in_bootloader = true;
        reader_.clear_transfers();
        reader_.set_out_observer(nullptr);
        log_->clear();
        const std::string old_app = reader_.config().app_version;
        const uint32_t rollbacks = boot().state().rollbacks;
        c.arm(reader_, boot());
        uint8_t work[ZV_FW_PACKET_BUFFER_SIZE] = {};
        EXPECT_EQ(zv_FwDownload(usb(), small.fw, work), c.result) << c.name;
        reader_.set_out_observer(nullptr);

        std::vector<uint8_t> packets;
        const std::vector<bytes> out = out_frames();
        for (const bytes& f : out)
            if (f.size() > 5 && f[3] == 0x33) packets.push_back(f[5]);
        EXPECT_EQ(packets, c.packets) << c.name;  // nothing after the failure, nothing twice
        ASSERT_FALSE(out.empty()) << c.name;
        EXPECT_EQ(out.back(), kLeaveFrame) << c.name;
        EXPECT_EQ(log_->count(c.failure_line, 5), 1u) << c.name << "\n" << log_->all();
        EXPECT_EQ(log_->count("Update fw is done."), 0u) << c.name;
        // The MCU left the bootloader and runs the application it had.
        EXPECT_FALSE(reader_.config().in_bootloader) << c.name;
        EXPECT_EQ(reader_.config().app_version, old_app) << c.name;
        EXPECT_EQ(boot().state().rollbacks - rollbacks, c.rollbacks) << c.name;
        EXPECT_FALSE(boot().state().download_pending) << c.name;
        // The leave's own answer was read (not one left over from a packet),
        // so the MCU restarted.
        EXPECT_TRUE(reader_.take_reenumeration_request()) << c.name;
    }
}

TEST_F(FwBootloader, TheReaderLeavingTheBusMidDownloadEndsItWithoutSuccess) {
    // The MCU restarts on its own after packet 1 (a re-enumeration the host
    // did not ask for): nothing more reaches it and the update fails.
    small_firmware small;
    reader_.set_out_observer([&](const vr_transfer& t) {
        if (t.bytes.size() > 5 && t.bytes[3] == 0x33 && t.bytes[4] == 0x02 && t.bytes[5] == 1)
            reader_.request_reenumeration();
    });
    uint8_t work[ZV_FW_PACKET_BUFFER_SIZE] = {};
    const NTSTATUS st = zv_FwDownload(usb(), small.fw, work);
    reader_.set_out_observer(nullptr);
    EXPECT_FALSE(NT_SUCCESS(st)) << std::hex << st;
    EXPECT_EQ(out_frames().size(), 3u);  // the verification, the begin packet and packet 1
    EXPECT_EQ(log_->count("Update fw is done."), 0u);
    EXPECT_EQ(boot().state().completed, 0u);
    EXPECT_TRUE(boot().state().download_pending);  // the next bring-up finds the bootloader and downloads again
}

TEST_F(FwBootloader, LeavingIsAPlaintextFrameWhoseStatusCounts) {
    // A whole image, then the MCU refuses to leave: the update reports it.
    small_firmware small;
    reader_.set_out_observer([&](const vr_transfer& t) {
        if (t.bytes.size() > 4 && t.bytes[3] == 0x33 && t.bytes[4] == 0x04) reader_.queue_answer(0x44);
    });
    uint8_t work[ZV_FW_PACKET_BUFFER_SIZE] = {};
    EXPECT_EQ(zv_FwDownload(usb(), small.fw, work), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(log_->count("Update fw is done.", 2), 1u);
    EXPECT_EQ(log_->count("error at ZV_CMD_FUNC::zv_SetBootloader[zv_cmd_bootloader.cpp:", 5), 1u) << log_->all();
    EXPECT_EQ(zv_GetLastCommandStatus(), 0x44);
    reader_.set_out_observer(nullptr);

    // Leaving on its own: the exact frame, accepted by a reader in its
    // bootloader without a wire violation; the MCU restarts.
    reader_.clear_transfers();
    EXPECT_EQ(zv_LeaveBootloader(usb()), STATUS_SUCCESS) << log_->all();
    EXPECT_EQ(out_frames(), std::vector<bytes>{kLeaveFrame});
    EXPECT_FALSE(reader_.config().in_bootloader);
    EXPECT_TRUE(reader_.wire_violations().empty()) << reader_.wire_report();
    // The MCU restarted; back on the bus, nobody answers: the time-out is
    // returned, not success.
    EXPECT_TRUE(reader_.take_reenumeration_request());
    reader_.faults().stop_answering = true;
    EXPECT_EQ(zv_LeaveBootloader(usb()), STATUS_IO_TIMEOUT);
    // A frame that never went out is reported as the write's failure.
    reader_.faults().stop_answering = false;
    reader_.faults().fail_out = 100;
    log_->clear();
    EXPECT_EQ(zv_LeaveBootloader(usb()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(log_->count("ProtocolWriteData Fail.", 5), 1u) << log_->all();
    reader_.faults().fail_out = 0;
}

}  // namespace
