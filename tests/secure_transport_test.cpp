// The driver's secure transport against the virtual reader's independent MCU
// side, end to end: handshake, classified commands both ways with
// multi-fragment commands and answers, inline error detail, both rekeys, and
// every reader fault switch ending in the driver status it must give. The
// fixture checks after each test that no classified command ever left the
// host in a plaintext frame.
#include <functional>
#include <string>
#include <vector>

#include "zv_handshake_test_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint8_t kEcho = 0x41;     // answers its payload
constexpr uint8_t kSized = 0x50;    // answers (payload[0] << 8 | payload[1]) bytes
constexpr uint8_t kFailing = 0x52;  // answers 0x0A, command execution fail

class SecureTransport : public ZvSecureFixture {
protected:
    void SetUp() override {
        reader_.config().key_seed = 2024;
        ZvSecureFixture::SetUp();
        reader_.on_command(kEcho, [](const vr_command& c) { return vr_answer{0x04, c.payload}; });
        reader_.on_command(kSized, [](const vr_command& c) {
            const size_t n = c.payload.size() < 2 ? 0 : size_t{c.payload[0]} << 8 | c.payload[1];
            bytes b(n);
            for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31);
            return vr_answer{0x04, b};
        });
        reader_.script(kFailing, 0x0A);
    }

    NTSTATUS send(uint8_t cmd, const bytes& payload) {
        return usb_->ProtocolWriteData(cmd, payload.data(), static_cast<uint16_t>(payload.size()));
    }
    NTSTATUS read(bytes* answer, uint16_t capacity = 32768) {
        answer->assign(capacity, 0);
        uint16_t n = 0;
        const NTSTATUS st = usb_->ProtocolReadData(answer->data(), capacity, &n, 2);
        answer->resize(NT_SUCCESS(st) ? n : 0);
        return st;
    }
    NTSTATUS exchange(uint8_t cmd, const bytes& payload, bytes* answer) {
        const NTSTATUS st = send(cmd, payload);
        return NT_SUCCESS(st) ? read(answer) : st;
    }
    void set_rx_seq(uint32_t seq) {
        std::lock_guard<zv_session_lock_t> g(ctx_.m_SessionLock);
        ctx_.m_Session.rx_seq = seq;
    }
};

TEST_F(SecureTransport, HandshakeThenClassifiedTrafficBothWays) {
    ASSERT_EQ(handshake(), STATUS_SUCCESS) << all_lines();
    EXPECT_EQ(reader_.secure_sessions(), 1u);
    EXPECT_EQ(ctx_.m_InlineErrorMode.load(), ZV_INLINE_ENABLED);

    // A three-fragment command, echoed back in three fragments.
    bytes payload(2500);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i ^ 0xA5);
    bytes answer;
    ASSERT_EQ(exchange(kEcho, payload, &answer), STATUS_SUCCESS) << all_lines();
    EXPECT_EQ(answer, payload);
    const auto cmds = reader_.secure_commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back().cmd, kEcho);
    EXPECT_EQ(cmds.back().fragments, 3);
    EXPECT_EQ(cmds.back().payload, payload);

    // The largest answer the driver reassembles: 32768 bytes in 33 fragments.
    ASSERT_EQ(exchange(kSized, {0x80, 0x00}, &answer), STATUS_SUCCESS) << all_lines();
    ASSERT_EQ(answer.size(), 32768u);
    EXPECT_EQ(answer[1000], static_cast<uint8_t>(1000 * 31));

    // An error answer carries the negotiated detail trailer.
    EXPECT_EQ(exchange(kFailing, {}, &answer), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(zv_GetLastCommandStatus(), 0x0A);
    EXPECT_EQ(count_lines("W CMD_ERROR_DETAIL cmd=0x52 stage=0x01 status=0x0A reason=0x0001 flags=0x00 legacy_len=0"),
              1u)
        << all_lines();

    // Rekey: a new session, and traffic goes on.
    ASSERT_EQ(zv_TransportRekeyRequest(&ctx_), STATUS_SUCCESS) << all_lines();
    EXPECT_EQ(reader_.secure_sessions(), 2u);
    ASSERT_EQ(exchange(kEcho, {7}, &answer), STATUS_SUCCESS);
    EXPECT_EQ(answer, bytes{7});
    EXPECT_EQ(reader_.secure_commands().back().session, 2u);
    // One byte more than the reassembly holds overflows (last: the overflowing
    // fragment is not counted as received, so the next answer is a gap).
    EXPECT_EQ(exchange(kSized, {0x80, 0x01}, &answer), STATUS_BUFFER_OVERFLOW);

    // On the wire: after the first key exchange, every OUT transfer but the
    // rekey's own 0xB0 frame is an encrypted packet.
    size_t plaintext = 0;
    for (const auto& t : out_transfers()) plaintext += t.bytes[0] == VR_HEAD_PLAINTEXT;
    EXPECT_EQ(plaintext, 2u);
    EXPECT_TRUE(reader_.secure_rejects().empty());
}

TEST_F(SecureTransport, HostSequenceNumberAtItsThresholdRekeysInBand) {
    ASSERT_EQ(handshake(), STATUS_SUCCESS);
    {
        std::lock_guard<zv_session_lock_t> g(ctx_.m_SessionLock);
        ctx_.m_Session.tx_seq = 0xFFFF0000u;
    }
    reader_.secure_expect_host_seq(0xFFFF0000u);
    bytes answer;
    EXPECT_EQ(send(kEcho, {1}), STATUS_DEVICE_NOT_READY);  // the message waits for the new session
    EXPECT_EQ(reader_.secure_sessions(), 2u);
    EXPECT_EQ(reader_.secure_commands()[1].cmd, 0xB2);
    EXPECT_EQ(reader_.secure_commands()[1].first_seq, 0xFFFF0000u);
    ASSERT_EQ(exchange(kEcho, {1}, &answer), STATUS_SUCCESS) << all_lines();
    EXPECT_EQ(answer, bytes{1});
}

// One fault switch per case, each in a fresh fixture (a failed answer may
// leave fragments queued and anomalies counted).
struct fault_case {
    const char* name;
    enum stage { kex, kc, record } at;
    std::function<void(vr_reader&)> arm;
    NTSTATUS status;
    const char* line;  // a line the driver must log, or empty
};

class SecureTransportFault : public SecureTransport, public ::testing::WithParamInterface<fault_case> {};

TEST_P(SecureTransportFault, EndsInTheDriverStatusForIt) {
    const fault_case& c = GetParam();
    if (c.at == fault_case::kex) {
        c.arm(reader_);
        EXPECT_EQ(zv_TransportKeyExchange(&ctx_, nullptr, nullptr), c.status) << all_lines();
    } else if (c.at == fault_case::kc) {
        c.arm(reader_);
        EXPECT_EQ(handshake(), c.status) << all_lines();
        EXPECT_EQ(state(), NT_SUCCESS(c.status) ? ZV_SESSION_ACTIVE : ZV_SESSION_TEARDOWN);
    } else {
        ASSERT_EQ(handshake(), STATUS_SUCCESS) << all_lines();
        c.arm(reader_);
        bytes answer;
        ASSERT_EQ(send(kEcho, {0x11, 0x22}), STATUS_SUCCESS);
        EXPECT_EQ(read(&answer), c.status) << all_lines();
    }
    if (*c.line) {
        EXPECT_EQ(count_lines(c.line), 1u) << all_lines();
    }
}

const fault_case kFaults[] = {
    {"kex_short_key", fault_case::kex, [](vr_reader& r) { r.faults().kex_short_key = 1; }, STATUS_DEVICE_PROTOCOL_ERROR,
     "Transport KEX: unexpected pk_f_t length 64 (expected 65)."},
    {"kc_wrong_tag", fault_case::kc, [](vr_reader& r) { r.faults().kc_wrong_tag = 1; }, STATUS_INVALID_SIGNATURE,
     "Transport KC: rx MAC verification failed."},
    {"kc_bad_st", fault_case::kc, [](vr_reader& r) { r.faults().kc_bad_st = 0x05; }, STATUS_DEVICE_PROTOCOL_ERROR,
     "Transport KC: unexpected response ST 0x05 (expected 0x04)."},
    {"inline_rejected_is_no_failure", fault_case::kc,
     [](vr_reader& r) { r.config().inline_mode = vr_inline_mode::rejected; }, STATUS_SUCCESS,
     "command_status=0x05; using legacy responses for this generation."},
    {"corrupt_tag", fault_case::record, [](vr_reader& r) { r.faults().corrupt_tag = 1; }, STATUS_FAIL_CHECK,
     "ReadAndDecryptFragment: MAC verification failed (bucket=1, backoff=4ms)."},
    {"corrupt_bcc", fault_case::record, [](vr_reader& r) { r.faults().corrupt_bcc = 1; }, STATUS_FAIL_CHECK,
     "ReadAndDecryptFragment: BCC error"},
    {"replay_previous", fault_case::record, [](vr_reader& r) { r.faults().replay_previous = 1; },
     STATUS_DEVICE_PROTOCOL_ERROR, "SeqNum gap (got 1, expected 2;"},
    {"skip_seq", fault_case::record, [](vr_reader& r) { r.faults().skip_seq = 5; }, STATUS_DEVICE_PROTOCOL_ERROR,
     "SeqNum gap (got 7, expected 2;"},
    {"wrong_head", fault_case::record, [](vr_reader& r) { r.faults().wrong_head = 0x05; }, STATUS_FAIL_CHECK,
     "W ReadAndDecryptFragment: unexpected Head 0x05."},
    {"plaintext_while_active", fault_case::record, [](vr_reader& r) { r.faults().plaintext_while_active = 1; },
     STATUS_FAIL_CHECK, "W ReadAndDecryptFragment: downgrade rejection (plaintext frame in ACTIVE)."},
    {"bad_len", fault_case::record, [](vr_reader& r) { r.faults().bad_len = 1040; }, STATUS_DEVICE_PROTOCOL_ERROR,
     "ReadAndDecryptFragment: invalid encrypted packet length (Len=1040)."},
    {"truncate_fragment", fault_case::record, [](vr_reader& r) { r.faults().truncate_fragment = 1; }, STATUS_FAIL_CHECK,
     ""},
    {"bad_fraghdr", fault_case::record, [](vr_reader& r) { r.faults().bad_fraghdr = vr_fraghdr_fault::more_on_last; },
     STATUS_DEVICE_PROTOCOL_ERROR, "ReadAndDecryptFragment: invalid FragHdr (more=1 msg=1 idx=0 total=1)."},
    {"mismatch_reassembly", fault_case::record,
     [](vr_reader& r) {
         r.config().answer_chunk = 1;
         r.faults().mismatch_reassembly = vr_reassembly_mismatch::status;
     },
     STATUS_DEVICE_PROTOCOL_ERROR, "reassembly: FragHdr/status mismatch (got msg=1 idx=1 total=2 st=5, expected"},
    {"drop_answer", fault_case::record, [](vr_reader& r) { r.faults().drop_answer = 1; }, STATUS_IO_TIMEOUT, ""},
    {"late_answer", fault_case::record, [](vr_reader& r) { r.faults().late_answer = 1; }, STATUS_IO_TIMEOUT, ""},
    {"answer_status", fault_case::record, [](vr_reader& r) { r.faults().answer_status = 0x05; }, STATUS_INTERNAL_ERROR,
     "W CMD_ERROR_DETAIL cmd=0x41 stage=0x01 status=0x05 reason=0x0001 flags=0x00 legacy_len=0"},
};

INSTANTIATE_TEST_SUITE_P(Switches, SecureTransportFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SecureTransport, LateAnswerArrivesOnTheNextRead) {
    ASSERT_EQ(handshake(), STATUS_SUCCESS);
    reader_.faults().late_answer = 1;
    bytes answer;
    ASSERT_EQ(send(kEcho, {0x33}), STATUS_SUCCESS);
    const uint64_t t0 = zvp_tick_ms();
    EXPECT_EQ(read(&answer), STATUS_IO_TIMEOUT);
    EXPECT_EQ(zvp_tick_ms() - t0, 2000u);
    EXPECT_EQ(read(&answer), STATUS_SUCCESS);
    EXPECT_EQ(answer, bytes{0x33});
}

TEST_F(SecureTransport, ReaderSequenceNumberPastTheThresholdTearsDown) {
    // Without the inline negotiation after confirmation, the reader's first
    // record of the next session is the command answer itself.
    reader_.config().inline_mode = vr_inline_mode::unsupported;
    ASSERT_EQ(handshake(), STATUS_SUCCESS);
    reader_.faults().seq_near_wrap = 0xFFFF0001u;
    ASSERT_EQ(zv_TransportRekeyRequest(&ctx_), STATUS_SUCCESS) << all_lines();
    set_rx_seq(0xFFFF0000u);
    bytes answer;
    ASSERT_EQ(send(kEcho, {1}), STATUS_SUCCESS);
    EXPECT_EQ(read(&answer), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(count_lines("ReadAndDecryptFragment: SeqNum 4294901761 past rekey threshold 0xFFFF0000; teardown."), 1u)
        << all_lines();
    EXPECT_EQ(state(), ZV_SESSION_TEARDOWN);
    EXPECT_EQ(zv_retry_calls_for_testing(&ctx_).last_reason, ZV_RECOVERY_RX_THRESHOLD);
}

}  // namespace
