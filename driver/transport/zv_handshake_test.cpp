// The handshake against the virtual reader's own secure side: key exchange,
// key confirmation, inline error negotiation, rekey, their failures and the
// one-shot resume time-out.
#include <algorithm>

#include "zv_handshake_test_fixture.h"
#include "zv_session_ops.h"

namespace {

class ZvHandshake : public ZvSecureFixture {
protected:
    // Counts the 0x43 records seen by the reader's secure side, which are the inline error enable
    // requests.
    size_t inline_requests() {
        const auto cmds = reader_.secure_commands();
        return std::count_if(cmds.begin(), cmds.end(), [](const vr_secure_command& c) { return c.cmd == 0x43; });
    }
};

// A full handshake: KEX leaves KC_PENDING on both sides and moves the generation by one; KC
// reaches ACTIVE without moving it.
TEST_F(ZvHandshake, KexThenKcReachesActiveAndMovesTheGenerationByExactlyOne) {
    const uint32_t gen0 = generation();
    NTSTATUS write_status = 0;
    // Preset to a nonzero value, so the check below proves the function wrote 0.
    uint32_t desync = 7;
    ASSERT_EQ(zv_TransportKeyExchange(&ctx_, &write_status, &desync), STATUS_SUCCESS) << all_lines();
    EXPECT_EQ(write_status, STATUS_SUCCESS);
    EXPECT_EQ(desync, 0u);
    EXPECT_EQ(state(), ZV_SESSION_KC_PENDING);
    EXPECT_EQ(generation(), gen0 + 1);
    EXPECT_EQ(reader_.secure_state(), vr_secure_state::kc_pending);
    EXPECT_EQ(count_lines("I Transport KEX: 6-key handshake derived, state=KC_PENDING.", 2), 1u);
    for (const char* phase : {"WRITE_BEGIN", "WRITE_END", "READ_BEGIN", "READ_END"})
        EXPECT_EQ(count_lines(std::string("I KEX_TIMING phase=") + phase + " elapsed_ms="), 1u) << phase;
    // The reader answers without waiting, so the virtual clock logs zero elapsed and zero
    // duration. A fresh context has epoch, d0 and round all zero.
    EXPECT_EQ(count_lines("READ_END elapsed_ms=0 duration_ms=0 status=0x00000000 epoch=0 d0=0 round=0"), 1u)
        << all_lines();

    ASSERT_EQ(zv_TransportKeyConfirm(&ctx_), STATUS_SUCCESS) << all_lines();
    EXPECT_EQ(state(), ZV_SESSION_ACTIVE);
    // Key confirmation does not move the generation.
    EXPECT_EQ(generation(), gen0 + 1);
    EXPECT_EQ(reader_.secure_state(), vr_secure_state::active);
    EXPECT_EQ(reader_.secure_sessions(), 1u);
    EXPECT_EQ(count_lines("I Transport KC: key confirmation verified, state=ACTIVE."), 1u);
    // The reader accepted the confirmation, so both sides derived the same keys.
    EXPECT_TRUE(reader_.secure_rejects().empty());
    // KC packet 1 went out with SeqNum 0, the inline request with 1.
    {
        std::lock_guard<zv_session_lock_t> g(ctx_.m_SessionLock);
        EXPECT_EQ(ctx_.m_Session.tx_seq, 2u);
        EXPECT_EQ(ctx_.m_Session.rx_seq, 1u);
    }
    const auto out = out_transfers();
    ASSERT_EQ(out.size(), 3u);  // 0xB0 frame, KC packet, 0x43 record
    // 70 bytes: the 65-byte key plus framing. Byte 3 holds the command.
    EXPECT_EQ(out[0].bytes.size(), 70u);
    EXPECT_EQ(out[0].bytes[3], 0xB0);
    ASSERT_EQ(out[1].bytes.size(), 41u);
    // The Len field 0x0026 is 38, and 3 header bytes plus 38 give the 41-byte packet. The four
    // zero bytes after it are SeqNum 0.
    EXPECT_EQ(std::vector<uint8_t>(out[1].bytes.begin(), out[1].bytes.begin() + 7),
              (std::vector<uint8_t>{0x03, 0x00, 0x26, 0, 0, 0, 0}));
    // The command mutex has no owner once the calls return.
    EXPECT_EQ(zv_CommandMutex().owner_for_testing(), 0u);
    EXPECT_EQ(ctx_.m_FramingDesync.load(), 0u);
}

TEST_F(ZvHandshake, InlineNegotiationOutcomesAndWhatTheNextGenerationDoes) {
    struct inline_case {
        vr_inline_mode mode;
        uint32_t mode_after;
        bool active_gen_set;
        const char* line;
        size_t requests_after_second_handshake;
    };
    // The last column tells the cases apart. Unsupported stays at one request because the
    // firmware's answer holds across generations. Rejected asks again in the next generation,
    // giving two.
    const inline_case cases[] = {
        {vr_inline_mode::supported, ZV_INLINE_ENABLED, true, "detail_version=0x01 known=1.", 2},
        {vr_inline_mode::unknown_version, ZV_INLINE_ENABLED, true,
         "W Inline error enable returned an unrecognized detail gen=1 payload_len=9; future error responses will use "
         "raw status fallback.",
         2},
        {vr_inline_mode::unsupported, ZV_INLINE_UNSUPPORTED, false,
         "I Inline error unsupported by firmware; using legacy status-only responses.", 1},
        {vr_inline_mode::rejected, ZV_INLINE_NOT_NEGOTIATED, false,
         "W Inline error enable rejected gen=1 command_status=0x05; using legacy responses for this generation.", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        // A fresh device context's inline values.
        ctx_.m_InlineErrorMode = ZV_INLINE_NOT_NEGOTIATED;
        ctx_.m_InlineNegotiatedGen = ZV_GENERATION_NONE;
        ctx_.m_InlineActiveGen = ZV_GENERATION_NONE;
        ctx_.m_Session.generation = 0;
        reader_.config().inline_mode = c.mode;
        reader_.clear_transfers();
        clear_lines();
        ASSERT_EQ(handshake(), STATUS_SUCCESS) << all_lines();
        EXPECT_EQ(state(), ZV_SESSION_ACTIVE);
        EXPECT_EQ(ctx_.m_InlineErrorMode.load(), c.mode_after);
        EXPECT_EQ(ctx_.m_InlineNegotiatedGen.load(), 1u);
        EXPECT_EQ(ctx_.m_InlineActiveGen.load(), c.active_gen_set ? 1u : ZV_GENERATION_NONE);
        EXPECT_EQ(count_lines(c.line), 1u) << all_lines();
        // The last command status is 0x04, the same ST value that key confirmation treats as good.
        EXPECT_EQ(zv_GetLastCommandStatus(), 0x04);
        // A second negotiation in the same generation sends nothing.
        EXPECT_EQ(zv_EnableInlineErrorForActiveGeneration(&ctx_), STATUS_SUCCESS);
        EXPECT_EQ(inline_requests(), 1u);
        // The next generation asks again, unless the firmware said it cannot.
        ASSERT_EQ(handshake(), STATUS_SUCCESS) << all_lines();
        EXPECT_EQ(inline_requests(), c.requests_after_second_handshake);
    }
}

// The list skips 3, the value ACTIVE has here, so each call is made outside ACTIVE and must leave
// the negotiated generation unset.
TEST_F(ZvHandshake, NegotiationOutsideActiveChangesNothing) {
    for (uint32_t s : {0u, 1u, 2u, 4u}) {
        ctx_.m_Session.state = s;
        EXPECT_EQ(zv_EnableInlineErrorForActiveGeneration(&ctx_), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(ctx_.m_InlineNegotiatedGen.load(), ZV_GENERATION_NONE);
    }
    EXPECT_TRUE(out_transfers().empty());
}

TEST_F(ZvHandshake, KcFailuresTearDownWithTheirStatus) {
    struct kc_case {
        const char* name;
        void (*arm)(vr_faults&);
        NTSTATUS status;
        const char* line;
    };
    // corrupt_byte picks the answer byte to damage. Offset 0 is Head, 2 falls in Len and 6 in
    // SeqNum, matching the header layout of the KC packet above.
    const kc_case cases[] = {
        {"wrong tag", [](vr_faults& f) { f.kc_wrong_tag = 1; }, STATUS_INVALID_SIGNATURE,
         "Transport KC: rx MAC verification failed."},
        {"ST 0x05", [](vr_faults& f) { f.kc_bad_st = 0x05; }, STATUS_DEVICE_PROTOCOL_ERROR,
         "Transport KC: unexpected response ST 0x05 (expected 0x04)."},
        {"head", [](vr_faults& f) { f.corrupt_byte = 0; }, STATUS_DEVICE_PROTOCOL_ERROR,
         "Transport KC: unexpected Head 0xFC."},
        {"len", [](vr_faults& f) { f.corrupt_byte = 2; }, STATUS_DEVICE_PROTOCOL_ERROR,
         "Transport KC: unexpected Len 0x00D9."},
        {"seq", [](vr_faults& f) { f.corrupt_byte = 6; }, STATUS_DEVICE_PROTOCOL_ERROR,
         "Transport KC: SeqNum != 0 (got 0x000000FF)."},
        {"silent", [](vr_faults& f) { f.drop_answer = 1; }, STATUS_IO_TIMEOUT,
         "Transport KC: BulkRead failed (0xC00000B5)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from clean faults and a fresh KEX, so KC always runs from KC_PENDING.
        reader_.faults() = {};
        ASSERT_EQ(zv_TransportKeyExchange(&ctx_, nullptr, nullptr), STATUS_SUCCESS);
        const uint32_t gen = generation();
        clear_lines();
        // Cleared so the check below reflects only this key confirmation.
        ctx_.m_FramingDesync.store(0);
        ASSERT_FALSE(usb_->StaleInPossible());
        c.arm(reader_.faults());
        EXPECT_EQ(zv_TransportKeyConfirm(&ctx_), c.status);
        // The answer was lost or bad: what the pipe holds is not trusted.
        EXPECT_EQ(ctx_.m_FramingDesync.load(), 1u);
        EXPECT_TRUE(usb_->StaleInPossible());
        EXPECT_EQ(count_lines(std::string("E error at zv_TransportKeyConfirm["), 5), 1u) << all_lines();
        EXPECT_EQ(count_lines(c.line, 5), 1u) << all_lines();
        EXPECT_EQ(state(), ZV_SESSION_TEARDOWN);
        // A failed key confirmation moves the generation by one, through its teardown.
        EXPECT_EQ(generation(), gen + 1);
        EXPECT_TRUE(keys_wiped());
        EXPECT_EQ(zv_CommandMutex().owner_for_testing(), 0u);
    }
}

TEST_F(ZvHandshake, KcOutsideKcPendingChangesNothingAndSendsNothing) {
    // The list skips 2, KC_PENDING, the only state in which key confirmation proceeds.
    for (uint32_t s : {0u, 1u, 3u, 4u}) {
        SCOPED_TRACE(s);
        ctx_.m_Session.state = s;
        // Sentinel values that show the refused call touched neither the generation nor the
        // sequence counter.
        ctx_.m_Session.generation = 5;
        ctx_.m_Session.tx_seq = 9;
        clear_lines();
        EXPECT_EQ(zv_TransportKeyConfirm(&ctx_), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(state(), s);
        EXPECT_EQ(generation(), 5u);
        EXPECT_EQ(ctx_.m_Session.tx_seq, 9u);
        EXPECT_EQ(count_lines("Transport KC: invalid state " + std::to_string(s) + " (expected KC_PENDING).", 5), 1u);
    }
    // A refused key confirmation produces no transfer in either direction.
    EXPECT_TRUE(reader_.transfers().empty());
}

TEST_F(ZvHandshake, KexReadFailuresSetFramingDesyncOnlyForFramingFaults) {
    struct kex_case {
        const char* name;
        void (*arm)(vr_faults&);
        NTSTATUS status;
        bool desync;
        const char* line;
    };
    // Offset 69 is the last byte of the 70-byte KEX frame, where the case name places the BCC.
    // Timeouts and MCU error statuses are the cases that leave desync at 0.
    const kex_case cases[] = {
        {"64-byte key", [](vr_faults& f) { f.kex_short_key = 1; }, STATUS_DEVICE_PROTOCOL_ERROR, true,
         "Transport KEX: unexpected pk_f_t length 64 (expected 65)."},
        {"oversized", [](vr_faults& f) { f.oversize = 1; }, STATUS_BUFFER_OVERFLOW, true,
         "Transport KEX: ProtocolReadData failed (0x80000005)."},
        {"bad BCC", [](vr_faults& f) { f.corrupt_byte = 69; }, STATUS_FAIL_CHECK, true,
         "Transport KEX: ProtocolReadData failed (0xC0000229)."},
        {"silent", [](vr_faults& f) { f.stop_answering = true; }, STATUS_IO_TIMEOUT, false,
         "Transport KEX: ProtocolReadData failed (0xC00000B5)."},
        {"MCU error", [](vr_faults& f) { f.answer_status = 0x05; }, STATUS_INTERNAL_ERROR, false,
         "Transport KEX: ProtocolReadData failed (0xC00000E5)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reader_.faults() = {};
        c.arm(reader_.faults());
        ctx_.m_FramingDesync = 0;
        const uint32_t gen = generation();
        clear_lines();
        NTSTATUS write_status = 0;
        uint32_t desync = 9;
        EXPECT_EQ(zv_TransportKeyExchange(&ctx_, &write_status, &desync), c.status);
        // The write succeeded in every case, so the out status reports success even though the
        // exchange failed.
        EXPECT_EQ(write_status, STATUS_SUCCESS);
        EXPECT_EQ(desync, c.desync ? 1u : 0u);
        EXPECT_EQ(ctx_.m_FramingDesync.load(), c.desync ? 1u : 0u);
        EXPECT_EQ(count_lines(c.line, 5), 1u) << all_lines();
        EXPECT_EQ(state(), ZV_SESSION_TEARDOWN);
        EXPECT_EQ(generation(), gen + 2);  // the teardown at the start and the one after the failure
        EXPECT_TRUE(keys_wiped());
    }
}

TEST_F(ZvHandshake, KexRefusesAnMcuKeyOffTheCurve) {
    // A well-framed 65-byte answer that is not a P-256 point.
    std::vector<uint8_t> bogus(65, 0x11);
    bogus[0] = 0x04;
    // stop_answering silences the reader's own answer, so only the queued frame arrives.
    reader_.faults().stop_answering = true;
    reader_.queue_in(vr_build_response(0x04, bogus));
    EXPECT_EQ(zv_TransportKeyExchange(&ctx_, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(count_lines("Transport KEX: pk_f_t failed curve validation (0xC000000D).", 5), 1u) << all_lines();
    EXPECT_EQ(state(), ZV_SESSION_TEARDOWN);
    // A key that fails curve validation is well framed, so it does not raise desync.
    EXPECT_EQ(ctx_.m_FramingDesync.load(), 0u);
}

TEST_F(ZvHandshake, KexWriteFailureIsReportedThroughTheOutStatus) {
    // Every write attempt fails, so the exchange never reaches the read phase.
    reader_.faults().fail_out = 3;
    NTSTATUS write_status = 0;
    EXPECT_EQ(zv_TransportKeyExchange(&ctx_, &write_status, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(write_status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count_lines("Transport KEX: ProtocolWriteData failed (0xC0000001).", 5), 1u);
    EXPECT_EQ(count_lines("KEX_TIMING phase=READ_BEGIN"), 0u);
    EXPECT_EQ(state(), ZV_SESSION_TEARDOWN);

    // With a null context, both out values must be the presets.
    NTSTATUS never = 0;
    uint32_t flag = 5;
    EXPECT_EQ(zv_TransportKeyExchange(nullptr, &never, &flag), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(never, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(zv_TransportKeyConfirm(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(zv_TransportRekeyRequest(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(zv_EnableInlineErrorForActiveGeneration(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(ZvHandshake, ResumeOverrideIsOneShotAndRoundsUpToSeconds) {
    struct timeout_case {
        uint32_t override_ms;
        uint64_t wait_ms;
        const char* line;
    };
    // Worked values: 0 keeps the default 2 s, or 2000 ms of waiting. 1 ms rounds up to 1 s, 4000
    // ms is exactly 4 s, and 4001 ms rounds up to 5 s.
    const timeout_case cases[] = {
        {0, 2000, nullptr},
        {1, 1000, "I Transport KEX: resume timeout override active (1 ms -> 1 s)."},
        {4000, 4000, "I Transport KEX: resume timeout override active (4000 ms -> 4 s)."},
        {4001, 5000, "I Transport KEX: resume timeout override active (4001 ms -> 5 s)."},
    };
    // The reader never answers, so each read waits out its full timeout and the clock difference
    // equals that timeout.
    reader_.faults().stop_answering = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.override_ms);
        ctx_.m_ResumeTimeoutOverrideMs = c.override_ms;
        // The last case's time-out left its mark: the next key exchange
        // would drain first. The pipe is quiet; drain it here, off the clock.
        ASSERT_EQ(usb_->DrainBulkInResidual(), STATUS_SUCCESS);
        clear_lines();
        const uint64_t t0 = zvp_tick_ms();
        EXPECT_EQ(zv_TransportKeyExchange(&ctx_, nullptr, nullptr), STATUS_IO_TIMEOUT);
        // The virtual clock makes the wait exact.
        EXPECT_EQ(zvp_tick_ms() - t0, c.wait_ms);
        // The override is consumed by the read that used it.
        EXPECT_EQ(ctx_.m_ResumeTimeoutOverrideMs.load(), 0u);
        EXPECT_EQ(count_lines("resume timeout override active"), c.line ? 1u : 0u);
        if (c.line) {
            EXPECT_EQ(count_lines(c.line, 2), 1u) << all_lines();
        }
        EXPECT_EQ(count_lines("READ_END elapsed_ms=" + std::to_string(c.wait_ms) +
                              " duration_ms=" + std::to_string(c.wait_ms) + " status=0xC00000B5"),
                  1u)
            << all_lines();
    }
}

TEST_F(ZvHandshake, ResumeOverrideGoesToTheKexReadAndTheKcReadWaitsTwoSeconds) {
    ctx_.m_ResumeTimeoutOverrideMs = 4000;
    ASSERT_EQ(zv_TransportKeyExchange(&ctx_, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(count_lines("Transport KEX: resume timeout override active (4000 ms -> 4 s)."), 1u);
    reader_.faults().drop_answer = 1;  // the confirmation answer is lost
    const uint64_t t0 = zvp_tick_ms();
    EXPECT_EQ(zv_TransportKeyConfirm(&ctx_), STATUS_IO_TIMEOUT);
    // The KEX read took the override, so the KC read falls back to the default 2 s.
    EXPECT_EQ(zvp_tick_ms() - t0, 2000u);
    EXPECT_EQ(count_lines("Transport KC: resume timeout override"), 0u);

    // An override left for the KC read is taken there, with its own line.
    ASSERT_EQ(zv_TransportKeyExchange(&ctx_, nullptr, nullptr), STATUS_SUCCESS);
    // Set after the KEX, so the KC read takes it. 3500 ms rounds up to 4 s, or 4000 ms of waiting.
    ctx_.m_ResumeTimeoutOverrideMs = 3500;
    reader_.faults().drop_answer = 1;
    const uint64_t t1 = zvp_tick_ms();
    EXPECT_EQ(zv_TransportKeyConfirm(&ctx_), STATUS_IO_TIMEOUT);
    EXPECT_EQ(zvp_tick_ms() - t1, 4000u);
    EXPECT_EQ(count_lines("I Transport KC: resume timeout override active (3500 ms -> 4 s).", 2), 1u);
}

TEST_F(ZvHandshake, KcClearsThePendingGateMarkWithItsSnapshot) {
    ASSERT_EQ(zv_TransportKeyExchange(&ctx_, nullptr, nullptr), STATUS_SUCCESS);
    // The prior reason appears in the cleared line as WRITE_FAILURE_AFTER_SUBMIT, with the session
    // generation 1.
    ctx_.m_XactUncertainReason = 1;
    ctx_.m_XactUncertainMarks = 3;
    ASSERT_EQ(zv_TransportKeyConfirm(&ctx_), STATUS_SUCCESS) << all_lines();
    EXPECT_EQ(ctx_.m_XactUncertainReason.load(), 0u);
    EXPECT_EQ(count_lines("XACT_CLEARED prev=WRITE_FAILURE_AFTER_SUBMIT gen=1"), 1u) << all_lines();
}

TEST_F(ZvHandshake, RekeyRenewsTheSessionAndRefusesOutsideActive) {
    ASSERT_EQ(handshake(), STATUS_SUCCESS);
    const uint32_t gen = generation();
    clear_lines();
    EXPECT_EQ(zv_TransportRekeyRequest(&ctx_), STATUS_SUCCESS) << all_lines();
    EXPECT_EQ(state(), ZV_SESSION_ACTIVE);
    EXPECT_EQ(generation(), gen + 2);  // the rekey's teardown and the key exchange's
    EXPECT_EQ(reader_.secure_sessions(), 2u);
    EXPECT_EQ(count_lines("I Transport REKEY: session re-established."), 1u);
    const auto cmds = reader_.secure_commands();
    EXPECT_TRUE(std::any_of(cmds.begin(), cmds.end(), [](const vr_secure_command& c) { return c.cmd == 0xB2; }));
    EXPECT_EQ(zv_CommandMutex().owner_for_testing(), 0u);

    // Forces KC_PENDING, which the log shows as state 2, to check that rekey refuses before
    // sending anything.
    ctx_.m_Session.state = ZV_SESSION_KC_PENDING;
    reader_.clear_transfers();
    EXPECT_EQ(zv_TransportRekeyRequest(&ctx_), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(count_lines("Transport REKEY: invalid state 2 (expected ACTIVE).", 5), 1u);
    EXPECT_EQ(state(), ZV_SESSION_KC_PENDING);
    EXPECT_TRUE(reader_.transfers().empty());
}

TEST_F(ZvHandshake, RekeyTearsDownEvenWhenTheAckIsLostAndReportsAFailedKeyExchange) {
    ASSERT_EQ(handshake(), STATUS_SUCCESS);
    const uint32_t gen = generation();
    // The reader stops answering, so the acknowledgement read times out first and then the KEX
    // read does.
    reader_.faults().stop_answering = true;
    EXPECT_EQ(zv_TransportRekeyRequest(&ctx_), STATUS_IO_TIMEOUT);
    EXPECT_EQ(count_lines("W Transport REKEY: ACK read failed (0xC00000B5); forcing teardown anyway."), 1u)
        << all_lines();
    EXPECT_EQ(count_lines("Transport REKEY: post-teardown KEY_EXCHANGE failed (0xC00000B5).", 5), 1u);
    EXPECT_EQ(state(), ZV_SESSION_TEARDOWN);
    // Three teardowns: the rekey's own, the one at the start of the key exchange and the one after
    // its failed read.
    EXPECT_EQ(generation(), gen + 3);
    EXPECT_TRUE(keys_wiped());
}

TEST_F(ZvHandshake, RekeySendFailureTearsDownAndSkipsTheKeyExchange) {
    ASSERT_EQ(handshake(), STATUS_SUCCESS);
    reader_.clear_transfers();
    clear_lines();
    // Every write attempt of the rekey request fails, so no key exchange follows.
    reader_.faults().fail_out = 3;
    EXPECT_EQ(zv_TransportRekeyRequest(&ctx_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count_lines("Transport REKEY: request send failed (0xC0000001).", 5), 1u) << all_lines();
    EXPECT_EQ(state(), ZV_SESSION_TEARDOWN);
    EXPECT_EQ(out_transfers().size(), 3u);  // three attempts of the 0xB2 record, no key exchange
    EXPECT_EQ(count_lines("KEX_TIMING"), 0u);
}

}  // namespace
