// The driver's transport against a hostile reader, end to end: one line per
// case, each armed through the reader's named switches. Every case ends in
// its status and session state with the transaction gate as stated; and
// after every case the reader's own wire check holds (nothing classified in
// plaintext, nothing sealed under zero or retired keys), a session that is
// gone holds no key material, and the shared work buffers are clear.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "zv_frame.h"
#include "zv_handshake_test_fixture.h"
#include "zv_record_send.h"
#include "zv_transport_shared.h"
#include "zv_xact_gate.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint8_t kEcho = 0x41;  // answers its payload

class MaliciousReader : public ZvSecureFixture {
public:
    void SetUp() override {
        reader_.config().key_seed = 77;
        ZvSecureFixture::SetUp();
        zv_TransportNoteD0Entry(&ctx_);
        reader_.on_command(kEcho, [](const vr_command& c) { return vr_answer{0x04, c.payload}; });
    }
    void TearDown() override {
        reader_.set_out_observer(nullptr);
        ZvSecureFixture::TearDown();
    }

    vr_reader& reader() { return reader_; }
    DEVICE_CONTEXT& ctx() { return ctx_; }
    NTSTATUS connect() { return handshake(); }
    // A write-then-read of kEcho; the answer is left in last_answer.
    NTSTATUS exchange(const bytes& payload) {
        last_answer.assign(64, 0);
        NTSTATUS st = usb_->ProtocolWriteData(kEcho, payload.data(), static_cast<uint16_t>(payload.size()));
        uint16_t n = 0;
        if (NT_SUCCESS(st)) st = usb_->ProtocolReadData(last_answer.data(), 64, &n, 2);
        last_answer.resize(NT_SUCCESS(st) ? n : 0);
        return st;
    }
    NTSTATUS transact(const bytes& payload) {
        last_answer.assign(64, 0);
        const zv_xact_contract_t contract{0, 64, nullptr, nullptr};
        uint16_t n = 0;
        const NTSTATUS st = usb_->ProtocolTransact(kEcho, payload.data(), static_cast<uint16_t>(payload.size()),
                                                   last_answer.data(), 64, &contract, &n, nullptr, 0, 2);
        last_answer.resize(NT_SUCCESS(st) ? n : 0);
        return st;
    }
    void set_rx_seq(uint32_t seq) {
        std::lock_guard<zv_session_lock_t> g(ctx_.m_SessionLock);
        ctx_.m_Session.rx_seq = seq;
    }
    void set_tx_seq(uint32_t seq) {
        {
            std::lock_guard<zv_session_lock_t> g(ctx_.m_SessionLock);
            ctx_.m_Session.tx_seq = seq;
        }
        reader_.secure_expect_host_seq(seq);
    }
    bool work_buffers_clear() {
        const uint8_t* tx = zv_TransmitBuffer();
        const auto& r = ctx_.m_Session.reassembly;
        auto zero = [](const uint8_t* p, size_t n) { return std::all_of(p, p + n, [](uint8_t b) { return b == 0; }); };
        return zero(tx, ZV_TX_BUFFER_SIZE) && r.length == 0 && zero(r.buffer, sizeof r.buffer);
    }

    bytes last_answer;
    using ZvSecureFixture::all_lines;
    using ZvSecureFixture::count_lines;
    using ZvSecureFixture::keys_wiped;
    using ZvSecureFixture::state;
};

using M = MaliciousReader;
constexpr uint32_t ACTIVE = ZV_SESSION_ACTIVE, TEARDOWN = ZV_SESSION_TEARDOWN;

struct hostile_case {
    const char* name;
    std::function<NTSTATUS(M&)> run;  // arms the reader's switches and drives the driver
    NTSTATUS status;
    uint32_t state;
    bool gate_open;
    const char* line;  // a line the driver must have logged
};

// Connects, then arms and runs one exchange.
std::function<NTSTATUS(M&)> after_connect(std::function<void(vr_reader&)> arm, bool transaction = false) {
    return [arm, transaction](M& m) {
        if (!NT_SUCCESS(m.connect())) return STATUS_UNSUCCESSFUL;
        arm(m.reader());
        return transaction ? m.transact({0x11, 0x22}) : m.exchange({0x11, 0x22});
    };
}
// Two fragments per answer, so that fragment faults have something to act on.
void two_fragments(vr_reader& r) { r.config().answer_chunk = 1; }

const hostile_case kCases[] = {
    {"tag_over_wrong_bytes", after_connect([](vr_reader& r) { r.faults().tag_wrong_bytes = 1; }), STATUS_FAIL_CHECK,
     ACTIVE, true, "MAC verification failed (bucket=1, backoff=4ms)."},
    {"tag_under_host_keys", after_connect([](vr_reader& r) { r.faults().tag_other_direction = 1; }), STATUS_FAIL_CHECK,
     ACTIVE, true, "MAC verification failed (bucket=1, backoff=4ms)."},
    {"reordered_fragments", after_connect([](vr_reader& r) { two_fragments(r), r.faults().reorder_fragments = 1; }),
     STATUS_DEVICE_PROTOCOL_ERROR, ACTIVE, true, "SeqNum gap (got 3, expected 2;"},
    // The cut tag and check byte read as zeros: the check byte refuses the
    // packet, or (1 in 256, with the session's random keys) the tag does.
    {"truncated_last_fragment",
     after_connect([](vr_reader& r) { two_fragments(r), r.faults().truncate_last_fragment = 1; }), STATUS_FAIL_CHECK,
     ACTIVE, true, "E error at OpenEncryptedPacket[zv_record_recv.cpp:"},
    {"in_transfer_over_1100_bytes", after_connect([](vr_reader& r) { r.faults().oversize = 1100; }),
     STATUS_BUFFER_OVERFLOW, ACTIVE, true, "rejecting truncated frame."},
    {"rx_threshold_mid_reassembly",
     [](M& m) {
         m.reader().config().inline_mode = vr_inline_mode::unsupported;
         if (!NT_SUCCESS(m.connect())) return STATUS_UNSUCCESSFUL;
         m.reader().faults().seq_near_wrap = 0xFFFF0000u;
         if (!NT_SUCCESS(zv_TransportRekeyRequest(&m.ctx()))) return STATUS_UNSUCCESSFUL;
         m.set_rx_seq(0xFFFEFFFFu);
         two_fragments(m.reader());
         return m.exchange({0x11, 0x22});
     },
     STATUS_DEVICE_NOT_READY, TEARDOWN, true, "SeqNum 4294901761 past rekey threshold 0xFFFF0000; teardown."},
    {"valid_tag_wrong_kc_mcu",
     [](M& m) {
         m.reader().faults().kc_wrong_value = 1;
         return m.connect();
     },
     STATUS_INVALID_SIGNATURE, TEARDOWN, true, "Transport KC: MCU key confirmation mismatch."},
    {"own_confirmation_reflected",
     [](M& m) {
         m.reader().faults().kc_reflect = 1;
         return m.connect();
     },
     STATUS_INVALID_SIGNATURE, TEARDOWN, true, "Transport KC: rx MAC verification failed."},
    {"refused_kex_then_classified_send",
     [](M& m) {
         m.reader().faults().refuse_kex = 0x0A;
         if (m.connect() != STATUS_INTERNAL_ERROR) return STATUS_UNSUCCESSFUL;
         return m.exchange({0x11});
     },
     STATUS_DEVICE_NOT_READY, TEARDOWN, true, "classified cmd 0x41 rejected (session="},
    {"late_key_exchange_answer_into_the_next_exchange",
     [](M& m) {
         m.reader().faults().late_answer = 1;
         if (zv_TransportKeyExchange(&m.ctx(), nullptr, nullptr) != STATUS_IO_TIMEOUT) return STATUS_UNSUCCESSFUL;
         return m.connect();  // the late public key is discarded, not agreed with
     },
     STATUS_SUCCESS, ACTIVE, true, "DrainBulkInResidual: discarded"},
    {"late_answer_into_next_command",
     [](M& m) {
         if (!NT_SUCCESS(m.connect())) return STATUS_UNSUCCESSFUL;
         m.reader().faults().late_answer = 1;
         if (m.exchange({0xA1}) != STATUS_IO_TIMEOUT) return STATUS_UNSUCCESSFUL;
         return m.exchange({0xB2});  // never answered with A1
     },
     STATUS_DEVICE_PROTOCOL_ERROR, ACTIVE, true, "DrainBulkInResidual: discarded"},
    {"late_answer_into_next_transaction",
     [](M& m) {
         if (!NT_SUCCESS(m.connect())) return STATUS_UNSUCCESSFUL;
         m.reader().faults().late_answer = 1;
         if (m.exchange({0xA1}) != STATUS_IO_TIMEOUT) return STATUS_UNSUCCESSFUL;
         return m.transact({0xB2});  // no XACT_COMMIT with A1
     },
     STATUS_DEVICE_PROTOCOL_ERROR, ACTIVE, false, "XACT_READ_FAIL id=1 cmd=0x41 status=0xC0000186"},
    {"short_write_in_transaction", after_connect([](vr_reader& r) { r.faults().short_out = 1; }, true),
     STATUS_DEVICE_PROTOCOL_ERROR, ACTIVE, false, "XACT_UNCERTAIN reason=WRITE_FAILURE_AFTER_SUBMIT"},
    {"stale_bytes_before_encrypted_answer",
     after_connect([](vr_reader& r) { r.faults().stale_bytes = {0x02, 0x00, 0x02, 0x04, 0x41, 0x47}; }),
     STATUS_FAIL_CHECK, ACTIVE, true, "downgrade rejection (plaintext frame in ACTIVE)."},
    {"error_rekey_ack",
     [](M& m) {
         if (!NT_SUCCESS(m.connect())) return STATUS_UNSUCCESSFUL;
         m.reader().faults().rekey_ack_status = 0x05;
         return zv_TransportRekeyRequest(&m.ctx());
     },
     STATUS_SUCCESS, ACTIVE, true, "ACK read failed (0xC00000E5); forcing teardown anyway."},
    {"garbled_rekey_ack",
     [](M& m) {
         if (!NT_SUCCESS(m.connect())) return STATUS_UNSUCCESSFUL;
         m.reader().faults().corrupt_tag = 1;
         return zv_TransportRekeyRequest(&m.ctx());
     },
     STATUS_SUCCESS, ACTIVE, true, "ACK read failed (0xC0000229); forcing teardown anyway."},
    {"d0_exit_during_rekey_in_transaction",
     [](M& m) {
         if (!NT_SUCCESS(m.connect())) return STATUS_UNSUCCESSFUL;
         m.set_tx_seq(ZV_TX_REKEY_THRESHOLD);
         DEVICE_CONTEXT* ctx = &m.ctx();
         bool left = false;
         m.reader().set_out_observer([ctx, &left](const vr_transfer& t) {
             if (left || t.bytes.empty() || t.bytes[0] != VR_HEAD_ENCRYPTED) return;
             zv_TransportNoteD0Exit(ctx);  // the rekey request is on the wire
             left = true;
         });
         return m.transact({0x11});
     },
     STATUS_DEVICE_NOT_READY, ACTIVE, true, "XACT_WRITE_FAIL id=1 cmd=0x41 status=0xC00000A3 phase=POWER_HELD"},
};

class HostileReaderCase : public MaliciousReader, public ::testing::WithParamInterface<hostile_case> {};

TEST_P(HostileReaderCase, EndsInItsStatusAndStateFailClosed) {
    const hostile_case& c = GetParam();
    EXPECT_EQ(c.run(*this), c.status) << all_lines();
    reader_.set_out_observer(nullptr);
    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(ctx_.m_XactUncertainReason.load() == ZV_XACT_REASON_NONE, c.gate_open);
    EXPECT_EQ(count_lines(c.line), 1u) << all_lines();
    EXPECT_TRUE(reader_.wire_violations().empty()) << reader_.wire_report();
    if (c.state != ACTIVE) {
        EXPECT_TRUE(keys_wiped());
    }
    EXPECT_TRUE(work_buffers_clear());
    EXPECT_EQ(count_lines("XACT_COMMIT"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileReaderCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the late answer case guards against, spelled out: the answer that came
// too late is discarded before the next command goes out, so neither the
// next read nor the next transaction ever sees it; the session then heals
// through the sequence-number rule (the reader is one packet ahead).
TEST_F(MaliciousReader, LateAnswerIsNeverDeliveredToALaterCommand) {
    ASSERT_EQ(connect(), STATUS_SUCCESS);
    reader_.faults().late_answer = 1;
    ASSERT_EQ(exchange({0xA1}), STATUS_IO_TIMEOUT);
    EXPECT_TRUE(usb_->StaleInPossible());
    EXPECT_NE(exchange({0xB2}), STATUS_SUCCESS);
    EXPECT_TRUE(last_answer.empty());
    EXPECT_TRUE(usb_->StaleInPossible()) << "that read failed too: the next command drains again";
    EXPECT_EQ(count_lines("DrainBulkInResidual: discarded"), 1u) << all_lines();
}

}  // namespace

// A transaction that met the send threshold ran the in-band rekey and sent
// nothing: its pre-submit rollback must not hand the renewed session the old
// session's numbers, or the next transaction would rekey again.
TEST_F(MaliciousReader, TransactionThatRenewedTheSessionLeavesItsNumbersAlone) {
    ASSERT_EQ(connect(), STATUS_SUCCESS);
    set_tx_seq(ZV_TX_REKEY_THRESHOLD);
    const uint32_t gen = generation();
    EXPECT_EQ(transact({0x11}), STATUS_DEVICE_NOT_READY);
    EXPECT_NE(generation(), gen);
    EXPECT_EQ(state(), ACTIVE);
    EXPECT_EQ(count_lines("XACT_PRE_SUBMIT_ROLLBACK"), 0u) << all_lines();
    EXPECT_EQ(transact({0x11}), STATUS_SUCCESS) << all_lines();
    EXPECT_EQ(last_answer, bytes{0x11});
    EXPECT_EQ(count_lines("initiating in-band rekey"), 1u);
}
