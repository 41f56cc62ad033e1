// ProtocolReadData on an ACTIVE session: reassembly, out length rules, error
// statuses with their detail lines, and the transaction gate.
#include "vr_frame.h"
#include "zv_rx_test_fixture.h"

namespace {

// A version-1-sized detail trailer: cmd 0x41, stage 2, reason 0x1234, flags 0x80.
std::vector<uint8_t> trailer(uint8_t version, uint8_t status) {
    // The nine bytes are the detail trailer, and the second and fifth carry the version and status
    // the tests vary. The error-status test below expects version 0x02 to be reported as
    // unsupported with length=9, and a fifth byte differing from the envelope status to be logged
    // as a mismatch.
    return {0xE1, version, 0x41, 0x02, status, 0x12, 0x34, 0x80, 0x09};
}

// The fixture gives each test a deterministic payload and a check that a read, successful or not,
// leaves the session's reassembly state fully zeroed.
class ProtocolReadTest : public ZvRxFixture {
protected:
    static std::vector<uint8_t> pattern(size_t n) {
        std::vector<uint8_t> v(n);
        // The formula gives neighbouring bytes different values (index 0, 1, 2 give 7, 38, 69;
        // index 9 gives 286 mod 256 = 30), so a misplaced or repeated fragment shows up in the
        // std::equal comparison.
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
        return v;
    }
    bool reassembly_clear() {
        const zv_reassembly_t& r = session().reassembly;
        // Every scalar field and every buffer byte must be zero, so no payload bytes are left
        // behind after the message is handed out or rejected.
        if (r.length || r.msg || r.total || r.received || r.status) return false;
        for (uint8_t b : r.buffer)
            if (b) return false;
        return true;
    }
};

TEST_F(ProtocolReadTest, ReassemblesUpToExactlyTheMaximum) {
    // With 1013-byte full chunks (see the overflow test), 1014 needs two fragments, 5000 needs
    // several, and 32768 is exactly the reassembly maximum.
    for (size_t size : {1014u, 5000u, 32768u}) {
        SCOPED_TRACE(size);
        activate();
        const auto payload = pattern(size);
        const auto packets = mcu_.answer(0x04, payload, 9);
        queue(packets);
        std::vector<uint8_t> buf(32768);
        uint16_t n = 0;
        ASSERT_EQ(read(buf.data(), 32768, &n), STATUS_SUCCESS) << all_lines();
        EXPECT_EQ(n, size);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
        // Each fragment advances the receive sequence by one, so after a fresh activate the
        // sequence equals the fragment count.
        EXPECT_EQ(session().rx_seq, packets.size()) << "rx SeqNum follows the last fragment";
        EXPECT_TRUE(reassembly_clear());
    }
}

TEST_F(ProtocolReadTest, OneByteOverTheMaximumOverflowsWithoutAnomaly) {
    // 33 fragments: 32 full chunks and one of 353 bytes = 32769.
    std::vector<std::vector<uint8_t>> packets;
    for (uint8_t i = 0; i < 33; ++i)
        packets.push_back(mcu_.seal(i + 1u, i < 32, 3, i, 33, 0x04, std::vector<uint8_t>(i < 32 ? 1013 : 353, i)));
    queue(packets);
    std::vector<uint8_t> buf(32768);
    uint16_t n = 0;
    // Going over the size limit is reported as a buffer overflow rather than a protocol error. The
    // anomaly bucket stays at 0 and the partial message is still wiped.
    EXPECT_EQ(read(buf.data(), 32768, &n), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(count_lines("reassembly: exceeded max (32416 + 353 > 32768)."), 1u) << all_lines();
    EXPECT_EQ(session().anomaly_bucket, 0u);
    EXPECT_TRUE(reassembly_clear());
}

TEST_F(ProtocolReadTest, ReassemblyMismatchesAreAnomalies) {
    struct mismatch_case {
        const char* name;
        std::vector<uint8_t> first, second;  // FragHdr+ST of each: more msg idx total st
        const char* line;
    };
    // The first fragment of each case opens a message. The second must repeat its msg, total and
    // status and carry the next idx. The last case fails on the first fragment alone, because its
    // idx is not 0.
    const mismatch_case cases[] = {
        {"status differs",
         {1, 4, 0, 2, 0x04},
         {0, 4, 1, 2, 0x05},
         "FragHdr/status mismatch (got msg=4 idx=1 total=2 st=5"},
        {"msg differs", {1, 4, 0, 2, 0x04}, {0, 5, 1, 2, 0x04}, "FragHdr/status mismatch (got msg=5"},
        {"total differs", {1, 4, 0, 3, 0x04}, {0, 4, 1, 2, 0x04}, "FragHdr/status mismatch"},
        {"idx skipped", {1, 4, 0, 3, 0x04}, {0, 4, 2, 3, 0x04}, "FragHdr/status mismatch (got msg=4 idx=2"},
        {"first idx not 0", {1, 4, 1, 3, 0x04}, {}, "first fragment has non-zero idx (msg=4 idx=1 total=3)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        activate();
        clear_lines();
        // One payload byte (0x11) is appended after the fragment header and status given in the
        // case.
        reader_.queue_in(mcu_.seal_plain(1, [&] {
            auto p = c.first;
            p.push_back(0x11);
            return p;
        }()));
        if (!c.second.empty()) reader_.queue_in(mcu_.seal_plain(2, c.second));
        uint8_t buf[64] = {};
        // n and buf[0] are preset so the test can show that neither the out length nor the
        // caller's buffer is written on a protocol error.
        uint16_t n = 0x5555;
        EXPECT_EQ(read(buf, sizeof buf, &n), STATUS_DEVICE_PROTOCOL_ERROR);
        EXPECT_EQ(count_lines(c.line), 1u) << all_lines();
        EXPECT_EQ(session().anomaly_bucket, 1u);
        EXPECT_EQ(n, 0x5555);
        EXPECT_EQ(buf[0], 0);
        EXPECT_TRUE(reassembly_clear());
        env_.clock().advance_ms(1000);
    }
}

TEST_F(ProtocolReadTest, SmallBufferCopiesWhatFitsButTransactionsReportTheFullLength) {
    struct copy_case {
        size_t size;
        bool transaction;
        uint16_t reported;
    };
    // The caller's capacity is always 40. A plain read reports the 40 bytes it copied, while a
    // transaction read reports the full message length, so the caller can see the answer was cut
    // short.
    const copy_case cases[] = {{100, false, 40}, {100, true, 100}, {3000, false, 40}, {3000, true, 3000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << (c.transaction ? " transaction" : ""));
        activate();
        const auto payload = pattern(c.size);
        queue(mcu_.answer(0x04, payload));
        uint8_t buf[41];
        // The sentinel one byte past the capacity proves the copy stops at 40.
        buf[40] = 0xEE;
        uint16_t n = 0;
        ASSERT_EQ(read(buf, 40, &n, c.transaction), STATUS_SUCCESS) << all_lines();
        EXPECT_EQ(n, c.reported);
        EXPECT_TRUE(std::equal(buf, buf + 40, payload.begin()));
        EXPECT_EQ(buf[40], 0xEE);
    }
}

TEST_F(ProtocolReadTest, ErrorStatusKeepsSessionAndLogsDetail) {
    struct status_case {
        const char* name;
        uint8_t st;
        bool inline_active;
        std::vector<uint8_t> payload;
        std::vector<const char*> lines;
        size_t error_lines;
    };
    // 0x0A and 0x51 are read as expected outcomes and produce no "E error at" line. The detail
    // trailer is parsed only when inline detail is active for the session's generation; otherwise
    // rec.detail.present stays 0 even when the payload carries a trailer.
    const status_case cases[] = {
        {"plain error", 0x05, false, {}, {}, 1},
        {"expected outcome 0x0A", 0x0A, false, {}, {}, 0},
        {"expected outcome 0x51", 0x51, false, {}, {}, 0},
        {"detail ignored when inline is off", 0x05, false, trailer(0x01, 0x05), {}, 1},
        {"known detail",
         0x05,
         true,
         trailer(0x01, 0x05),
         {"CMD_ERROR_DETAIL cmd=0x41 stage=0x02 status=0x05 reason=0x1234 flags=0x80 legacy_len=0"},
         1},
        {"detail status mismatch",
         0x05,
         true,
         trailer(0x01, 0x07),
         {"CMD_ERROR_DETAIL cmd=0x41", "CMD_ERROR_DETAIL_STATUS_MISMATCH envelope=0x05 detail=0x07"},
         1},
        {"unknown version", 0x0A, true, trailer(0x02, 0x0A), {"CMD_ERROR_DETAIL_UNSUPPORTED version=0x02 length=9"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        activate();
        clear_lines();
        // Preset to 0x04 so the check below shows the envelope status overwrites the last command
        // status.
        zv_SetLastCommandStatus(0x04);
        // Inline detail is on only when m_InlineActiveGen equals the current session generation;
        // ZV_GENERATION_NONE turns it off.
        ctx_.m_InlineActiveGen = c.inline_active ? session().generation : ZV_GENERATION_NONE;
        queue(mcu_.answer(c.st, c.payload));
        uint8_t buf[32] = {};
        uint16_t n = 0;
        zv_cmd_result_t rec{};
        EXPECT_EQ(read(buf, sizeof buf, &n, false, &rec), STATUS_INTERNAL_ERROR);
        EXPECT_EQ(zv_GetLastCommandStatus(), c.st);
        EXPECT_EQ(session().state, ZV_SESSION_ACTIVE);
        // The error answer still uses up receive sequence number 1, and the session stays ACTIVE.
        EXPECT_EQ(session().rx_seq, 1u);
        EXPECT_EQ(rec.envelope_status, c.st);
        EXPECT_EQ(rec.payload_length, c.payload.size());
        EXPECT_EQ(rec.detail.present, c.inline_active ? 1 : 0);
        for (const char* l : c.lines) EXPECT_EQ(count_lines(l, 4), 1u) << l << "\n" << all_lines();
        EXPECT_EQ(count_lines("E error at", 5), c.error_lines) << all_lines();
        if (c.error_lines) {
            // Only the cases with status 0x05 produce an error line, so the status shows in it as
            // 0x5.
            EXPECT_EQ(count_lines("(0x5)'."), 1u) << all_lines();
        }
        EXPECT_EQ(buf[0], 0) << "nothing copied on an error status";
    }
}

TEST_F(ProtocolReadTest, DetailFlagParsesTrailerOfASuccessfulAnswer) {
    queue(mcu_.answer(0x04, trailer(0x01, 0x04)));
    uint8_t buf[9];
    uint16_t n = 0;
    zv_cmd_result_t rec{};
    // The last argument asks for the detail trailer of a successful answer to be parsed, even
    // though inline detail is not configured.
    ASSERT_EQ(read(buf, sizeof buf, &n, false, &rec, true), STATUS_SUCCESS);
    EXPECT_EQ(rec.detail.present, 1);
    EXPECT_EQ(rec.detail.known, 1);
    EXPECT_EQ(rec.detail.reason, 0x1234);
    EXPECT_EQ(rec.detail.legacy_length, 0u);
}

TEST_F(ProtocolReadTest, ClosedGateRefusesEveryReadAndRequestsRecovery) {
    // The gate is closed before anything is queued. Both read flavours must then refuse, each
    // logging its own operation name, and must leave the queued packet unread.
    zv_MarkTransportTransactionUncertain(&ctx_, ZV_XACT_REASON_READ_FAILURE, false);
    queue(mcu_.answer(0x04, {1}));
    uint16_t n = 0;
    EXPECT_EQ(read(nullptr, 0, &n), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(read(nullptr, 0, &n, true), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(count_lines("XACT_REJECTED operation=ProtocolReadData reason=READ_FAILURE phase=IDLE epoch=1"), 1u)
        << all_lines();
    EXPECT_EQ(count_lines("XACT_REJECTED operation=ProtocolTransactRead reason=READ_FAILURE"), 1u);
    EXPECT_EQ(reader_.pending_in(), 1u) << "nothing was read";
    EXPECT_EQ(recovery().kex_retry, 2u);
    EXPECT_EQ(ctx_.m_RecoveryRequested.load(), 1u);
}

// Each refusal depends on the state: TEARDOWN gives DEVICE_NOT_READY, KC_PENDING gives
// INVALID_DEVICE_STATE, and a transaction read in IDLE gives DEVICE_NOT_READY with the state
// logged as 0.
TEST_F(ProtocolReadTest, StateRefusals) {
    uint16_t n = 0;
    session().state = ZV_SESSION_TEARDOWN;
    EXPECT_EQ(read(nullptr, 0, &n), STATUS_DEVICE_NOT_READY);
    session().state = ZV_SESSION_KC_PENDING;
    EXPECT_EQ(read(nullptr, 0, &n), STATUS_INVALID_DEVICE_STATE);
    session().state = ZV_SESSION_IDLE;
    EXPECT_EQ(read(nullptr, 0, &n, true), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(count_lines("transaction read rejected outside ACTIVE state=0."), 1u);
}

}  // namespace
