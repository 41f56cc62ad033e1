// The plaintext exchange: ProtocolWriteData and ProtocolReadData outside an
// ACTIVE session, against the virtual reader.
#include <cstring>
#include <optional>

#include "vr_frame.h"
#include "zv_frame.h"
#include "zv_transport_test_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

class ZvPlaintext : public ZvTransportFixture {};

// Builds a frame whose Len is given separately from the data, so a test can make them disagree.
// The layout is head, Len high and low bytes, status, data, then the reader's BCC over everything
// before it. For example, with_len(0x02, 6, 0x04, {1,2,3,4}) is nine bytes claiming five data
// bytes.
bytes with_len(uint8_t head, uint16_t len, uint8_t status, const bytes& data) {
    bytes f;
    // Head, two length bytes, status and BCC are the five bytes beyond the data.
    f.reserve(data.size() + 5);
    for (uint8_t b : {head, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), status}) f.push_back(b);
    for (uint8_t b : data) f.push_back(b);
    f.push_back(vr_bcc(f.data(), f.size()));
    return f;
}

// One response frame against one receive: what comes back, what is copied,
// what is logged.
struct receive_case {
    const char* name;
    bytes frame;
    // This is passed as ProtocolReadData's capacity, and Len may be at most capacity plus one,
    // because Len also counts the status byte.
    uint16_t capacity;
    // When false, a null buffer is passed, which together with capacity 0 lets a status-only
    // answer succeed.
    bool pass_buffer;
    NTSTATUS status;
    uint16_t out_len;
    // The caller's buffer starts filled with 0xAA, so a leading 0xAA here proves nothing was
    // copied.
    bytes copied;         // expected head of the caller's buffer
    const char* line;     // expected log line fragment, or nullptr
    // 5 matches error lines and 4 warning lines, as the encrypted_head case with no error lines
    // shows.
    int level;            // its level
    size_t error_lines;   // total error lines
    // The reset leaves this at 0x04; only a non-success MCU status changes it.
    uint8_t last_status;  // last command status afterwards
};

// A frame longer than the read never gets here: BulkRead refuses the
// oversized transfer (ZvUsbBulk). What reaches the checks is a frame that fits
// the read, so Len = capacity + 2 is a header claiming more than the read allows.
TEST_F(ZvPlaintext, ReceiveJudgesEachResponseAsSpecified) {
    const bytes d4 = {1, 2, 3, 4};
    bytes bad_bcc = vr_build_response(0x04, d4);
    // XOR with 0x5A turns the correct BCC 0x05 into 0x5F, the r:5f c:05 pair the bcc_mismatch case
    // expects. The data is still copied and out_len still set there, because the copy runs before
    // the BCC check.
    bad_bcc.back() ^= 0x5A;
    // The Len 5 and Len 6 rows bracket the capacity rule for capacity 4. The rejected Len 6 leaves
    // out_len 0 because the size check runs before out_len is written. Len 1 carries only a
    // status, which is a protocol error when a buffer and capacity are given. Statuses 0x0A, 0x51
    // and 0x52 return INTERNAL_ERROR with no error line but still report out_len. In
    // truncated_frame, Len 5 needs nine bytes but only six arrive.
    const receive_case cases[] = {
        {"len_is_capacity_plus_one", vr_build_response(0x04, d4), 4, true, STATUS_SUCCESS, 4, d4, nullptr, 0, 0, 0x04},
        {"len_is_capacity_plus_two",
         with_len(0x02, 6, 0x04, d4),
         4,
         true,
         STATUS_INVALID_BUFFER_SIZE,
         0,
         {0xAA, 0xAA, 0xAA, 0xAA},
         "Insufficient buffer length: 6 needed.",
         5,
         1,
         0x04},
        {"len_one_with_buffer",
         vr_build_response(0x04, {}),
         4,
         true,
         STATUS_DEVICE_PROTOCOL_ERROR,
         0,
         {0xAA},
         "]: Protocol error.",
         5,
         1,
         0x04},
        {"len_one_capacity_zero", vr_build_response(0x04, {}), 0, false, STATUS_SUCCESS, 0, {}, nullptr, 0, 0, 0x04},
        {"len_zero",
         with_len(0x02, 0, 0x04, {}),
         4,
         true,
         STATUS_DEVICE_PROTOCOL_ERROR,
         0,
         {0xAA},
         "]: Protocol error.",
         5,
         1,
         0x04},
        {"status_0a_quiet",
         vr_build_response(0x0A, {9}),
         4,
         true,
         STATUS_INTERNAL_ERROR,
         1,
         {0xAA},
         nullptr,
         0,
         0,
         0x0A},
        {"status_51_quiet",
         vr_build_response(0x51, {}),
         4,
         true,
         STATUS_INTERNAL_ERROR,
         0,
         {0xAA},
         nullptr,
         0,
         0,
         0x51},
        {"status_52_quiet",
         vr_build_response(0x52, {}),
         4,
         true,
         STATUS_INTERNAL_ERROR,
         0,
         {0xAA},
         nullptr,
         0,
         0,
         0x52},
        {"status_05_logged",
         vr_build_response(0x05, {}),
         4,
         true,
         STATUS_INTERNAL_ERROR,
         0,
         {0xAA},
         "]: 'args error'.",
         5,
         1,
         0x05},
        {"status_unknown",
         vr_build_response(0x77, {}),
         4,
         true,
         STATUS_INTERNAL_ERROR,
         0,
         {0xAA},
         "]: 'return value not define'.",
         5,
         1,
         0x77},
        {"bcc_mismatch", bad_bcc, 4, true, STATUS_FAIL_CHECK, 4, d4, "BCC check error(r:5f c:05).", 5, 1, 0x04},
        {"encrypted_head",
         with_len(0x03, 1, 0x04, {}),
         4,
         true,
         STATUS_FAIL_CHECK,
         0,
         {0xAA},
         "W ProtocolReadData: encrypted packet without ACTIVE session (session=",
         4,
         0,
         0x04},
        {"other_head",
         with_len(0x07, 1, 0x04, {}),
         4,
         true,
         STATUS_FAIL_CHECK,
         0,
         {0xAA},
         "ProtocolReadData: invalid plaintext frame head 0x07.",
         5,
         1,
         0x04},
        // A frame shorter than its Len is never completed from old buffer bytes.
        {"truncated_frame",
         bytes{0x02, 0x00, 0x05, 0x04, 1, 2},
         4,
         true,
         STATUS_DEVICE_PROTOCOL_ERROR,
         0,
         {0xAA},
         "]: Protocol error.",
         5,
         1,
         0x04},
        {"header_only",
         bytes{0x02, 0x00},
         4,
         true,
         STATUS_DEVICE_PROTOCOL_ERROR,
         0,
         {0xAA},
         "]: Protocol error.",
         5,
         1,
         0x04},
    };
    // Each case starts from reset shared buffers and an empty log. out starts at 0xFFFF to show
    // the read always writes it, including on early refusals.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zv_transport_shared_reset_for_testing();
        clear_lines();
        reader_.queue_in(c.frame);
        bytes buf(8, 0xAA);
        uint16_t out = 0xFFFF;
        EXPECT_EQ(usb_.ProtocolReadData(c.pass_buffer ? buf.data() : nullptr, c.capacity, &out, 2), c.status);
        EXPECT_EQ(out, c.out_len);
        EXPECT_TRUE(std::equal(c.copied.begin(), c.copied.end(), buf.begin()));
        if (c.line) {
            EXPECT_EQ(count_lines(c.line, c.level), 1u) << all_lines();
        }
        EXPECT_EQ(error_lines(), c.error_lines) << all_lines();
        EXPECT_EQ(zv_GetLastCommandStatus(), c.last_status);
        // Every frame, even a refused one, must be consumed by the single read, so nothing is left
        // to answer the next case.
        EXPECT_EQ(reader_.pending_in(), 0u);
    }
}

TEST_F(ZvPlaintext, SuccessClearsTheReceiveBufferAndReadsCapacityPlusFive) {
    reader_.queue_in(vr_build_response(0x04, {7, 7, 7}));
    bytes buf(100);
    uint16_t out = 0;
    ASSERT_EQ(usb_.ProtocolReadData(buf.data(), 100, &out, 2), STATUS_SUCCESS);
    EXPECT_EQ(out, 3);
    // The receive buffer is cleared only on this success path, after the BCC has matched.
    EXPECT_TRUE(zv_receive_buffer_is_clear_for_testing());
    // 105 bytes asked, rounded up to whole 64-byte packets.
    const auto t = reader_.transfers();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].requested, 128u);
}

// With no session the state is logged as -1. The read still reaches the plaintext path, and that
// path refuses the encrypted head.
TEST_F(ZvPlaintext, EncryptedHeadWithoutSessionLogsStateMinusOne) {
    usb_.m_Session = nullptr;
    reader_.queue_in(with_len(0x03, 1, 0x04, {}));
    uint16_t out = 0;
    EXPECT_EQ(usb_.ProtocolReadData(nullptr, 0, &out, 2), STATUS_FAIL_CHECK);
    EXPECT_EQ(count_lines("(session=(nil) state=-1)."), 1u) << all_lines();
}

// The budget is 0 retries in KEX_PENDING and 2 otherwise. With two failures in IDLE, reads 1 and 2
// fail with warnings (1/2) and (2/2) and read 3 succeeds. With three failures, read 3 exceeds the
// budget and returns at once, with no third warning.
TEST_F(ZvPlaintext, ReadRetryBudgetDependsOnTheSessionState) {
    struct retry_case {
        zv_session_state state;
        uint32_t failures;
        NTSTATUS status;
        size_t warnings;
        size_t reads;
    };
    const retry_case cases[] = {
        {ZV_SESSION_KEX_PENDING, 1, STATUS_UNSUCCESSFUL, 0, 1},
        {ZV_SESSION_IDLE, 2, STATUS_SUCCESS, 2, 3},
        {ZV_SESSION_IDLE, 3, STATUS_UNSUCCESSFUL, 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " failures " << c.failures);
        reader_.clear_transfers();
        clear_lines();
        set_state(c.state);
        reader_.faults().fail_in = c.failures;
        reader_.queue_in(vr_build_response(0x04, {1}));
        uint8_t b = 0;
        uint16_t out = 0;
        EXPECT_EQ(usb_.ProtocolReadData(&b, 1, &out, 2), c.status);
        EXPECT_EQ(count_lines("W 'BulkRead( &rx_buf->head, sizeof(zv_result_buf_t) + dlen, second)' failed(c0000001)"),
                  c.warnings)
            << all_lines();
        if (c.warnings == 2) {
            EXPECT_EQ(count_lines("try again (2/2)."), 1u);
        }
        EXPECT_EQ(transfers(vr_dir::in), c.reads);
        // A failed case leaves its queued response pending; it is read straight from the reader so
        // it cannot answer the next case.
        while (reader_.pending_in()) {  // drop what a failed case left behind
            uint8_t scrap[64];
            uint32_t n = 0;
            reader_.bulk_in(0x81, scrap, sizeof scrap, 0, &n);
        }
    }
}

// The bytes on the wire must equal the reader's own command encoding. The whole transmit buffer
// must be zero afterwards, since PlaintextSend clears it whatever the outcome.
TEST_F(ZvPlaintext, WriteSendsOneFrameAndClearsTheTransmitBuffer) {
    const bytes payload = {0xDE, 0xAD};
    ASSERT_EQ(usb_.ProtocolWriteData(0xB0, payload.data(), 2), STATUS_SUCCESS);
    const auto t = reader_.transfers();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].dir, vr_dir::out);
    EXPECT_EQ(t[0].bytes, vr_build_command(0xB0, payload));
    const uint8_t* tx = zv_TransmitBuffer();
    EXPECT_TRUE(std::all_of(tx, tx + ZV_TX_BUFFER_SIZE, [](uint8_t b) { return b == 0; }));
}

// The warning counts up to attempts minus one, so it reads (1/2) and (2/2). After the third failed
// attempt the error is returned with no warning. 0xC0000001 is STATUS_UNSUCCESSFUL printed with
// %08X.
TEST_F(ZvPlaintext, WriteMakesThreeAttemptsWithTwoWarnings) {
    struct write_case {
        uint32_t failures;
        NTSTATUS status;
        size_t warnings;
        size_t writes;
    };
    const write_case cases[] = {
        {0, STATUS_SUCCESS, 0, 1},
        {2, STATUS_SUCCESS, 2, 3},
        {3, STATUS_UNSUCCESSFUL, 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        reader_.clear_transfers();
        clear_lines();
        reader_.faults().fail_out = c.failures;
        EXPECT_EQ(usb_.ProtocolWriteData(0xB0, nullptr, 0), c.status);
        EXPECT_EQ(count_lines("W BulkWrite failed(0xC0000001), try again ("), c.warnings) << all_lines();
        if (c.warnings) {
            EXPECT_EQ(count_lines("try again (1/2)."), 1u);
        }
        if (c.warnings == 2) {
            EXPECT_EQ(count_lines("try again (2/2)."), 1u);
        }
        EXPECT_EQ(transfers(vr_dir::out), c.writes);
    }
}

// With a transaction context a failed write is tried once, with no retry warning. No pipe abort or
// transfer failure is counted. The phase still advances from POWER_HELD to OUT_SUBMITTED, marking
// that the write was submitted.
TEST_F(ZvPlaintext, TransactionWriteIsOneAttemptWithoutPipeResetAndMarksTheSubmission) {
    std::atomic<uint32_t> phase{ZV_XACT_PHASE_POWER_HELD};
    zv_xact_context_t xact{&phase};
    reader_.faults().fail_out = 1;
    EXPECT_EQ(usb_.ProtocolWriteDataInternal(0xB0, nullptr, 0, &xact), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(phase.load(), ZV_XACT_PHASE_OUT_SUBMITTED);
    EXPECT_EQ(transfers(vr_dir::out), 1u);
    EXPECT_EQ(count_lines("try again"), 0u);
    EXPECT_EQ(reader_.counters().aborts, 0u);
    EXPECT_EQ(zv_TransferFailureCount(), 0u);
}

// Each state refuses its command before anything is sent: a classified command in IDLE, any
// command in KC_PENDING (logged as state=2), and a plaintext command in ACTIVE.
TEST_F(ZvPlaintext, SessionStateDecidesWhetherACommandMayGoOutAsPlaintext) {
    struct dispatch_case {
        zv_session_state state;
        uint8_t cmd;
        NTSTATUS status;
        const char* line;
    };
    const dispatch_case cases[] = {
        {ZV_SESSION_IDLE, 0x30, STATUS_DEVICE_NOT_READY, "ProtocolWriteData: classified cmd 0x30 rejected (session=0x"},
        {ZV_SESSION_KC_PENDING, 0x41, STATUS_DEVICE_NOT_READY, "state=2, fail-closed)."},
        {ZV_SESSION_ACTIVE, 0xB0, STATUS_DEVICE_NOT_READY,
         "ProtocolWriteData: plaintext cmd 0xB0 rejected in ACTIVE (fail-closed)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        clear_lines();
        set_state(c.state);
        EXPECT_EQ(usb_.ProtocolWriteData(c.cmd, nullptr, 0), c.status);
        EXPECT_EQ(count_lines(c.line, 5), 1u) << all_lines();
    }
    // Across all three cases no OUT transfer may happen.
    EXPECT_EQ(transfers(vr_dir::out), 0u);
}

// The result record is filled with 0x5A first, to show it is zeroed before any state check can
// refuse the read.
TEST_F(ZvPlaintext, ReadEntryRefusesStatesWithoutAPlaintextPath) {
    struct entry_case {
        zv_session_state state;
        bool transaction;
        NTSTATUS status;
        const char* line;
    };
    const entry_case cases[] = {
        {ZV_SESSION_TEARDOWN, false, STATUS_DEVICE_NOT_READY,
         "W ProtocolReadData: dropping response; session in TEARDOWN."},
        {ZV_SESSION_KC_PENDING, false, STATUS_INVALID_DEVICE_STATE,
         "ProtocolReadData: called in KC_PENDING; handshake must use BulkRead."},
        {ZV_SESSION_IDLE, true, STATUS_DEVICE_NOT_READY,
         "ProtocolReadData: transaction read rejected outside ACTIVE state=0."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        clear_lines();
        set_state(c.state);
        zv_cmd_result_t result;
        std::memset(&result, 0x5A, sizeof result);
        uint16_t out = 0;
        EXPECT_EQ(usb_.ProtocolReadDataInternal(nullptr, 0, &out, 2, c.transaction, &result, false), c.status);
        EXPECT_EQ(count_lines(c.line), 1u) << all_lines();
        EXPECT_EQ(result.envelope_status, 0);
    }
    // Every refusal happens before an IN transfer.
    EXPECT_EQ(transfers(vr_dir::in), 0u);
}

// The log lines give the limits: 1095 payload bytes and 25605 capacity bytes. One past each is
// refused before any transfer.
TEST_F(ZvPlaintext, OversizePayloadAndCapacityAreRefusedBeforeAnyTransfer) {
    bytes payload(ZV_PLAINTEXT_MAX_PAYLOAD + 1, 1);
    EXPECT_EQ(usb_.ProtocolWriteData(0xB0, payload.data(), static_cast<uint16_t>(payload.size())),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(count_lines("plaintext payload of 1096 bytes exceeds 1095.", 5), 1u) << all_lines();
    bytes big(ZV_PLAINTEXT_MAX_CAPACITY + 1);
    uint16_t out = 0;
    EXPECT_EQ(usb_.ProtocolReadData(big.data(), static_cast<uint16_t>(big.size()), &out, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(count_lines("capacity 25606 exceeds the plaintext receive limit 25605.", 5), 1u) << all_lines();
    EXPECT_TRUE(reader_.transfers().empty());

    // The limits themselves fit.
    reader_.faults().drop_answer = 1;
    ASSERT_EQ(usb_.ProtocolWriteData(0xB0, payload.data(), ZV_PLAINTEXT_MAX_PAYLOAD), STATUS_SUCCESS);
    // A payload at the limit builds a frame exactly as large as the transmit buffer.
    EXPECT_EQ(reader_.transfers().back().bytes.size(), ZV_TX_BUFFER_SIZE);
    bytes data(ZV_PLAINTEXT_MAX_CAPACITY, 0x42);
    reader_.queue_in(vr_build_response(0x04, data));
    std::fill(big.begin(), big.end(), 0);
    ASSERT_EQ(usb_.ProtocolReadData(big.data(), ZV_PLAINTEXT_MAX_CAPACITY, &out, 2), STATUS_SUCCESS);
    EXPECT_EQ(out, ZV_PLAINTEXT_MAX_CAPACITY);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), big.begin()));
    // big is one byte longer than the capacity; its last byte stays 0, showing the copy stops at
    // capacity.
    EXPECT_EQ(big.back(), 0);
}

// The version answer counts its check byte in Len, so it does not fit the
// ordinary frame rule: the plaintext read refuses it rather than hand the
// check byte out as text. Only the raw probe reads it.
TEST_F(ZvPlaintext, VersionAnswerIsNotAnOrdinaryFrame) {
    // The probe goes out through raw BulkWrite, skipping ProtocolWriteData's state dispatch, which
    // refuses command 0x30 in IDLE.
    const bytes probe = {0x02, 0x00, 0x01, 0x30, 0x31};
    ASSERT_EQ(usb_.BulkWrite(probe.data(), 5), STATUS_SUCCESS);
    char text[128] = {};
    uint16_t out = 0;
    // One byte of text is kept back for a terminating NUL. The read uses a 1-second timeout.
    EXPECT_EQ(usb_.ProtocolReadData(reinterpret_cast<uint8_t*>(text), sizeof text - 1, &out, 1),
              STATUS_DEVICE_PROTOCOL_ERROR);
    // The reader recorded the probe as command 0x30 and rejected no frame, so the probe itself was
    // well formed and only the answer is refused.
    EXPECT_EQ(reader_.commands(), bytes{0x30});
    EXPECT_EQ(reader_.rejected_frames(), 0u);
}

}  // namespace
