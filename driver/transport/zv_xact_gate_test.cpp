// The transaction gate: the outcome rule and response validation as tables,
// marks, the gate check, the clear and the D0 transitions.
#include <chrono>
#include <future>
#include <thread>

#include "zv_rx_test_fixture.h"

namespace {

// Short names for the five transaction phases. The name test below shows the phase numbers run
// from 0 to 4, so the table row with phase 5 is out of range.
constexpr uint32_t IDLE = ZV_XACT_PHASE_IDLE, HELD = ZV_XACT_PHASE_POWER_HELD, SUB = ZV_XACT_PHASE_OUT_SUBMITTED,
                   DONE = ZV_XACT_PHASE_OUT_COMPLETED, ACC = ZV_XACT_PHASE_RESPONSE_ACCEPTED;
// Short names for the four verdicts. Only MARK rows have their reason compared, so the reason
// column of every other row is zero and unchecked.
constexpr auto COMMIT = zv_xact_verdict::commit, CMDERR = zv_xact_verdict::command_error,
               PLAIN = zv_xact_verdict::plain_failure, MARK = zv_xact_verdict::mark;

// Each row feeds zv_XactOutcome a phase, a failure kind, whether the power epoch changed and any
// pending reason, then states the verdict. The rows give the precedence in this order: a pending
// reason, then a phase out of range, then an epoch change once submitted, then the kind against
// the phase. Kind 4 shows the split: at HELD it is a plain failure, and at SUB it is marked as a
// write failure after submit.
TEST(XactOutcomeTest, Table) {
    struct row {
        uint32_t phase, kind;
        bool epoch_changed;
        uint32_t pending;
        zv_xact_verdict verdict;
        uint32_t reason;
    };
    const row rows[] = {
        // A pending reason wins over everything, and is what gets marked.
        {ACC, 0, false, ZV_XACT_REASON_READ_FAILURE, MARK, ZV_XACT_REASON_READ_FAILURE},
        {IDLE, 4, false, ZV_XACT_REASON_POWER_EPOCH_CHANGED, MARK, ZV_XACT_REASON_POWER_EPOCH_CHANGED},
        // Phase out of range, then epoch change after submission.
        {5, 0, false, 0, MARK, ZV_XACT_REASON_INVALID_PHASE},
        {SUB, 4, true, 0, MARK, ZV_XACT_REASON_POWER_EPOCH_CHANGED},
        {ACC, 0, true, 0, MARK, ZV_XACT_REASON_POWER_EPOCH_CHANGED},
        {HELD, 4, true, 0, PLAIN, 0},  // not submitted: the epoch does not matter
        // By kind.
        {ACC, 0, false, 0, COMMIT, 0},
        {DONE, 0, false, 0, MARK, ZV_XACT_REASON_INVALID_PHASE},
        {HELD, 0, false, 0, MARK, ZV_XACT_REASON_INVALID_PHASE},
        {ACC, 1, false, 0, CMDERR, 0},
        {SUB, 1, false, 0, MARK, ZV_XACT_REASON_INVALID_PHASE},
        {IDLE, 1, false, 0, MARK, ZV_XACT_REASON_INVALID_PHASE},
        {SUB, 2, false, 0, MARK, ZV_XACT_REASON_INVALID_PHASE},
        {HELD, 2, false, 0, PLAIN, 0},
        {DONE, 3, false, 0, MARK, ZV_XACT_REASON_INVALID_PHASE},
        {IDLE, 3, false, 0, PLAIN, 0},
        {SUB, 4, false, 0, MARK, ZV_XACT_REASON_WRITE_FAILURE_AFTER_SUBMIT},
        {HELD, 4, false, 0, PLAIN, 0},
        {DONE, 5, false, 0, MARK, ZV_XACT_REASON_READ_FAILURE},
        {HELD, 5, false, 0, MARK, ZV_XACT_REASON_INVALID_PHASE},
        {DONE, 6, false, 0, MARK, ZV_XACT_REASON_RESPONSE_LENGTH_MISMATCH},
        {IDLE, 6, false, 0, MARK, ZV_XACT_REASON_INVALID_PHASE},
        {DONE, 7, false, 0, MARK, ZV_XACT_REASON_RESPONSE_CONTENT_MISMATCH},
        {DONE, 8, false, 0, MARK, ZV_XACT_REASON_RESPONSE_BUFFER_TOO_SMALL},
        {HELD, 8, false, 0, MARK, ZV_XACT_REASON_INVALID_PHASE},
        {ACC, 9, false, 0, MARK, ZV_XACT_REASON_INVALID_PHASE},
        {IDLE, 42, false, 0, MARK, ZV_XACT_REASON_INVALID_PHASE},
    };
    // The loop compares the reason only for MARK verdicts. A commit, command error or plain
    // failure may carry any reason without failing the test.
    for (const auto& r : rows) {
        const zv_xact_outcome o = zv_XactOutcome(r.phase, r.kind, r.epoch_changed, r.pending);
        EXPECT_EQ(o.verdict, r.verdict) << "phase " << r.phase << " kind " << r.kind;
        if (r.verdict == MARK) {
            EXPECT_EQ(o.reason, r.reason) << "phase " << r.phase << " kind " << r.kind;
        }
    }
}

bool starts_with_ok(const uint8_t* r, uint32_t n, void* ctx) {
    ++*static_cast<int*>(ctx);
    return n > 0 && r[0] == 'O';
}

// Each row runs zv_XactValidateResponse on a contract, a response with its length and capacity,
// and optional expected content. The rows give the order of checks: a contract whose max is below
// its min, or expected content with no length (or a length with no content), is invalid input. A
// length outside [min, max] beats the capacity check: length 5 with capacity 2 is a length
// mismatch, not a small buffer. Content is compared last.
TEST(XactValidationTest, Table) {
    int calls = 0;
    const uint8_t ok[] = {'O', 'K'}, no[] = {'N', 'O'};
    // The first two contract fields act as the minimum and maximum length. "two" accepts only 2
    // bytes and "range" accepts 1 to 4, and neither has a validator.
    const zv_xact_contract_t two{2, 2, nullptr, nullptr}, range{1, 4, nullptr, nullptr};
    const zv_xact_contract_t checked{1, 4, starts_with_ok, &calls}, inverted{4, 1, nullptr, nullptr};
    struct row {
        const char* name;
        zv_xact_contract_t contract;
        const uint8_t* response;
        uint32_t length, capacity;
        const uint8_t* expected;
        uint32_t expected_len;
        uint32_t code;
    };
    // In "content length differs" the length 1 lies inside the range, so the unequal expected
    // length shows up as a content mismatch and not a length mismatch.
    const row rows[] = {
        {"max below min", inverted, ok, 2, 8, nullptr, 0, ZV_XACT_INVALID_INPUT},
        {"exact length", two, ok, 2, 8, nullptr, 0, ZV_XACT_VALID},
        {"one short", two, ok, 1, 8, nullptr, 0, ZV_XACT_LENGTH_MISMATCH},
        {"one long", two, ok, 3, 8, nullptr, 0, ZV_XACT_LENGTH_MISMATCH},
        {"longer than capacity", range, ok, 3, 2, nullptr, 0, ZV_XACT_BUFFER_TOO_SMALL},
        {"length first", range, ok, 5, 2, nullptr, 0, ZV_XACT_LENGTH_MISMATCH},
        {"content equal", range, ok, 2, 8, ok, 2, ZV_XACT_VALID},
        {"content differs", range, no, 2, 8, ok, 2, ZV_XACT_CONTENT_MISMATCH},
        {"content length differs", range, ok, 1, 8, ok, 2, ZV_XACT_CONTENT_MISMATCH},
        {"content without length", range, ok, 2, 8, ok, 0, ZV_XACT_INVALID_INPUT},
        {"length without content", range, ok, 2, 8, nullptr, 2, ZV_XACT_INVALID_INPUT},
        {"validator accepts", checked, ok, 2, 8, nullptr, 0, ZV_XACT_VALID},
        {"validator refuses", checked, no, 2, 8, nullptr, 0, ZV_XACT_CONTENT_MISMATCH},
        {"validator without response", checked, nullptr, 2, 8, nullptr, 0, ZV_XACT_INVALID_INPUT},
    };
    for (const auto& r : rows)
        EXPECT_EQ(zv_XactValidateResponse(r.contract, r.response, r.length, r.capacity, r.expected, r.expected_len),
                  r.code)
            << r.name;
    // Only the accept and refuse rows reach the validator. The row with a null response is
    // rejected as invalid input before the validator would be called.
    EXPECT_EQ(calls, 2);
    // Maps validation codes to outcome kinds. Code 0 gives kind 0, which the outcome table commits
    // at RESPONSE_ACCEPTED. Codes 1 and 9 share kind 2.
    const std::pair<uint32_t, uint32_t> kinds[] = {{0, 0}, {1, 2}, {2, 6}, {3, 7}, {4, 8}, {9, 2}};
    for (auto [code, kind] : kinds) EXPECT_EQ(zv_XactKindFromValidation(code), kind) << code;
}

// Out-of-range lookups fall back. Phase 5 names as INVALID, and reason 100 names as INVALID_PHASE,
// the same text as reason 7.
TEST(XactNamesTest, PhasesAndReasons) {
    EXPECT_STREQ(zv_XactPhaseName(0), "IDLE");
    EXPECT_STREQ(zv_XactPhaseName(4), "RESPONSE_ACCEPTED");
    EXPECT_STREQ(zv_XactPhaseName(5), "INVALID");
    EXPECT_STREQ(zv_XactReasonName(0), "NONE");
    EXPECT_STREQ(zv_XactReasonName(6), "POWER_EPOCH_CHANGED");
    EXPECT_STREQ(zv_XactReasonName(7), "INVALID_PHASE");
    EXPECT_STREQ(zv_XactReasonName(100), "INVALID_PHASE");
}

using XactGateTest = ZvRxFixture;

// The gate is observed through two events and the sensor status, so both events are attached and
// the status is set to READY before any mark.
TEST_F(XactGateTest, FirstMarkClosesGateKeepsItsReasonAndWakesWaiters) {
    zvp_event* capture = zvp_event_create(true, false, nullptr);
    zvp_event* atc = zvp_event_create(true, false, nullptr);
    ctx_.m_hCaptureWakeEvent = capture;
    ctx_.m_hAntiTouchEvent = atc;
    ctx_.m_SensorStatus = ZV_SENSOR_STATUS_READY;

    // A NONE reason leaves no trace: the mark count stays zero and the gate still passes.
    zv_MarkTransportTransactionUncertain(&ctx_, ZV_XACT_REASON_NONE, true);
    EXPECT_EQ(ctx_.m_XactUncertainMarks.load(), 0u) << "reason 0 is no mark";
    EXPECT_EQ(zv_CheckTransportTransactionGate(&ctx_, "ProtocolTransact"), STATUS_SUCCESS);

    // Two marks in a row: the first reason is kept, both are counted, and only one XACT_UNCERTAIN
    // line is logged.
    zv_MarkTransportTransactionUncertain(&ctx_, ZV_XACT_REASON_READ_FAILURE, true);
    zv_MarkTransportTransactionUncertain(&ctx_, ZV_XACT_REASON_RESPONSE_LENGTH_MISMATCH, true);
    EXPECT_EQ(ctx_.m_XactUncertainReason.load(), ZV_XACT_REASON_READ_FAILURE);
    EXPECT_EQ(ctx_.m_XactUncertainMarks.load(), 2u);
    EXPECT_EQ(ctx_.m_SensorStatus.load(), ZV_SENSOR_STATUS_FAILURE);
    EXPECT_EQ(count_lines("XACT_UNCERTAIN reason=READ_FAILURE phase=IDLE epoch=1", 5), 1u) << all_lines();
    EXPECT_EQ(count_lines("XACT_UNCERTAIN"), 1u);
    // A wait with zero timeout returns OBJECT_0 only if the mark has already signalled the event,
    // so these lines prove both waiters were woken.
    EXPECT_EQ(zvp_event_wait(capture, 0), ZVP_WAIT_OBJECT_0);
    EXPECT_EQ(zvp_event_wait(atc, 0), ZVP_WAIT_OBJECT_0);
    EXPECT_EQ(ctx_.m_RecoveryRequested.load(), 1u);
    EXPECT_EQ(recovery().kex_retry, 2u);
    EXPECT_EQ(ctx_.m_FramingDesync.load(), 0u);

    // Once closed, the gate refuses every operation and logs the held reason. A null operation
    // name is logged as UNKNOWN, while a null context is refused as an invalid parameter before
    // any gate check.
    EXPECT_EQ(zv_CheckTransportTransactionGate(&ctx_, nullptr), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(count_lines("XACT_REJECTED operation=UNKNOWN reason=READ_FAILURE phase=IDLE epoch=1"), 1u);
    EXPECT_EQ(zv_CheckTransportTransactionGate(nullptr, "x"), STATUS_INVALID_PARAMETER);
    // The events are detached from the context before they are closed, so the context never keeps
    // handles to closed events.
    ctx_.m_hCaptureWakeEvent = ctx_.m_hAntiTouchEvent = nullptr;
    zvp_event_close(capture);
    zvp_event_close(atc);
}

// Pass 0 sets bootloader mode and pass 1 sets surprise removal. The retry state, reason and
// recovery flag are reset each pass so that each pass starts with the gate open. In both cases the
// mark still closes the gate but asks for no recovery.
TEST_F(XactGateTest, RecoveryIsNotRequestedInBootloaderOrAfterRemoval) {
    for (int which = 0; which < 2; ++which) {
        zv_retry_reset_for_testing();
        ctx_.m_XactUncertainReason = 0;
        ctx_.m_RecoveryRequested = 0;
        ctx_.m_BootloaderMode = which == 0;
        ctx_.m_SurpriseRemoved = which == 1;
        zv_MarkTransportTransactionUncertain(&ctx_, ZV_XACT_REASON_READ_FAILURE, true);
        EXPECT_EQ(zv_CheckTransportTransactionGate(&ctx_, "ProtocolReadData"), STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(recovery().kex_retry, 0u);
        EXPECT_EQ(ctx_.m_RecoveryRequested.load(), 0u);
    }
}

// Only the mark that newly sets the recovery request zeroes the desync streak. The direct request
// that follows finds the request already set and leaves the streak at 5.
TEST_F(XactGateTest, RecoveryRequestZeroesDesyncStreakOnlyWhenNewlySet) {
    ctx_.m_DesyncStreak = 5;
    zv_MarkTransportTransactionUncertain(&ctx_, ZV_XACT_REASON_READ_FAILURE, true);
    EXPECT_EQ(ctx_.m_DesyncStreak.load(), 0u);
    ctx_.m_DesyncStreak = 5;
    zv_RequestTransportRecovery(&ctx_);
    EXPECT_EQ(ctx_.m_DesyncStreak.load(), 5u);
}

// "before" is read before the mark, so the first clear expects one mark fewer than exist and must
// decline. The round and the watchdog latch keep their values until a clear succeeds.
TEST_F(XactGateTest, ClearNeedsMatchingMarkCount) {
    const uint32_t before = ctx_.m_XactUncertainMarks.load();
    zv_MarkTransportTransactionUncertain(&ctx_, ZV_XACT_REASON_WRITE_FAILURE_AFTER_SUBMIT, true);
    ctx_.m_Round = 3;
    ctx_.m_WatchdogLatch = 1;
    // A handshake that began before the mark must not open the gate.
    zv_ClearTransportTransactionUncertain(&ctx_, before);
    EXPECT_EQ(count_lines("XACT_CLEAR_DECLINED marks=1 expected=0", 5), 1u) << all_lines();
    EXPECT_EQ(zv_CheckTransportTransactionGate(&ctx_, "ProtocolWriteData"), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(ctx_.m_Round.load(), 3u);

    // With a matching count the clear opens the gate, drops the recovery request and zeroes the
    // round and the latch.
    zv_ClearTransportTransactionUncertain(&ctx_, ctx_.m_XactUncertainMarks.load());
    EXPECT_EQ(count_lines("XACT_CLEARED prev=WRITE_FAILURE_AFTER_SUBMIT gen=0 epoch=1", 3), 1u) << all_lines();
    EXPECT_EQ(zv_CheckTransportTransactionGate(&ctx_, "ProtocolWriteData"), STATUS_SUCCESS);
    EXPECT_EQ(ctx_.m_RecoveryRequested.load(), 0u);
    EXPECT_EQ(ctx_.m_Round.load(), 0u);
    EXPECT_EQ(ctx_.m_WatchdogLatch.load(), 0u);

    clear_lines();
    // A second matching clear with no reason pending logs nothing.
    zv_ClearTransportTransactionUncertain(&ctx_, ctx_.m_XactUncertainMarks.load());
    EXPECT_EQ(count_lines("XACT_CLEARED"), 0u) << "nothing was pending";
}

// Another thread marks while a clear is between its count check and its
// reset (the hook runs there). The mark must survive: either the clear
// declines, or the mark closes the gate again once the clear is done.
TEST_F(XactGateTest, MarkDuringClearIsNeverLost) {
    // The first mark, before the hook is set, leaves the count at 1.
    zv_MarkTransportTransactionUncertain(&ctx_, ZV_XACT_REASON_READ_FAILURE, false);
    // Static so the hook, which captures nothing, can start the thread, and the test body can join
    // it afterwards.
    static std::thread marker;
    zv_SetGateClearHookForTesting([](DEVICE_CONTEXT* ctx) {
        std::promise<void> marked;
        std::future<void> done = marked.get_future();
        marker = std::thread([ctx, p = std::move(marked)]() mutable {
            zv_MarkTransportTransactionUncertain(ctx, ZV_XACT_REASON_WRITE_FAILURE_AFTER_SUBMIT, false);
            p.set_value();
        });
        // With the step atomic the mark waits for the clear and this times
        // out; the outcome checked below does not depend on how long it waits.
        done.wait_for(std::chrono::milliseconds(100));
    });
    // The clear expects one mark. The mark from the hook raises the total to two, and the checks
    // below require that second reason to end up held with the gate closed.
    zv_ClearTransportTransactionUncertain(&ctx_, ctx_.m_XactUncertainMarks.load());
    // The hook is removed before the join, so no later clear starts another thread.
    zv_SetGateClearHookForTesting(nullptr);
    marker.join();
    EXPECT_EQ(ctx_.m_XactUncertainMarks.load(), 2u);
    EXPECT_EQ(ctx_.m_XactUncertainReason.load(), ZV_XACT_REASON_WRITE_FAILURE_AFTER_SUBMIT) << all_lines();
    EXPECT_EQ(zv_CheckTransportTransactionGate(&ctx_, "ProtocolWriteData"), STATUS_DEVICE_NOT_READY);
}

// For each phase, leaving D0 bumps the power epoch by one and drops D0 ready. Only SUB and DONE
// are marked with the epoch reason and set framing desync. Entering D0 bumps the epoch again, so
// one pass advances it by two.
TEST_F(XactGateTest, D0ExitMarksOnlyACommandInFlight) {
    struct d0_case {
        uint32_t phase;
        bool marks;
    };
    const d0_case cases[] = {{IDLE, false}, {HELD, false}, {SUB, true}, {DONE, true}, {ACC, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        zv_retry_reset_for_testing();
        ctx_.m_XactUncertainReason = 0;
        ctx_.m_FramingDesync = 0;
        ctx_.m_XactPhase = c.phase;
        const uint32_t epoch = ctx_.m_PowerEpoch.load();
        EXPECT_EQ(zv_TransportNoteD0Exit(&ctx_), epoch + 1);
        EXPECT_EQ(ctx_.m_D0Ready.load(), 0u);
        EXPECT_EQ(ctx_.m_XactUncertainReason.load(), c.marks ? ZV_XACT_REASON_POWER_EPOCH_CHANGED : 0u);
        EXPECT_EQ(ctx_.m_FramingDesync.load(), c.marks ? 1u : 0u);
        EXPECT_EQ(recovery().kex_retry, 0u) << "no recovery while leaving D0";
        EXPECT_EQ(zv_TransportNoteD0Entry(&ctx_), epoch + 2);
        EXPECT_EQ(ctx_.m_D0Ready.load(), 1u);
    }
    // The phase is put back to IDLE, since the loop leaves it at the last case's value.
    ctx_.m_XactPhase = IDLE;
}

}  // namespace
