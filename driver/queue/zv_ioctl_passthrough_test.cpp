// The pass-through and maintenance requests through the driver's queue
// against the virtual reader: the command channel end to end (encrypted on
// the wire), framing and state refusals that never reach the MCU, the
// bootloader's raw path, application firmware packets and the USB
// diagnostics.
#include <cstring>

#include "zv_moc_ioctl_test_fixture.h"
#include "zvp_clock.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr NTSTATUS kBufferTooSmall = STATUS_BUFFER_TOO_SMALL;

// The write-read input: the caller's value, then the MCU frame.
bytes write_read_input(uint8_t cmd, const bytes& data, uint16_t value = 1) {
    bytes in = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    const bytes frame = vr_build_command(cmd, data);
    in.insert(in.end(), frame.begin(), frame.end());
    return in;
}

uint32_t result_word(const zv_ioctl_answer& a) {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(a.output[i]) << (8 * i);
    return w;
}

bytes data_of(const zv_ioctl_answer& a) { return bytes(a.output.begin() + 4, a.output.begin() + a.information); }

class PassThrough : public ZvMocIoctlFixture {
protected:
    zv_ioctl_answer write_read(uint8_t cmd, const bytes& data, size_t answer_capacity) {
        return call(IOCTL_BIOMETRIC_CMD_WRITE_READ, write_read_input(cmd, data), 4 + answer_capacity);
    }
};

TEST_F(PassThrough, EnrollAndIdentifyThroughTheCommandChannelEncrypted) {
    bring_up();
    const zv_ioctl_answer created = write_read(0xA9, {}, 32);
    ASSERT_EQ(created.status, STATUS_SUCCESS) << all();
    ASSERT_EQ(created.information, 36u);
    EXPECT_EQ(result_word(created), 0u);
    const bytes id = data_of(created);
    moc_.step("ann-1");
    moc_.step("ann-1");
    const zv_ioctl_answer committed = write_read(0xA3, id, 0);
    EXPECT_EQ(committed.status, STATUS_SUCCESS);
    EXPECT_EQ(committed.information, 4u);
    EXPECT_EQ(result_word(committed), 0u);

    moc_.step("ann-1");
    const zv_ioctl_answer identified = write_read(0xAA, {}, 64);
    EXPECT_EQ(identified.information, 36u);
    EXPECT_EQ(data_of(identified), id);
    // A 4-byte output carries the result word alone.
    EXPECT_EQ(write_read(0xAA, {}, 0).information, 4u);

    // 02 00 01 AA and a check byte after the value: command 0xAA, no data.
    EXPECT_EQ(secure_commands(), (bytes{0xA9, 0xA3, 0xAA, 0xAA}));
    EXPECT_TRUE(reader_.secure_commands().back().payload.empty());
    EXPECT_EQ(reader_.secure_commands()[1].payload, id);
    for (const auto& f : out_frames()) EXPECT_EQ(f[0], VR_HEAD_ENCRYPTED);
    // An output one over the read's 16-bit capacity is offered 65535 bytes,
    // never a wrapped-around few.
    moc_.step("ann-1");
    EXPECT_EQ(data_of(write_read(0xAA, {}, 0x10000 + 4)), id);
}

TEST_F(PassThrough, McuFailuresTravelInTheResultWordOfASuccessfulRequest) {
    bring_up();
    reader_.script(0xA7, 0x15);
    moc_.step("nobody-1");
    struct Case {
        uint8_t cmd;
        uint32_t word;
    };
    for (const Case& c : {Case{0xA7, 0x15}, Case{0xAA, 0x0A}}) {
        const zv_ioctl_answer a = write_read(c.cmd, {}, 32);
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.information, 4u);
        EXPECT_EQ(result_word(a), c.word) << std::hex << int(c.cmd);
    }
    // No answer at all: no MCU status to report, so 1.
    reader_.faults().drop_answer = 1;
    const zv_ioctl_answer silent = write_read(0xAD, {}, 1);
    EXPECT_EQ(silent.status, STATUS_SUCCESS);
    EXPECT_EQ(result_word(silent), 1u);
}

TEST_F(PassThrough, MalformedFramesNeverReachTheMcu) {
    bring_up();
    struct Case {
        uint32_t code;
        bytes input;
        NTSTATUS status;
        const char* line;
    };
    const Case cases[] = {
        {IOCTL_BIOMETRIC_CMD_WRITE_READ,
         {1, 0, 2, 0, 1, 0xAA},
         kBufferTooSmall,
         "OnUsbBulkWriteRead WdfRequestRetrieveInputBuffer failed(c0000023)."},
        {IOCTL_BIOMETRIC_CMD_WRITE_READ,
         {1, 0, 3, 0, 1, 0xAA, 0xAB},
         STATUS_INVALID_BUFFER_SIZE,
         "OnUsbBulkWriteRead: malformed framing (tx_len=7 head=0x03)."},
        {IOCTL_BIOMETRIC_CMD_WRITE_READ,
         {1, 0, 2, 0, 0, 0xAA, 0xAA},
         STATUS_INVALID_BUFFER_SIZE,
         "OnUsbBulkWriteRead: ln inconsistent (ln=0 tx_len=7)."},
        {IOCTL_BIOMETRIC_CMD_WRITE_READ,
         {1, 0, 2, 0, 10, 0xA4, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         STATUS_INVALID_BUFFER_SIZE,
         "OnUsbBulkWriteRead: ln inconsistent (ln=10 tx_len=15)."},
        {IOCTL_BIOMETRIC_CMD_WRITE,
         {2, 0, 1, 0xAA},
         STATUS_INVALID_BUFFER_SIZE,
         "OnUsbBulkWrite: malformed framing (tx_len=4 head=0x02)."},
        {IOCTL_BIOMETRIC_CMD_WRITE,
         {2, 0, 3, 0xA8, 1, 0},
         STATUS_INVALID_BUFFER_SIZE,
         "OnUsbBulkWrite: ln inconsistent (ln=3 tx_len=6)."},
    };
    for (const auto& c : cases) {
        const zv_ioctl_answer a = call(c.code, c.input, 8);
        EXPECT_EQ(a.status, c.status) << c.line;
        EXPECT_EQ(a.information, 0u) << c.line;
        EXPECT_EQ(count(c.line, 5), 1u) << c.line << "\n" << all();
    }
    EXPECT_TRUE(out_frames().empty());

    // Ln 10 with the 16 bytes it needs passes (15 bytes were one short).
    bytes whole = {1, 0, 2, 0, 10, 0xA4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
    moc_.step("nobody-1");
    EXPECT_EQ(call(IOCTL_BIOMETRIC_CMD_WRITE_READ, whole, 68).status, STATUS_SUCCESS);
    EXPECT_EQ(reader_.secure_commands().back().payload, (bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // An output too small to hold the result word: refused before anything
    // is sent (an answer with nowhere to go would be the next command's).
    const size_t sent = reader_.secure_commands().size();
    const zv_ioctl_answer no_room = call(IOCTL_BIOMETRIC_CMD_WRITE_READ, write_read_input(0xAD, {}), 3);
    EXPECT_EQ(no_room.status, kBufferTooSmall);
    EXPECT_EQ(count("OnUsbBulkWriteRead WdfRequestRetrieveOutputBuffer failed(s:c0000023", 5), 1u) << all();
    EXPECT_EQ(reader_.secure_commands().size(), sent);
}

// Each command's answer is taken by its own request or discarded before the
// next command goes out: a write-only template count must not become the
// answer of the create-enrollment that follows, nor of anything after it.
TEST_F(PassThrough, AnUnreadAnswerNeverBecomesTheNextCommandsAnswer) {
    bring_up();
    moc_.state().slots[0] = vr_moc_template{vr_moc_id{7}, "old-1"};
    const zv_ioctl_answer written = call(IOCTL_BIOMETRIC_CMD_WRITE, vr_build_command(0xAD, {}), 0);
    EXPECT_EQ(written.status, STATUS_SUCCESS) << all();
    EXPECT_EQ(call(IOCTL_BIOMETRIC_CMD_WRITE_READ, write_read_input(0xAD, {}), 3).status, kBufferTooSmall);

    const zv_ioctl_answer created = write_read(0xA9, {}, 32);
    ASSERT_EQ(created.status, STATUS_SUCCESS);
    EXPECT_EQ(result_word(created), 0u);
    EXPECT_EQ(data_of(created), bytes(moc_.state().enroll_id.begin(), moc_.state().enroll_id.end()));
    const zv_ioctl_answer counted = write_read(0xAD, {}, 1);
    EXPECT_EQ(data_of(counted), bytes{1}) << all();
    EXPECT_EQ(secure_commands(), (bytes{0xAD, 0xA9, 0xAD}));
    EXPECT_EQ(reader_.pending_in(), 0u);
    EXPECT_EQ(count("SeqNum gap", 5), 0u) << all();
}

// In the bootloader a raw write's answer is read by a separate raw read; a
// raw write nobody read after is drained before the next command, so a
// write-read gets its own answer.
TEST_F(PassThrough, BootloaderDrainsARawAnswerNobodyRead) {
    reader_.config().in_bootloader = true;
    bring_up();
    reader_.script(0x34, 0x04, {0x55, 0xAA});
    reader_.script(0x33, 0x04, {0x01});
    EXPECT_EQ(call(IOCTL_BIOMETRIC_CMD_WRITE, vr_build_command(0x34, {}), 0).status, STATUS_SUCCESS);
    const zv_ioctl_answer wr = call(IOCTL_BIOMETRIC_CMD_WRITE_READ, write_read_input(0x33, {}), 4 + 16);
    EXPECT_EQ(wr.status, STATUS_SUCCESS);
    EXPECT_EQ(result_word(wr), 0u);
    EXPECT_EQ(data_of(wr), bytes{0x01}) << all();
    EXPECT_EQ(reader_.pending_in(), 0u);
    EXPECT_EQ(count("DrainBulkInResidual: discarded", 2), 1u) << all();
    // An output larger than a plaintext answer can be still reads the answer.
    const zv_ioctl_answer big = call(IOCTL_BIOMETRIC_CMD_WRITE_READ, write_read_input(0x33, {}), 4 + 30000);
    EXPECT_EQ(result_word(big), 0u) << all();
    EXPECT_EQ(data_of(big), bytes{0x01});
    EXPECT_EQ(reader_.pending_in(), 0u);
}

TEST_F(PassThrough, SessionStateDecidesWhatPasses) {
    bring_up();
    struct Case {
        uint32_t state;
        uint32_t code;
        bytes input;
        size_t output;
        NTSTATUS status;
        const char* line;
    };
    const bytes wr = write_read_input(0xAA, {});
    const bytes w = vr_build_command(0xAA, {});
    const Case cases[] = {
        {ZV_SESSION_KEX_PENDING, IOCTL_BIOMETRIC_CMD_WRITE_READ, wr, 8, STATUS_DEVICE_NOT_READY,
         "OnUsbBulkWriteRead: rejected, handshake in progress (state=1)."},
        {ZV_SESSION_KC_PENDING, IOCTL_BIOMETRIC_CMD_WRITE, w, 0, STATUS_DEVICE_NOT_READY,
         "OnUsbBulkWrite: rejected, handshake in progress (state=2)."},
        {ZV_SESSION_IDLE, IOCTL_BIOMETRIC_CMD_WRITE_READ, wr, 8, STATUS_DEVICE_NOT_READY,
         "OnUsbBulkWriteRead: rejected, APP-mode non-ACTIVE session (state=0, fail-closed)."},
        {ZV_SESSION_TEARDOWN, IOCTL_BIOMETRIC_CMD_WRITE, w, 0, STATUS_DEVICE_NOT_READY,
         "OnUsbBulkWrite: rejected, APP-mode non-ACTIVE session (state=4, fail-closed)."},
        {ZV_SESSION_IDLE,
         IOCTL_BIOMETRIC_CMD_READ,
         {},
         64,
         STATUS_DEVICE_NOT_READY,
         "OnUsbBulkRead: rejected, APP-mode non-ACTIVE session (state=0, fail-closed)."},
        {ZV_SESSION_ACTIVE,
         IOCTL_BIOMETRIC_CMD_READ,
         {},
         64,
         STATUS_DEVICE_NOT_READY,
         "OnUsbBulkRead: rejected in state 3 (raw BulkRead only allowed for bootloader plaintext in IDLE/TEARDOWN)."},
        {ZV_SESSION_IDLE,
         IOCTL_BIOMETRIC_CMD_READ,
         {},
         65536,
         STATUS_INVALID_BUFFER_SIZE,
         "OnUsbBulkRead: rx_len clamped (was 65536, max 65535)."},
    };
    for (const auto& c : cases) {
        set_session_state(c.state);
        const zv_ioctl_answer a = call(c.code, c.input, c.output);
        EXPECT_EQ(a.status, c.status) << c.line;
        EXPECT_EQ(count(c.line, 5), 1u) << c.line << "\n" << all();
    }
    EXPECT_TRUE(out_frames().empty());
    set_session_state(ZV_SESSION_ACTIVE);
}

TEST_F(PassThrough, BootloaderTakesRawFramesUnchanged) {
    reader_.config().in_bootloader = true;
    bring_up();
    ASSERT_EQ(ctx()->m_BootloaderMode.load(), 1);
    // Raw write: the frame goes out as given, check byte included.
    const bytes probe = vr_build_command(0x34, {});  // the workable check: 55 AA
    const zv_ioctl_answer written = call(IOCTL_BIOMETRIC_CMD_WRITE, probe, 0);
    EXPECT_EQ(written.status, STATUS_SUCCESS);
    EXPECT_EQ(written.information, 0u);  // the count is clamped to the (absent) output
    ASSERT_EQ(out_frames().size(), 1u);
    EXPECT_EQ(out_frames()[0], probe);
    // Raw read: the whole buffer comes back, the MCU's frame at its start.
    const zv_ioctl_answer read = call(IOCTL_BIOMETRIC_CMD_READ, {}, 64);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.information, 64u);
    const bytes answer = vr_build_response(0x04, {0x55, 0xAA});
    EXPECT_EQ(bytes(read.output.begin(), read.output.begin() + answer.size()), answer);
    EXPECT_EQ(read.output[answer.size()], 0);  // zeroed before the read, all returned
    // Write-read: raw write, then a plaintext read of the answer.
    const zv_ioctl_answer wr = call(IOCTL_BIOMETRIC_CMD_WRITE_READ, write_read_input(0x34, {}), 4 + 128);
    EXPECT_EQ(wr.status, STATUS_SUCCESS);
    EXPECT_EQ(result_word(wr), 0u);
    EXPECT_EQ(data_of(wr), bytes(answer.begin() + 4, answer.end() - 1));
    EXPECT_EQ(out_frames().back(), probe);
    // A raw write longer than one transfer's 16-bit length is refused, not cut.
    bytes huge = probe;
    huge.resize(65536, 0);
    const size_t sent = out_frames().size();
    const zv_ioctl_answer too_long = call(IOCTL_BIOMETRIC_CMD_WRITE, huge, 0);
    EXPECT_EQ(too_long.status, STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(count("OnUsbBulkWrite: raw write too long (tx_len=65536, max 65535).", 5), 1u) << all();
    EXPECT_EQ(out_frames().size(), sent);
}

TEST_F(PassThrough, FirmwarePacketsByApplication) {
    reader_.config().in_bootloader = true;
    bring_up();
    reader_.script(0x33, 0x04, {0x00, 0x01});
    // command, size S (32-bit little-endian), packet: head, Ln, command, data
    auto request = [](int32_t size, const bytes& packet) {
        bytes in = {0x33};
        for (int i = 0; i < 4; ++i) in.push_back(static_cast<uint8_t>(static_cast<uint32_t>(size) >> (8 * i)));
        in.insert(in.end(), packet.begin(), packet.end());
        return in;
    };
    const bytes start = {0x02, 0x00, 0x03, 0x33, 0x01, 0x7F};  // first data byte 1: the long wait
    const bytes next = {0x02, 0x00, 0x03, 0x33, 0x00, 0x7F};
    uint64_t t0 = zvp_tick_ms();
    zv_ioctl_answer a = call(IOCTL_BIOMETRIC_FIRMWARE_UPDATE_BY_APP, request(6, start), 0);
    EXPECT_EQ(a.status, STATUS_SUCCESS) << all();
    EXPECT_GE(zvp_tick_ms() - t0, 1500u);
    EXPECT_EQ(reader_.commands().back(), 0x33);
    t0 = zvp_tick_ms();
    EXPECT_EQ(call(IOCTL_BIOMETRIC_FIRMWARE_UPDATE_BY_APP, request(6, next), 0).status, STATUS_SUCCESS);
    EXPECT_LT(zvp_tick_ms() - t0, 1500u);
    EXPECT_EQ(count("D FirmwareUpdate: Cmd=0x33, Size=6", 1), 2u);

    const size_t frames = out_frames().size();
    struct Case {
        bytes input;
        const char* line;
    };
    const Case bad[] = {
        {request(1032, bytes(1032, 0)), "FirmwareUpdate: invalid size=1032 (tx_len=1037)."},
        {request(5, start), "FirmwareUpdate: invalid size=5 (tx_len=11)."},
        {request(7, start), "FirmwareUpdate: invalid size=7 (tx_len=11)."},
        {request(-1, start), "FirmwareUpdate: invalid size=-1 (tx_len=11)."},
        {request(6, {0x02, 0x00, 0x00, 0x33, 0x00, 0x00}), "FirmwareUpdate: invalid ln=0 (size=6)."},
        {request(6, {0x02, 0x00, 0x04, 0x33, 0x00, 0x00}), "FirmwareUpdate: invalid ln=4 (size=6)."},
    };
    for (const auto& c : bad) {
        EXPECT_EQ(call(IOCTL_BIOMETRIC_FIRMWARE_UPDATE_BY_APP, c.input, 0).status, STATUS_INVALID_BUFFER_SIZE)
            << c.line;
        EXPECT_EQ(count(c.line, 5), 1u) << c.line << "\n" << all();
    }
    EXPECT_EQ(out_frames().size(), frames);
}

TEST_F(PassThrough, FirmwarePacketsNeedTheBootloader) {
    bring_up();
    EXPECT_EQ(call(IOCTL_BIOMETRIC_FIRMWARE_UPDATE_BY_APP, {0x33, 6, 0, 0, 0, 2, 0, 3, 0x33, 0, 0}, 0).status,
              STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(count("FirmwareUpdate: rejected, not in bootloader mode (fail-closed).", 5), 1u);
    EXPECT_TRUE(out_frames().empty());
}

TEST_F(PassThrough, UsbDiagnostics) {
    bring_up();
    mcu_.state().ring = vr_mcu_make_ring(3, 0x0102);
    const zv_ioctl_answer ring = call(IOCTL_BIOMETRIC_GET_USB_EVENT_RING, {}, 1540);
    ASSERT_EQ(ring.status, STATUS_SUCCESS) << all();
    EXPECT_EQ(ring.information, 40u);
    EXPECT_EQ(bytes(ring.output.begin(), ring.output.begin() + 4), (bytes{1, 3, 0, 0}));
    // Event 1: seq 0x0103, event 0x11, arg0 1, arg1 0x1001, arg2 0xABCD0001.
    EXPECT_EQ(bytes(ring.output.begin() + 16, ring.output.begin() + 28),
              (bytes{0x03, 0x01, 0x11, 0x01, 0x01, 0x10, 0, 0, 0x01, 0x00, 0xCD, 0xAB}));
    EXPECT_EQ(count("I USB_EVENT seq=259 event=17 arg0=1 arg1=0x00001001 arg2=0xABCD0001", 2), 1u) << all();
    EXPECT_EQ(call(IOCTL_BIOMETRIC_GET_USB_EVENT_RING, {}, 1539).status, kBufferTooSmall);

    EXPECT_EQ(call(IOCTL_BIOMETRIC_CLEAR_USB_EVENT_RING, {}, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(mcu_.state().ring_clears, 1u);
    EXPECT_EQ(count("I USB_EVENT_RING_CLEARED", 2), 1u);

    const zv_ioctl_answer status = call(IOCTL_BIOMETRIC_GET_USB_STATUS, {}, 32);
    ASSERT_EQ(status.status, STATUS_SUCCESS);
    EXPECT_EQ(status.information, 30u);
    const auto expected = vr_mcu_usb_status();
    EXPECT_EQ(bytes(status.output.begin(), status.output.begin() + 30), bytes(expected.begin(), expected.end()));
    EXPECT_EQ(count("I USB_STATUS_COUNTS suspend=3 resume=2 reset=1 events=5 next_seq=6", 2), 1u);
    EXPECT_EQ(call(IOCTL_BIOMETRIC_GET_USB_STATUS, {}, 29).status, kBufferTooSmall);
    mcu_.state().old_firmware = true;
    EXPECT_EQ(call(IOCTL_BIOMETRIC_GET_USB_STATUS, {}, 30).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(call(IOCTL_BIOMETRIC_CLEAR_USB_EVENT_RING, {}, 0).status, STATUS_NOT_SUPPORTED);
}

}  // namespace

// The session's own commands (key exchange, confirmation, rekey, inline-error
// negotiation) belong to the driver: a caller that sent one through the
// command channel would renew or reshape the MCU's session behind the
// driver's back, which would then seal traffic under keys the MCU retired.
TEST_F(PassThrough, SessionCommandsNeverPassTheCommandChannel) {
    bring_up();
    for (const uint8_t cmd : {0xB0, 0xB1, 0xB2, 0xB3, 0xBF}) {
        for (const uint32_t code : {IOCTL_BIOMETRIC_CMD_WRITE_READ, IOCTL_BIOMETRIC_CMD_WRITE}) {
            const bytes in = code == IOCTL_BIOMETRIC_CMD_WRITE ? vr_build_command(cmd, {}) : write_read_input(cmd, {});
            const zv_ioctl_answer a = call(code, in, 8);
            EXPECT_EQ(a.status, STATUS_ACCESS_DENIED) << std::hex << int(cmd);
            EXPECT_EQ(a.information, 0u);
        }
    }
    EXPECT_TRUE(out_frames().empty());
    EXPECT_EQ(count("command 0xB2 is the driver's own; refused.", 5), 2u) << all();
    // The session is the one the driver set up: the next command works.
    moc_.step("nobody-1");
    const zv_ioctl_answer a = write_read(0xAA, {}, 32);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(result_word(a), 0x0Au);
}
