// ProtocolTransact against a test MCU that opens the driver's packets with
// the reader's own cryptography: commit, pre-submit rollback, every way the
// outcome becomes uncertain, and what the closed gate refuses afterwards.
#include <functional>

#include "zv_rx_test_fixture.h"

namespace {

constexpr uint8_t kCmd = 0x41;  // classified

using packets = std::vector<std::vector<uint8_t>>;

class TransactTest : public ZvRxFixture {
protected:
    // Each OUT packet is decrypted. Plaintext byte 4 is recorded as the command and the bytes
    // after it are passed as the payload. A packet under 5 bytes, or a missing responder, gets no
    // answer, which is how the timeout test makes the read time out.
    void SetUp() override {
        ZvRxFixture::SetUp();
        reader_.set_packet_handler([this](const uint8_t* b, size_t n) -> packets {
            const auto plain = mcu_.open(b, n);
            if (plain.size() < 5) return {};
            commands_.push_back(plain[4]);
            return respond_ ? respond_(plain[4], std::vector<uint8_t>(plain.begin() + 5, plain.end())) : packets{};
        });
    }

    void answer_with(uint8_t st, std::vector<uint8_t> data) {
        // Status and data are captured by value, so every command gets the same answer.
        respond_ = [this, st, data](uint8_t, const std::vector<uint8_t>&) { return mcu_.answer(st, data); };
    }

    // A fixed two-byte payload and a 2-second timeout are used; expected content is optional.
    NTSTATUS transact(uint8_t* buf, uint16_t cap, const zv_xact_contract_t& c, uint16_t* out,
                      const uint8_t* expected = nullptr, uint16_t expected_len = 0) {
        const uint8_t payload[] = {0x01, 0x02};
        return usb().ProtocolTransact(kCmd, payload, sizeof payload, buf, cap, &c, out, expected, expected_len, 2);
    }

    uint32_t reason() { return ctx_.m_XactUncertainReason.load(); }

    // These are the effects of the scope exit in ProtocolTransact: phase back to IDLE and no power
    // reference held.
    void expect_idle_and_released() {
        EXPECT_EQ(ctx_.m_XactPhase.load(), ZV_XACT_PHASE_IDLE);
        EXPECT_EQ(zvp_wdf_power_references(device_), 0);
    }

    std::function<packets(uint8_t, const std::vector<uint8_t>&)> respond_;
    std::vector<uint8_t> commands_;
};

TEST_F(TransactTest, CommitsAnAcceptedResponse) {
    answer_with(0x04, {7, 8, 9});
    uint8_t buf[8] = {};
    uint16_t n = 0;
    // The contract {3, 3} requires exactly three bytes. The first transaction logs gen=0, epoch=1,
    // tx_seq=1 and rx_seq=1.
    ASSERT_EQ(transact(buf, sizeof buf, {3, 3, nullptr, nullptr}, &n), STATUS_SUCCESS) << all_lines();
    EXPECT_EQ(n, 3);
    EXPECT_EQ(buf[2], 9);
    EXPECT_EQ(commands_, std::vector<uint8_t>{kCmd});
    EXPECT_EQ(count_lines("XACT_BEGIN id=1 cmd=0x41 gen=0 epoch=1 phase=POWER_HELD out_len=2 expected_in=3..3"), 1u)
        << all_lines();
    EXPECT_EQ(count_lines("XACT_OUT_DONE id=1 cmd=0x41 status=0x00000000 tx_seq=1"), 1u);
    EXPECT_EQ(count_lines("XACT_COMMIT id=1 cmd=0x41 gen=0 epoch=1 in_len=3 rx_seq=1"), 1u);
    EXPECT_EQ(reason(), 0u);
    expect_idle_and_released();
}

TEST_F(TransactTest, WriteFailureBeforeSubmitRollsBackAndLeavesGateOpen) {
    session().tx_seq = 5;
    session().message_id = 9;
    // The fault hits request creation, before submission; 0xC000009A in the log is
    // STATUS_INSUFFICIENT_RESOURCES. The snapshot values 5 and 9 come back, nothing is marked and
    // the MCU sees no command.
    zvp_usb_fault(ZVP_FAULT_REQUEST_CREATE, 1, STATUS_INSUFFICIENT_RESOURCES);
    uint16_t n = 0;
    EXPECT_EQ(transact(nullptr, 0, {0, 0, nullptr, nullptr}, &n), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(session().tx_seq, 5u);
    EXPECT_EQ(session().message_id, 9u);
    EXPECT_EQ(count_lines("XACT_PRE_SUBMIT_ROLLBACK id=1 tx_seq=5 msg_id=9"), 1u) << all_lines();
    EXPECT_EQ(count_lines("XACT_WRITE_FAIL id=1 cmd=0x41 status=0xC000009A phase=POWER_HELD"), 1u);
    EXPECT_EQ(reason(), 0u);
    EXPECT_EQ(ctx_.m_XactUncertainMarks.load(), 0u);
    EXPECT_TRUE(commands_.empty());
    expect_idle_and_released();
}

TEST_F(TransactTest, WriteFailureAfterSubmitClosesTheGateUntilAMatchingClear) {
    answer_with(0x04, {});
    // The OUT transfer fails after submission, so the packet keeps sequence number 1 and tx_seq
    // moves on to 2.
    reader_.faults().fail_out = 1;
    uint16_t n = 0;
    const zv_xact_contract_t none{0, 0, nullptr, nullptr};
    EXPECT_EQ(transact(nullptr, 0, none, &n), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reason(), ZV_XACT_REASON_WRITE_FAILURE_AFTER_SUBMIT);
    EXPECT_EQ(count_lines("XACT_WRITE_FAIL id=1 cmd=0x41 status=0xC0000001 phase=OUT_SUBMITTED"), 1u) << all_lines();
    EXPECT_EQ(session().tx_seq, 2u) << "a submitted packet keeps its SeqNum";
    EXPECT_GE(recovery().kex_retry, 1u);
    expect_idle_and_released();

    reader_.clear_transfers();
    clear_lines();
    // While marked, every operation type is refused with its own XACT_REJECTED line, and nothing
    // reaches the wire.
    EXPECT_EQ(usb().ProtocolWriteData(kCmd, nullptr, 0), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(read(nullptr, 0, &n), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(read(nullptr, 0, &n, true), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(transact(nullptr, 0, none, &n), STATUS_DEVICE_NOT_READY);
    for (const char* op : {"ProtocolWriteData", "ProtocolReadData", "ProtocolTransactRead", "ProtocolTransact"})
        EXPECT_EQ(count_lines(std::string("XACT_REJECTED operation=") + op + " reason=WRITE_FAILURE_AFTER_SUBMIT"), 1u)
            << op << "\n"
            << all_lines();
    EXPECT_TRUE(reader_.transfers().empty()) << "nothing went over the wire";

    // Clearing is given the current mark count. The test MCU's send sequence is then aligned with
    // what the driver expects next, so the following transaction can commit.
    zv_ClearTransportTransactionUncertain(&ctx_, ctx_.m_XactUncertainMarks.load());
    mcu_.tx_seq = session().rx_seq + 1;
    EXPECT_EQ(transact(nullptr, 0, none, &n), STATUS_SUCCESS) << all_lines();
}

// This validator, placed in the contract's third field, rejects any response; the test expects a
// content mismatch.
bool refuse_all(const uint8_t*, uint32_t, void*) { return false; }

TEST_F(TransactTest, ContractMismatchesMarkAndDeliverNothing) {
    const uint8_t want[] = {1, 2};
    struct contract_case {
        const char* name;
        std::vector<uint8_t> response;
        zv_xact_contract_t contract;
        uint16_t capacity;
        const uint8_t* expected;
        uint16_t expected_len;
        NTSTATUS status;
        uint32_t reason;
        int validation;
    };
    // The validation codes match the log: 2 means length (3 < min 4, 9 > max 8), 3 means content
    // ({1,3} against {1,2}, or the validator refused), and 4 means capacity (6 bytes into 4).
    const contract_case cases[] = {
        {"one short",
         {1, 2, 3},
         {4, 8, nullptr, nullptr},
         8,
         nullptr,
         0,
         STATUS_DEVICE_PROTOCOL_ERROR,
         ZV_XACT_REASON_RESPONSE_LENGTH_MISMATCH,
         2},
        {"one long",
         std::vector<uint8_t>(9),
         {4, 8, nullptr, nullptr},
         16,
         nullptr,
         0,
         STATUS_DEVICE_PROTOCOL_ERROR,
         ZV_XACT_REASON_RESPONSE_LENGTH_MISMATCH,
         2},
        {"content",
         {1, 3},
         {2, 2, nullptr, nullptr},
         8,
         want,
         2,
         STATUS_DEVICE_PROTOCOL_ERROR,
         ZV_XACT_REASON_RESPONSE_CONTENT_MISMATCH,
         3},
        {"validator",
         {1, 2},
         {2, 2, refuse_all, nullptr},
         8,
         nullptr,
         0,
         STATUS_DEVICE_PROTOCOL_ERROR,
         ZV_XACT_REASON_RESPONSE_CONTENT_MISMATCH,
         3},
        {"larger than capacity",
         std::vector<uint8_t>(6, 5),
         {1, 16, nullptr, nullptr},
         4,
         nullptr,
         0,
         STATUS_BUFFER_TOO_SMALL,
         ZV_XACT_REASON_RESPONSE_BUFFER_TOO_SMALL,
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        activate();
        // Each case marks the transaction, so the reason is zeroed directly and the retry counters
        // reset. This stops one case's mark and kex_retry count from carrying into the next.
        ctx_.m_XactUncertainReason = 0;
        zv_retry_reset_for_testing();
        clear_lines();
        answer_with(0x04, c.response);
        uint8_t buf[16];
        // The 0xCC fill shows that no response byte is copied on a mismatch, even though n reports
        // the received length.
        std::memset(buf, 0xCC, sizeof buf);
        uint16_t n = 0;
        EXPECT_EQ(transact(buf, c.capacity, c.contract, &n, c.expected, c.expected_len), c.status) << all_lines();
        EXPECT_EQ(reason(), c.reason);
        EXPECT_EQ(n, c.response.size());
        EXPECT_EQ(buf[0], 0xCC);
        EXPECT_EQ(count_lines("XACT_CONTRACT_MISMATCH id="), 1u);
        EXPECT_EQ(count_lines("validation=" + std::to_string(c.validation)), 1u) << all_lines();
        EXPECT_GE(recovery().kex_retry, 1u);
        expect_idle_and_released();
    }
}

TEST_F(TransactTest, CommandErrorLeavesTheGateOpen) {
    answer_with(0x0A, {});
    uint16_t n = 0;
    // Error status 0x0A fails the command but not the transaction: the gate is not marked and no
    // key-exchange retry is requested.
    EXPECT_EQ(transact(nullptr, 0, {0, 4, nullptr, nullptr}, &n), STATUS_INTERNAL_ERROR);
    EXPECT_EQ(count_lines("XACT_COMMAND_ERROR id=1 cmd=0x41 command_status=0x0A", 4), 1u) << all_lines();
    EXPECT_EQ(zv_GetLastCommandStatus(), 0x0A);
    EXPECT_EQ(reason(), 0u);
    EXPECT_EQ(recovery().kex_retry, 0u);
    expect_idle_and_released();
}

TEST_F(TransactTest, D0ExitBetweenWriteAndResponseMarksPowerEpochChanged) {
    // The D0 exit happens inside the responder, after the OUT packet was taken and before the
    // answer is read. The epoch moves from 1 to 2, the mark is logged with phase OUT_SUBMITTED and
    // the caller's buffer stays zero.
    respond_ = [this](uint8_t, const std::vector<uint8_t>&) {
        zv_TransportNoteD0Exit(&ctx_);
        return mcu_.answer(0x04, {1});
    };
    uint8_t buf[4] = {};
    uint16_t n = 0;
    EXPECT_EQ(transact(buf, sizeof buf, {1, 1, nullptr, nullptr}, &n), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(reason(), ZV_XACT_REASON_POWER_EPOCH_CHANGED);
    EXPECT_EQ(ctx_.m_FramingDesync.load(), 1u);
    EXPECT_EQ(count_lines("XACT_UNCERTAIN reason=POWER_EPOCH_CHANGED phase=OUT_SUBMITTED epoch=2"), 1u) << all_lines();
    EXPECT_EQ(buf[0], 0);
    expect_idle_and_released();
}

TEST_F(TransactTest, ReadTimeoutRetriesOnceThenDrainsAndMarks) {
    uint16_t n = 0;
    // With no responder both reads time out (0xC00000B5 is STATUS_IO_TIMEOUT). The test expects
    // one retry, one drain, and a READ_FAILURE mark.
    EXPECT_EQ(transact(nullptr, 0, {0, 4, nullptr, nullptr}, &n), STATUS_IO_TIMEOUT);
    EXPECT_EQ(count_lines("XACT_READ_RETRY id=1 cmd=0x41 attempt=1"), 1u) << all_lines();
    EXPECT_EQ(count_lines("DrainBulkInResidual: end status=0x0"), 1u);
    EXPECT_EQ(count_lines("XACT_READ_FAIL id=1 cmd=0x41 status=0xC00000B5 epoch=1"), 1u);
    EXPECT_EQ(reason(), ZV_XACT_REASON_READ_FAILURE);
    EXPECT_EQ(recovery().transport_recovery, 0u) << "a transaction read never queues recovery itself";
    EXPECT_GE(recovery().kex_retry, 1u);
    expect_idle_and_released();
}

TEST_F(TransactTest, ReceiveLimitInsideATransactionLeavesRecoveryToTheGate) {
    // The bucket starts at 15 and the tag of the answer is corrupted. The expected TEARDOWN state
    // shows this single failure hits the receive limit, yet transport recovery is not queued by
    // the read itself.
    session().anomaly_bucket = 15;
    respond_ = [this](uint8_t, const std::vector<uint8_t>&) {
        auto p = mcu_.answer(0x04, {1});
        p[0][10] ^= 1;  // tag check fails
        return p;
    };
    uint16_t n = 0;
    EXPECT_EQ(transact(nullptr, 0, {0, 4, nullptr, nullptr}, &n), STATUS_FAIL_CHECK);
    EXPECT_EQ(session().state, ZV_SESSION_TEARDOWN);
    EXPECT_EQ(reason(), ZV_XACT_REASON_READ_FAILURE);
    EXPECT_EQ(recovery().transport_recovery, 0u);
}

TEST_F(TransactTest, RefusalsBeforeAnythingIsSent) {
    const uint8_t one = 1;
    struct arg_case {
        const char* name;
        uint8_t cmd;
        const uint8_t* payload;
        uint16_t payload_len;
        uint8_t* buf;
        uint16_t cap;
        zv_xact_contract_t contract;
        bool null_contract;
        const uint8_t* expected;
        uint16_t expected_len;
        uint32_t timeout;
    };
    uint8_t buf[4];
    // Each case breaks one argument rule. n starts at 7 to prove it is zeroed, and m_XactId
    // staying 0 proves no transaction began.
    const arg_case cases[] = {
        {"time-out 0", kCmd, nullptr, 0, nullptr, 0, {0, 0}, false, nullptr, 0, 0},
        {"payload missing", kCmd, nullptr, 1, nullptr, 0, {0, 0}, false, nullptr, 0, 2},
        {"buffer missing", kCmd, nullptr, 0, nullptr, 4, {0, 0}, false, nullptr, 0, 2},
        {"content without length", kCmd, nullptr, 0, nullptr, 0, {0, 4}, false, &one, 0, 2},
        {"length without content", kCmd, nullptr, 0, nullptr, 0, {0, 4}, false, nullptr, 1, 2},
        {"max below content", kCmd, nullptr, 0, nullptr, 0, {0, 0}, false, &one, 1, 2},
        {"max below min", kCmd, nullptr, 0, buf, 4, {3, 2}, false, nullptr, 0, 2},
        {"max above 32768", kCmd, nullptr, 0, buf, 4, {0, 32769}, false, nullptr, 0, 2},
        {"no contract", kCmd, nullptr, 0, nullptr, 0, {0, 0}, true, nullptr, 0, 2},
        {"plaintext command", 0xB0, nullptr, 0, nullptr, 0, {0, 0}, false, nullptr, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t n = 7;
        EXPECT_EQ(
            usb().ProtocolTransact(c.cmd, c.payload, c.payload_len, c.buf, c.cap,
                                   c.null_contract ? nullptr : &c.contract, &n, c.expected, c.expected_len, c.timeout),
            STATUS_INVALID_PARAMETER);
        EXPECT_EQ(n, 0);
    }
    EXPECT_TRUE(reader_.transfers().empty());
    EXPECT_EQ(ctx_.m_XactId.load(), 0u);
}

TEST_F(TransactTest, RefusedOutsideD0OrOutsideActive) {
    uint16_t n = 0;
    // D0_NOT_READY is found after the power reference is taken, so the release must still run. The
    // TEARDOWN rejection logs the session state as 4.
    ctx_.m_D0Ready = 0;
    EXPECT_EQ(transact(nullptr, 0, {0, 0, nullptr, nullptr}, &n), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(count_lines("XACT_REJECTED cmd=0x41 reason=D0_NOT_READY"), 1u) << all_lines();
    expect_idle_and_released();
    ctx_.m_D0Ready = 1;
    session().state = ZV_SESSION_TEARDOWN;
    EXPECT_EQ(transact(nullptr, 0, {0, 0, nullptr, nullptr}, &n), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(count_lines("XACT_REJECTED cmd=0x41 reason=SESSION_NOT_ACTIVE state=4"), 1u);
    expect_idle_and_released();
    EXPECT_TRUE(reader_.transfers().empty());
    EXPECT_EQ(reason(), 0u);
}

}  // namespace
