// The virtual reader on its own: frame checks, answers, fault switches and
// the transfer record, driven through its zvp_usb_function interface.
#include "vr_reader.h"

#include <gtest/gtest.h>

#include "zvp_clock.h"
#include "zvp_testing.h"

namespace {

using bytes = std::vector<uint8_t>;

// Fixture with an auto-advancing virtual clock, so timed-out reads return at once while
// zvp_tick_ms still advances by the full timeout.
class VrReader : public ::testing::Test {
protected:
    NTSTATUS send(const bytes& b) {
        uint32_t moved = 0;
        // Sends to OUT endpoint 0x01; the moved count is discarded and bulk_out ignores the
        // timeout.
        return reader_.bulk_out(0x01, b.data(), static_cast<uint32_t>(b.size()), 1000, &moved);
    }
    // One IN transfer; returns the bytes moved (status in *st).
    bytes receive(uint32_t capacity = 64, NTSTATUS* st = nullptr, uint32_t timeout_ms = 1000) {
        // The buffer is sized to capacity and shrunk to the bytes moved, so a failed or timed-out
        // read returns empty.
        bytes b(capacity);
        uint32_t moved = 0;
        const NTSTATUS s = reader_.bulk_in(0x81, b.data(), capacity, timeout_ms, &moved);
        if (st) *st = s;
        b.resize(moved);
        return b;
    }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    vr_reader reader_;
};

TEST(VrFrame, ParsesOnlyWholeWellFormedCommandFrames) {
    // The expected bytes pin the frame layout; each case below alters one field of this frame.
    const bytes good = vr_build_command(0x30, {});
    ASSERT_EQ(good, (bytes{0x02, 0x00, 0x01, 0x30, 0x31}));
    bytes bad_bcc = good;
    bad_bcc[4] ^= 1;
    bytes long_len = good;
    long_len[2] = 2;
    bytes zero_len = {0x02, 0x00, 0x00, 0x30, 0x30};
    bytes trailing = good;
    trailing.push_back(0);
    bytes head = good;
    head[0] = 0x05;
    struct parse_case {
        bytes frame;
        vr_parse_result result;
    };
    // A zero Len, a too-large Len and a trailing byte all give bad_length; dropping the last byte
    // gives too_short.
    const parse_case cases[] = {
        {good, vr_parse_result::ok},
        {bytes{0x02, 0x00, 0x01, 0x30}, vr_parse_result::too_short},
        {head, vr_parse_result::bad_head},
        {long_len, vr_parse_result::bad_length},
        {zero_len, vr_parse_result::bad_length},
        {trailing, vr_parse_result::bad_length},
        {bad_bcc, vr_parse_result::bad_bcc},
    };
    for (const auto& c : cases) {
        vr_command cmd;
        EXPECT_EQ(vr_parse_command(c.frame.data(), c.frame.size(), &cmd), c.result) << vr_parse_result_name(c.result);
    }
}

TEST_F(VrReader, DescribesInterfaceZeroWithItsBulkPair) {
    const zvp_usb_description d = reader_.describe();
    ASSERT_EQ(d.interfaces.size(), 1u);
    ASSERT_EQ(d.interfaces[0].size(), 2u);
    // The default interface lists the IN endpoint first, with a 64-byte max packet.
    EXPECT_EQ(d.interfaces[0][0].endpoint_address, 0x81);
    EXPECT_EQ(d.interfaces[0][0].max_packet_size, 64u);
    EXPECT_EQ(d.interfaces[0][1].endpoint_address, 0x01);
    EXPECT_EQ(d.interfaces[0][0].type, ZVP_PIPE_BULK);
}

TEST_F(VrReader, AnswersTheVersionProbeWithApplicationOrBootloaderText) {
    ASSERT_EQ(send(vr_build_command(0x30, {})), STATUS_SUCCESS);
    const std::string app = reader_.config().app_version;
    const bytes app_answer = receive();
    // Application mode uses the version answer frame: a 10-character text makes a 15-byte frame
    // with Len 12.
    EXPECT_EQ(app_answer, vr_build_version_answer(0x04, bytes(app.begin(), app.end())));
    // Len counts the status, the text and the check byte.
    ASSERT_EQ(app_answer.size(), app.size() + 5);
    EXPECT_EQ(app_answer[1] << 8 | app_answer[2], static_cast<int>(app.size() + 2));
    EXPECT_EQ(app_answer.back(), vr_bcc(app_answer.data(), app_answer.size() - 1));
    // The built-in handler reads config at call time, so flipping in_bootloader changes the next
    // answer's text and frame kind.
    reader_.config().in_bootloader = true;
    send(vr_build_command(0x30, {}));
    const std::string boot = reader_.config().boot_version;
    EXPECT_EQ(receive(), vr_build_response(0x04, bytes(boot.begin(), boot.end())));  // an ordinary frame
}

TEST_F(VrReader, ScriptedQueuedAndUnknownCommands) {
    reader_.script(0x20, 0x04, {1, 2});
    reader_.queue_answer(0x0A);
    send(vr_build_command(0x20, {}));  // the queued answer wins once
    EXPECT_EQ(receive(), vr_build_response(0x0A, {}));
    send(vr_build_command(0x20, {}));
    EXPECT_EQ(receive(), vr_build_response(0x04, {1, 2}));
    reader_.on_command(0x21, [](const vr_command& c) { return vr_answer{0x04, c.payload}; });
    send(vr_build_command(0x21, {7, 8, 9}));
    EXPECT_EQ(receive(), vr_build_response(0x04, {7, 8, 9}));
    // An unknown byte still parses, so it is answered with VR_STATUS_INVALID_CMD and appears in
    // commands().
    send(vr_build_command(0x77, {}));
    EXPECT_EQ(receive(), vr_build_response(VR_STATUS_INVALID_CMD, {}));
    EXPECT_EQ(reader_.commands(), (bytes{0x20, 0x20, 0x21, 0x77}));
}

TEST_F(VrReader, MalformedFramesAreCountedAndNeverAnswered) {
    bytes f = vr_build_command(0x30, {});
    // Flipping the check byte makes the frame fail only its BCC check.
    f[4] ^= 0xFF;
    send(f);
    EXPECT_EQ(reader_.rejected_frames(), 1u);
    EXPECT_EQ(reader_.last_reject(), vr_parse_result::bad_bcc);
    EXPECT_EQ(reader_.pending_in(), 0u);
    EXPECT_TRUE(reader_.commands().empty());
}

TEST_F(VrReader, AnswerFaultsShapeTheNextAnswerOnly) {
    const bytes normal = vr_build_response(0x04, {1, 2, 3});
    reader_.script(0x20, 0x04, {1, 2, 3});
    struct fault_case {
        const char* name;
        std::function<void(vr_faults&)> arm;
        std::vector<bytes> in;  // IN transfers that follow, 64-byte reads
    };
    bytes corrupted = normal;
    corrupted[5] ^= 0xFF;
    bytes oversized = normal;
    oversized.insert(oversized.end(), 3, 0xEE);
    const fault_case cases[] = {
        {"drop_answer", [](vr_faults& f) { f.drop_answer = 1; }, {}},
        {"corrupt_byte", [](vr_faults& f) { f.corrupt_byte = 5; }, {corrupted}},
        {"truncate", [](vr_faults& f) { f.truncate = 4; }, {bytes(normal.begin(), normal.begin() + 4)}},
        {"oversize", [](vr_faults& f) { f.oversize = 3; }, {oversized}},
        {"stale_bytes",
         [](vr_faults& f) {
             f.stale_bytes = {0x55, 0x66};
         },
         {{0x55, 0x66}, normal}},
        {"answer_status", [](vr_faults& f) { f.answer_status = 0x12; }, {vr_build_response(0x12, {})}},
        {"stop_answering", [](vr_faults& f) { f.stop_answering = true; }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from default faults. answer_status and stop_answering are not consumed,
        // so they are cleared by hand before the second send.
        reader_.faults() = {};
        c.arm(reader_.faults());
        send(vr_build_command(0x20, {}));
        // corrupt_byte, truncate and oversize reshape the single IN transfer; stale_bytes adds a
        // separate transfer ahead of the answer.
        for (const bytes& expected : c.in) EXPECT_EQ(receive(), expected);
        // No IN data may be left over, or the spent-switch check below would read it instead of
        // the fresh answer.
        EXPECT_EQ(reader_.pending_in(), 0u);
        reader_.faults().answer_status.reset();
        reader_.faults().stop_answering = false;
        send(vr_build_command(0x20, {}));  // the switch is spent
        EXPECT_EQ(receive(), normal);
    }
}

TEST_F(VrReader, InTransfersLargerThanTheReadStayQueuedForTheNext) {
    // A 100-byte transfer read in 64-byte chunks arrives as 64 and then 36 bytes.
    reader_.queue_in(bytes(100, 0x33));
    EXPECT_EQ(receive(64).size(), 64u);
    EXPECT_EQ(receive(64).size(), 36u);
}

TEST_F(VrReader, DiscardDropsQueuedAndHeldInTransfers) {
    reader_.script(0x20, 0x04, {1});
    reader_.faults().late_answer = 1;
    send(vr_build_command(0x20, {}));  // its answer is held back
    reader_.queue_in({7, 7});
    // discard_in also drops held_, so neither timed-out read below releases the late answer.
    reader_.discard_in();
    EXPECT_EQ(reader_.pending_in(), 0u);
    NTSTATUS st = STATUS_SUCCESS;
    for (int i = 0; i < 2; ++i) {  // the held answer does not come back after a time-out either
        EXPECT_TRUE(receive(64, &st, 100).empty());
        EXPECT_EQ(st, STATUS_IO_TIMEOUT);
    }
}

TEST_F(VrReader, TimeOutsWaitTheFullTimeOutOnThePlatformClock) {
    reader_.queue_in({1, 2, 3});
    // The next read times out even though data is queued.
    reader_.faults().timeout_in = 1;
    NTSTATUS st = STATUS_SUCCESS;
    const uint64_t t0 = zvp_tick_ms();
    EXPECT_TRUE(receive(64, &st, 1500).empty());
    EXPECT_EQ(st, STATUS_IO_TIMEOUT);
    // The full 1500 ms passes on the virtual clock; the empty read's 700 ms brings the total to
    // 2200.
    EXPECT_EQ(zvp_tick_ms() - t0, 1500u);
    EXPECT_EQ(receive(64, &st), (bytes{1, 2, 3}));  // the late answer is still there
    EXPECT_TRUE(receive(64, &st, 700).empty());     // nothing queued: waits it out too
    EXPECT_EQ(st, STATUS_IO_TIMEOUT);
    EXPECT_EQ(zvp_tick_ms() - t0, 2200u);
}

TEST_F(VrReader, RecordsEveryTransferWithItsOutcome) {
    reader_.faults().fail_out = 1;
    // Only the first send is failed; fail_out is then spent.
    reader_.faults().fail_out_status = STATUS_DEVICE_REMOVED;
    const bytes probe = vr_build_command(0x30, {});
    EXPECT_EQ(send(probe), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(send(probe), STATUS_SUCCESS);
    reader_.faults().fail_in = 1;
    NTSTATUS st = STATUS_SUCCESS;
    receive(64, &st);
    // fail_in_status is left at its default, which this test expects to be STATUS_UNSUCCESSFUL.
    EXPECT_EQ(st, STATUS_UNSUCCESSFUL);
    const bytes answer = receive();
    const auto t = reader_.transfers();
    // Failed transfers are recorded too: two OUT and two IN.
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].dir, vr_dir::out);
    EXPECT_EQ(t[0].status, STATUS_DEVICE_REMOVED);
    EXPECT_EQ(t[1].bytes, probe);
    EXPECT_EQ(t[1].status, STATUS_SUCCESS);
    EXPECT_EQ(t[2].dir, vr_dir::in);
    EXPECT_EQ(t[2].status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(t[2].bytes.empty());
    EXPECT_EQ(t[3].bytes, answer);
    EXPECT_EQ(t[3].requested, 64u);
    EXPECT_EQ(t[3].endpoint, 0x81);
}

}  // namespace
