// The standard handlers through the whole route: a device handle opened by
// the interface GUID, the driver hosted in-process against a virtual reader,
// its queue, dispatch and handler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vr_reader.h"
#include "zv_bringup.h"
#include "zv_device_context.h"
#include "zv_ioctl.h"
#include "zv_log.h"
#include "zv_log_capture_testing.h"
#include "zv_retry.h"
#include "zv_transport_shared.h"
#include "zv_xact_gate.h"
#include "zvp_devctl.h"
#include "zvp_driver_host.h"
#include "zvp_testing.h"
#include "zvp_usb.h"

namespace {

// p[3] is cast before the shift because a byte of 0x80 or more, promoted to int and shifted by 24,
// would not fit in a signed int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

class QueueHandlersTest : public ::testing::Test {
protected:
    void SetUp() override {
        zv_log_reset_for_testing();
        zv_transport_shared_reset_for_testing();
        zv_retry_reset_for_testing();
        zvp_usb_reset_faults();
        // Baseline of the process-wide double-completion count. TearDown expects it unchanged
        // after the driver is unloaded.
        doubles_ = zvp_wdf_request_double_completions();
        // Only the driver is loaded here, and no device exists until bring_up. This lets a test
        // inject a fault before the device is added.
        ASSERT_EQ(host_.load_entry(&DriverEntry), STATUS_SUCCESS);
    }
    void TearDown() override {
        zvp_device_close(handle_);
        host_.unload();
        zvp_usb_reset_faults();
        EXPECT_EQ(zvp_wdf_request_double_completions(), doubles_);
    }
    void bring_up() {
        ASSERT_EQ(host_.add_device(&reader_, &device_), STATUS_SUCCESS);
        ASSERT_EQ(host_.start_device(device_), STATUS_SUCCESS);
        ASSERT_EQ(zvp_device_open(ZV_GUID_DEVINTERFACE_BIOMETRIC_READER, 0, &handle_), ERROR_SUCCESS);
    }
    DEVICE_CONTEXT* ctx() { return zv_DeviceContextOfDevice(device_); }
    // The driver's own status, straight from the host.
    NTSTATUS call(uint32_t code, std::vector<uint8_t>& out, size_t* info, const std::vector<uint8_t>& in = {}) {
        return host_.device_control(device_, code, in.empty() ? nullptr : in.data(), in.size(),
                                    out.empty() ? nullptr : out.data(), out.size(), info);
    }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    zv_log_capture log_;
    vr_reader reader_;
    zvp_driver_host host_;
    zvp_wdf_device* device_ = nullptr;
    zvp_device_handle* handle_ = ZVP_INVALID_DEVICE_HANDLE;
    uint64_t doubles_ = 0;
};

TEST_F(QueueHandlersTest, BuffersBelowTheMinimumGetTheRowsStatus) {
    bring_up();
    struct row {
        uint32_t code;
        size_t out_len;
        NTSTATUS status;
        size_t info;
        uint32_t payload_size;  // first 4 bytes, when info >= 4
    } rows[] = {
        {IOCTL_BIOMETRIC_GET_ATTRIBUTES, 1579, STATUS_BUFFER_TOO_SMALL, 0, 0},
        {IOCTL_BIOMETRIC_GET_ATTRIBUTES, 1580, STATUS_SUCCESS, 1580, 1580},
        {IOCTL_BIOMETRIC_GET_ATTRIBUTES, 4096, STATUS_SUCCESS, 1580, 1580},
        {IOCTL_BIOMETRIC_RESET, 0, STATUS_BUFFER_TOO_SMALL, 0, 0},
        {IOCTL_BIOMETRIC_RESET, 2, STATUS_BUFFER_TOO_SMALL, 0, 0},
        {IOCTL_BIOMETRIC_RESET, 4, STATUS_SUCCESS, 4, 8},
        {IOCTL_BIOMETRIC_RESET, 7, STATUS_SUCCESS, 4, 8},
        {IOCTL_BIOMETRIC_RESET, 8, STATUS_SUCCESS, 8, 8},
        {IOCTL_BIOMETRIC_RESET, 64, STATUS_SUCCESS, 8, 8},
        {IOCTL_BIOMETRIC_CALIBRATE, 3, STATUS_BUFFER_TOO_SMALL, 0, 0},
        {IOCTL_BIOMETRIC_CALIBRATE, 12, STATUS_SUCCESS, 4, 16},
        {IOCTL_BIOMETRIC_CALIBRATE, 16, STATUS_SUCCESS, 16, 16},
        {IOCTL_BIOMETRIC_GET_SENSOR_STATUS, 19, STATUS_BUFFER_TOO_SMALL, 0, 0},
        {IOCTL_BIOMETRIC_GET_SENSOR_STATUS, 20, STATUS_SUCCESS, 20, 20},
        {IOCTL_BIOMETRIC_GET_VERSION, 383, STATUS_BUFFER_TOO_SMALL, 0, 0},
        {IOCTL_BIOMETRIC_GET_VERSION, 384, STATUS_SUCCESS, 384, 0},
        {IOCTL_BIOMETRIC_GET_PRIVATE_SENSOR_TYPE, 0, STATUS_SUCCESS, 0, 0},
        {IOCTL_BIOMETRIC_GET_PRIVATE_SENSOR_TYPE, 16, STATUS_SUCCESS, 0, 0},
    };
    // For example, RESET with 7 output bytes cannot hold the full 8-byte answer, so 4 bytes come
    // back holding PayloadSize 8. Likewise, CALIBRATE with 12 bytes gets 4 bytes with PayloadSize
    // 16.
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(zv_IoctlName(r.code)) + " out=" + std::to_string(r.out_len));
        // Filled with 0xAB, and info set to 99, so that bytes or a count the driver never wrote
        // cannot pass as zeros.
        std::vector<uint8_t> out(r.out_len, 0xAB);
        size_t info = 99;
        EXPECT_EQ(call(r.code, out, &info), r.status);
        EXPECT_EQ(info, r.info);
        // The GET_VERSION and GET_PRIVATE_SENSOR_TYPE rows have payload_size 0, so no PayloadSize
        // is read for them.
        if (r.payload_size) {
            EXPECT_EQ(le32(out.data()), r.payload_size);
        }
        // A full blank answer is zero after PayloadSize.
        if (r.info >= 8 && r.code != IOCTL_BIOMETRIC_GET_VERSION) {
            EXPECT_EQ(le32(out.data() + 4), 0u);
        }
    }
    // Two RESET rows (0 and 2 bytes) and one GET_ATTRIBUTES row (1579 bytes) fail their
    // output-buffer fetch with STATUS_BUFFER_TOO_SMALL, 0xc0000023.
    EXPECT_EQ(log_.count("OnReset WdfRequestRetrieveOutputBuffer failed 0xc0000023", 5), 2u);
    EXPECT_EQ(log_.count("OnGetAttributes WdfRequestRetrieveOutputBuffer failed 0xc0000023", 5), 1u);
    // 0x10 is CALIBRATE's 16-byte size, logged once for its 12-byte row.
    EXPECT_EQ(log_.count("Buffer too small - return size necessary in PayloadSize - 0x10.", 3), 1u);
}

TEST_F(QueueHandlersTest, AttributesAreTheWholeAnswerWithNothingOfTheCallersBuffer) {
    bring_up();
    std::vector<uint8_t> out(1580, 0xAB);
    uint32_t bytes = 0;
    ASSERT_EQ(zvp_device_io_control(handle_, IOCTL_BIOMETRIC_GET_ATTRIBUTES, nullptr, 0, out.data(), 1580, &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(bytes, 1580u);
    const uint8_t* p = out.data();
    // The first seven little-endian words, the first being PayloadSize 1580.
    const uint32_t words[] = {1580, 0, 1, 0, 8, 2, 0x701};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(le32(p + 4 * i), words[i]) << i;
    // Reads UTF-16LE units up to a zero unit and narrows each to a char, which is enough for the
    // ASCII texts checked here.
    auto text_at = [&](size_t off) {
        std::string s;
        for (size_t i = off; le16(p + i); i += 2) s += static_cast<char>(le16(p + i));
        return s;
    };
    // The three text fields start 512 bytes (256 units) apart, and the numeric fields resume at
    // 1052 + 512 = 1564. The later zero checks begin just past each terminator: 28 characters plus
    // the terminator is 29 units, 24 plus one is 25, and 11 plus one is 12.
    EXPECT_EQ(text_at(28), "Zerinova Electronics Co.,Ltd");
    EXPECT_EQ(text_at(540), "Zerin Fingerprint Driver");
    EXPECT_EQ(text_at(1052), "000-000-000");
    EXPECT_EQ(le32(p + 1564), 2u);
    EXPECT_EQ(le32(p + 1568), 1u);
    EXPECT_EQ(le32(p + 1572), 1u);
    EXPECT_EQ(le16(p + 1576), 0x001B);
    EXPECT_EQ(le16(p + 1578), 0x0401);
    // After each terminator the string fields are zero, not the caller's 0xAB.
    for (size_t off : {28 + 2 * 29, 540 + 2 * 25, 1052 + 2 * 12})
        for (size_t i = off; i < off + 64; ++i) ASSERT_EQ(p[i], 0) << i;
}

TEST_F(QueueHandlersTest, SensorStatusAndVersionThroughTheHandle) {
    bring_up();
    uint8_t diag[20];
    uint32_t bytes = 0;
    // Set before the request, so that a change to m_AtcCommand can only come from the status
    // handler.
    ctx()->m_SystemAwake = 1;
    ctx()->m_AtcCommand = 0;
    ASSERT_EQ(zvp_device_io_control(handle_, IOCTL_BIOMETRIC_GET_SENSOR_STATUS, nullptr, 0, diag, 20, &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(bytes, 20u);
    // PayloadSize 20 comes first, and the status word is at offset 8.
    EXPECT_EQ(le32(diag), 20u);
    EXPECT_EQ(le32(diag + 8), static_cast<uint32_t>(ZV_SENSOR_STATUS_READY));
    EXPECT_EQ(ctx()->m_AtcCommand.load(), 1);  // the product has anti-touch and the system is awake

    char version[384];
    ASSERT_EQ(zvp_device_io_control(handle_, IOCTL_BIOMETRIC_GET_VERSION, nullptr, 0, version, 384, &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(bytes, 384u);
    // The 384-byte answer carries the driver version text at offset 0 and the MCU version text at
    // offset 256.
    EXPECT_STREQ(version, "5.7.9901.7653");
    EXPECT_STREQ(version + 256, ctx()->m_VersionInfo.mcu_version);
    EXPECT_STRNE(version + 256, "");

    // A code outside the table.
    EXPECT_EQ(zvp_device_io_control(handle_, 0x00442040, nullptr, 0, diag, 20, &bytes), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(bytes, 0u);
}

TEST_F(QueueHandlersTest, FailedBringUpReportsFailure) {
    // The handshake keeps failing: the request waits in the stopped queue for
    // the retry worker's round and is served after its cap.
    reader_.faults().kex_short_key = 1000;
    bring_up();
    std::vector<uint8_t> diag(20);
    size_t info = 0;
    ASSERT_EQ(call(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, diag, &info), STATUS_SUCCESS);
    // The request itself succeeds; the failed bring-up shows only in the status word at offset 8.
    EXPECT_EQ(le32(diag.data() + 8), static_cast<uint32_t>(ZV_SENSOR_STATUS_FAILURE));
}

TEST_F(QueueHandlersTest, UncertainTransportRefusesGatedCodesButStatusStillAnswers) {
    bring_up();
    // No new session can be made, so the recovery the refusals ask for leaves
    // the gate closed (a worker that succeeds would open it before the next
    // request is served).
    reader_.faults().kex_short_key = 1000;
    // The gate is closed directly here rather than through a failing transfer.
    zv_MarkTransportTransactionUncertain(ctx(), ZV_XACT_REASON_READ_FAILURE, false);
    ctx()->m_SystemAwake = 1;
    ctx()->m_AtcCommand = 0;
    std::vector<uint8_t> out(64);
    size_t info = 9;
    // The 7-byte input meets CMD_WRITE_READ's minimum of 7, so only the gate can refuse it. info
    // starts at 9 to show that the refusal writes 0.
    EXPECT_EQ(call(IOCTL_BIOMETRIC_CMD_WRITE_READ, out, &info, {1, 0, 2, 0, 1, 0xAA, 0xAB}), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(info, 0u);
    EXPECT_EQ(call(IOCTL_BIOMETRIC_GET_USB_STATUS, out, &info), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(log_.count("OnUsbBulkWriteRead"), 0u);  // neither handler ran
    EXPECT_EQ(log_.count("OnGetUsbStatus"), 0u);

    std::vector<uint8_t> diag(20);
    EXPECT_EQ(call(IOCTL_BIOMETRIC_GET_SENSOR_STATUS, diag, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 20u);
    EXPECT_EQ(ctx()->m_AtcCommand.load(), 0);  // no wake or anti-touch while uncertain
    // The match-result codes are not gated: they reach their handlers.
    for (uint32_t code : {IOCTL_BIOMETRIC_ADAPTER_MATCH_SUCCESS, IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL,
                          IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL_EXHAUSTED}) {
        std::vector<uint8_t> none;
        // Only a gate refusal is ruled out; with no buffers, the handlers' own status is not
        // checked.
        EXPECT_NE(call(code, none, &info), STATUS_DEVICE_NOT_READY) << zv_IoctlName(code);
    }
}

TEST_F(QueueHandlersTest, QueueCreationFailureFailsTheDevice) {
    zvp_usb_fault(ZVP_FAULT_QUEUE_CREATE, 1, STATUS_INSUFFICIENT_RESOURCES);
    // add_device returns the queue's failure status unchanged.
    EXPECT_EQ(host_.add_device(&reader_, &device_), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(log_.count("WdfIoQueueCreate failed 0xC000009A", 5), 1u);
    // No device interface is left registered, so no handle could be opened to the failed device.
    EXPECT_EQ(zvp_device_interface_count(ZV_GUID_DEVINTERFACE_BIOMETRIC_READER), 0u);
}

}  // namespace
