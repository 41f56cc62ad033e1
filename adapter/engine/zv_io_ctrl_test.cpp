// The device-control client against the driver library as it ships (loaded
// with dlopen in the driver host) and the virtual reader with its template
// store: every exchange goes through the real device-control path, the
// driver's dispatch and the encrypted session.
#include "zv_io_ctrl.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>
#include <vector>

#include "vr_mcu.h"
#include "vr_moc.h"
#include "vr_reader.h"
#include "vr_touch.h"
#include "zv_adapter_result.h"
#include "zv_io_ctrl_frame.h"
#include "zv_io_ctrl_storage.h"
#include "zv_log.h"
#include "zv_log_capture_testing.h"
#include "zv_sc_cmd.h"
#include "zv_settings.h"
#include "zvp_driver_host.h"
#include "zvp_testing.h"

namespace {

using bytes = std::vector<uint8_t>;

// The biometric reader device interface the driver publishes.
constexpr zvp_guid kReaderInterface = {0xE2B5183A, 0x99EA, 0x4CC3, {0xAD, 0x6B, 0x80, 0xCA, 0x8D, 0x71, 0x5B, 0x80}};

class IoCtrlClient : public ::testing::Test {
protected:
    void SetUp() override {
        zv_log_reset_for_testing();
        zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "fplog", 1);
        zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, kZvComponent.level_value, 0);
        zv_log_init();
        log_.emplace();
        reader_.config().key_seed = 3;
        vr_moc_attach(moc_, touch_);
        ASSERT_EQ(host_.load_library(ZV_DRIVER_LIBRARY_PATH), STATUS_SUCCESS) << host_.last_error();
        ASSERT_EQ(host_.add_device(&reader_, &device_), STATUS_SUCCESS);
        ASSERT_EQ(host_.start_device(device_), STATUS_SUCCESS);
        ASSERT_EQ(zvp_device_open(kReaderInterface, 0, &sensor_), ERROR_SUCCESS);
        reader_.clear_transfers();
    }
    void TearDown() override {
        // Fail-closed on the wire: once the session is up, only encrypted packets.
        for (const auto& t : reader_.transfers())
            if (t.dir == vr_dir::out) {
                EXPECT_EQ(t.bytes[0], VR_HEAD_ENCRYPTED);
            }
        if (sensor_) zvp_device_close(sensor_);
        host_.unload();
        log_.reset();
        zv_log_close();
    }

    int32_t send(uint16_t value, uint8_t cmd, const bytes& data, bytes* answer, size_t answer_len) {
        answer->assign(answer_len, 0x55);
        return zv_io_ctrl_WriteReadData(sensor_, value, cmd, data.data(), data.size(), answer->data(), answer_len);
    }
    size_t count(const std::string& needle, int level = -1) { return log_->count(needle, level); }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    vr_reader reader_;
    vr_mcu mcu_{reader_};
    vr_touch touch_{reader_};
    vr_moc moc_{reader_, vr_moc_state{.enroll_touches = 2, .seed = 9}};
    zvp_driver_host host_;
    zvp_wdf_device* device_ = nullptr;
    zvp_device_handle* sensor_ = nullptr;
    std::optional<zv_log_capture> log_;
};

TEST_F(IoCtrlClient, EnrollIdentifyAndAuthenticatedIdentify) {
    bytes id;
    ASSERT_EQ(send(1, ZV_SC_CMD_CREAT_ENROLLMENT, {}, &id, 32), 0) << log_->all();
    moc_.step("kim-1");
    moc_.step("kim-1");
    bytes none;
    ASSERT_EQ(send(2, ZV_SC_CMD_COMMIT_ENROLLMENT, id, &none, 0), 0);
    bytes count_answer;
    EXPECT_EQ(send(1, ZV_SC_CMD_MCU_ENROLL_COUNT, {}, &count_answer, 1), 0);
    EXPECT_EQ(count_answer, bytes{1});

    moc_.step("kim-1");
    bytes identified;
    ASSERT_EQ(send(2, ZV_SC_CMD_IDENTIFY, {}, &identified, 64), 0);
    EXPECT_EQ(bytes(identified.begin(), identified.begin() + 32), id);
    EXPECT_EQ(bytes(identified.begin() + 32, identified.end()), bytes(32, 0));  // zeroed, not left as it was

    const bytes nonce(32, 0x6E);
    bytes authenticated;
    ASSERT_EQ(send(2, ZV_SC_CMD_IDENTIFY_AUTHENTICATED, nonce, &authenticated, 64), 0);
    EXPECT_EQ(bytes(authenticated.begin(), authenticated.begin() + 32), id);
    bytes mac_input = nonce;
    mac_input.insert(mac_input.end(), id.begin(), id.end());
    uint8_t mac[32];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), moc_.state().mac_key.data(), 32, mac_input.data(), mac_input.size(), mac, &mac_len);
    EXPECT_EQ(bytes(authenticated.begin() + 32, authenticated.end()), bytes(mac, mac + 32));

    // What the MCU received: the commands and their data, nothing more.
    std::vector<uint8_t> cmds;
    for (const auto& c : reader_.secure_commands()) cmds.push_back(c.cmd);
    EXPECT_EQ(cmds, (bytes{0xA9, 0xA3, 0xAD, 0xAA, 0xA4}));
    EXPECT_EQ(reader_.secure_commands()[1].payload, id);
    EXPECT_EQ(reader_.secure_commands()[4].payload, nonce);
    EXPECT_EQ(count("D Send IoReadWrite: ZV_SC_CMD_IDENTIFY_AUTHENTICATED", 1), 1u) << log_->all();
    EXPECT_EQ(count("D Send IoReadWrite: ZV_SC_CMD_MCU_ENROLL_COUNT", 1), 1u);
}

TEST_F(IoCtrlClient, McuStatusComesBackAsTheResult) {
    moc_.state().slots.resize(0);
    bytes answer;
    EXPECT_EQ(send(1, ZV_SC_CMD_CREAT_ENROLLMENT, {}, &answer, 32), 0x30);
    EXPECT_EQ(answer, bytes(32, 0x55));  // left alone
    EXPECT_EQ(count("sc read error in driver (status=0x30)", 5), 1u) << log_->all();
    moc_.state().realm_status = 0x52;
    EXPECT_EQ(send(1, ZV_SC_CMD_MCU_ENROLL_COUNT, {}, &answer, 1), 0x52);
    EXPECT_EQ(send(1, ZV_SC_CMD_DEL_ALL_FINGERS, {}, &answer, 0), 0);
    EXPECT_EQ(count("D Send IoReadWrite: Unknown IOCTL Code", 1), 1u);
}

// The request and its answer share one buffer, and only the bytes the
// driver returned come back into it: an answer shorter than the caller's
// length must never be completed with the request's own bytes. Where the
// command has an answer of a known size, a shorter success is refused.
TEST_F(IoCtrlClient, ShortAnswersNeverReadTheRequestBack) {
    const bytes nonce(32, 0x6E);
    struct Case {
        uint8_t cmd;
        bytes request;
        size_t answer_len;
        bytes mcu_answer;
    };
    const Case refused[] = {
        {ZV_SC_CMD_MCU_ENROLL_COUNT, {}, 1, {}},                         // would read 1 (a request byte)
        {ZV_SC_CMD_CHECK_DUPLICATE, {}, 2, {0x00}},                      // "duplicate", but the second byte is missing
        {ZV_SC_CMD_CHECK_DUPLICATE, {}, 2, {}},                          // would read "no duplicate"
        {ZV_SC_CMD_IDENTIFY_AUTHENTICATED, nonce, 64, bytes(32, 0xA5)},  // would hand the nonce back as the MAC
        {ZV_SC_CMD_IDENTIFY_AUTHENTICATED, nonce, 64, {}},               // would hand the nonce back as the secure id
        {ZV_SC_CMD_CREAT_ENROLLMENT, {}, 32, bytes(31, 0x11)},
        {ZV_SC_CMD_IDENTIFY, {}, 64, bytes(16, 0x22)},
    };
    for (const Case& c : refused) {
        reader_.script(c.cmd, 0x04, c.mcu_answer);  // success
        bytes answer;
        EXPECT_EQ(send(2, c.cmd, c.request, &answer, c.answer_len), ZV_RESULT_CHECK_FAILED)
            << std::hex << int(c.cmd) << " " << c.mcu_answer.size();
        EXPECT_EQ(answer, bytes(c.answer_len, 0)) << std::hex << int(c.cmd);
    }
    EXPECT_EQ(count("command 0xAE: the MCU answered 0 bytes, 2 expected; refused.", 5), 1u) << log_->all();

    // No fixed size (or a size the caller did not ask in full): the bytes
    // the MCU did not send read as zero, never as the request.
    const bytes long_request(40, 0x6E);
    reader_.script(0xA1, 0x04, {0x09});
    bytes answer;
    EXPECT_EQ(send(2, 0xA1, long_request, &answer, 40), 0);
    bytes expected(40, 0);
    expected[0] = 0x09;
    EXPECT_EQ(answer, expected);
    reader_.script(ZV_SC_CMD_IDENTIFY, 0x04, bytes(32, 0x33));
    EXPECT_EQ(send(2, ZV_SC_CMD_IDENTIFY, {}, &answer, 32), 0);  // verify asks the id only
    EXPECT_EQ(answer, bytes(32, 0x33));
}

TEST_F(IoCtrlClient, LongRequestsAreRefusedWholeNotCut) {
    moc_.step("nobody-1");
    bytes answer;
    const bytes at_limit(ZV_IO_CTRL_MAX_DATA, 0x4C);
    // The MCU gets all 20480 bytes (no match: its own status comes back).
    EXPECT_EQ(send(2, ZV_SC_CMD_IDENTIFY_AUTHENTICATED, at_limit, &answer, 64), 0x0A);
    ASSERT_EQ(reader_.secure_commands().size(), 1u);
    EXPECT_EQ(reader_.secure_commands()[0].payload, at_limit);

    const bytes over(ZV_IO_CTRL_MAX_DATA + 1, 0x4C);
    EXPECT_EQ(send(2, ZV_SC_CMD_IDENTIFY_AUTHENTICATED, over, &answer, 64), ZV_RESULT_INVALID_BUFFER_SIZE);
    EXPECT_EQ(send(2, ZV_SC_CMD_IDENTIFY, {}, &answer, ZV_IO_CTRL_BUFFER_LEN), ZV_RESULT_INVALID_BUFFER_SIZE);
    EXPECT_EQ(reader_.secure_commands().size(), 1u);  // nothing more was sent
    EXPECT_EQ(count("request of 20481 data bytes (answer 64) does not fit the exchange", 5), 1u) << log_->all();
}

TEST_F(IoCtrlClient, NotificationsReachTheDriver) {
    moc_.state().slots[0] = vr_moc_template{vr_moc_id{1}, "lee-1"};
    const uint8_t host_count = 0;
    EXPECT_EQ(zv_io_ctrl_SensorActive(sensor_, &host_count, 1), 0);
    EXPECT_EQ(vr_moc_count(moc_.state()), 0u);  // the driver cleared the MCU's orphans
    EXPECT_EQ(count("I Send IoControlCode: IOCTL_BIOMETRIC_ADAPTER_ACTIVE", 3), 1u) << log_->all();
    EXPECT_EQ(count("V 'zv_io_ctrl_SensorActive' enter.", 0), 1u);
    EXPECT_EQ(count("V 'zv_io_ctrl_SensorActive, (0x0)' leave.", 0), 1u);
    struct Case {
        int32_t (*op)(zv_sensor_handle);
        const char* request;
    };
    const Case cases[] = {
        {zv_io_ctrl_AdapterMatchSuccess, "IOCTL_BIOMETRIC_ADAPTER_MATCH_SUCCESS"},
        {zv_io_ctrl_AdapterMatchFail, "IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL"},
        {zv_io_ctrl_AdapterMatchFailExhausted, "IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL_EXHAUSTED"},
        {zv_io_ctrl_EnrollCancel, "IOCTL_BIOMETRIC_ADAPTER_ENROLL_CANCEL"},
        {zv_io_ctrl_SensorDeactive, "IOCTL_BIOMETRIC_ADAPTER_DEACTIVE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.op(sensor_), 0) << c.request;
        EXPECT_EQ(count(std::string("I Send IoControlCode: ") + c.request, 3), 1u) << c.request;
    }
    // A request the driver refuses is a communication error.
    EXPECT_EQ(zv_io_ctrl_SensorActive(sensor_, nullptr, 0), ZV_RESULT_COMMUNICATION_ERROR);
    EXPECT_EQ(count("W DeviceIoWrite failed(r: 7a)", 4), 1u) << log_->all();  // buffer too small
}

TEST_F(IoCtrlClient, StorageRemovalsReachTheMcu) {
    const zv_storage_mcu_ops ops = zv_io_ctrl_storage_ops();
    vr_moc_id a{}, b{};
    a.fill(0xA1);
    b.fill(0xB2);
    moc_.state().slots[0] = vr_moc_template{a, "a-1"};
    moc_.state().slots[1] = vr_moc_template{b, "b-1"};
    moc_.state().slots[2] = vr_moc_template{b, "b-2"};
    EXPECT_EQ(ops.remove_template(ops.ctx, sensor_, a.data()), 0);
    EXPECT_EQ(vr_moc_count(moc_.state()), 2u);
    EXPECT_EQ(ops.remove_all(ops.ctx, sensor_), 0);
    EXPECT_EQ(vr_moc_count(moc_.state()), 0u);
    EXPECT_EQ(ops.remove_all(ops.ctx, INVALID_HANDLE_VALUE), ZV_RESULT_INVALID_PARAMETERS);
    EXPECT_EQ(reader_.secure_commands().size(), 2u);
    EXPECT_EQ(reader_.secure_commands()[0].payload, bytes(a.begin(), a.end()));
}

TEST_F(IoCtrlClient, InvalidHandleAndFailedCalls) {
    bytes answer(4, 0x55);
    EXPECT_EQ(zv_io_ctrl_WriteReadData(ZVP_INVALID_DEVICE_HANDLE, 2, ZV_SC_CMD_IDENTIFY, nullptr, 0, answer.data(), 4),
              ZV_RESULT_INVALID_PARAMETERS);
    EXPECT_EQ(zv_io_ctrl_EnrollCancel(INVALID_HANDLE_VALUE), ZV_RESULT_INVALID_PARAMETERS);
    EXPECT_EQ(count("Invalid hSensorHandle", 5), 2u);
    EXPECT_EQ(count("zv_io_ctrl_IsValidSensorHandle", 5), 2u);
    EXPECT_EQ(count("'Invalid parameters'.", 5), 2u);
    // A length without its buffer names nothing to send or to fill: refused
    // before the MCU sees the command.
    const uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(zv_io_ctrl_WriteReadData(sensor_, 2, ZV_SC_CMD_IDENTIFY, nullptr, 3, answer.data(), 4),
              ZV_RESULT_INVALID_PARAMETERS);
    EXPECT_EQ(zv_io_ctrl_WriteReadData(sensor_, 2, ZV_SC_CMD_IDENTIFY, data, 3, nullptr, 8),
              ZV_RESULT_INVALID_PARAMETERS);
    EXPECT_TRUE(reader_.transfers().empty());

    host_.remove_device(device_);  // the handle now leads nowhere
    EXPECT_EQ(send(2, ZV_SC_CMD_IDENTIFY, {}, &answer, 32), ZV_RESULT_COMMUNICATION_ERROR);
    EXPECT_EQ(count("W DeviceIoWriteRead failed(r: ", 4), 1u) << log_->all();
}

}  // namespace
