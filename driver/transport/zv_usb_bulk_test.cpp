// BulkWrite and BulkRead: objects, power references, failure counting and
// the usb error recover, oversize answers.
#include "vr_frame.h"
#include "zv_transport_test_fixture.h"
#include "zvp_clock.h"

namespace {

using bytes = std::vector<uint8_t>;

class ZvUsbBulk : public ZvTransportFixture {
protected:
    // Counts the captured lines that contain this text; the tests below take each run of the usb
    // error recover as producing one such info line.
    size_t recoveries() { return count_lines("I usb error recover"); }
};

// The outcomes one transfer can be forced into; only read_fail and write_fail reach the failure
// counter, and read_timeout never does.
enum class step : uint8_t { read_fail, read_timeout, read_ok, write_fail, write_ok };

// Runs one transfer with the given outcome.
NTSTATUS run(ZvUsbBulk* t, vr_reader& r, ZV_USB_OBJ& usb, step s) {
    (void)t;
    uint8_t buf[64];
    const bytes frame = vr_build_response(0x04, {});
    switch (s) {
        case step::read_fail:
            // The reader's next IN transfer fails with a non-timeout status, so BulkRead aborts
            // and resets the IN pipe and counts the failure.
            r.faults().fail_in = 1;
            return usb.BulkRead(buf, 16, 1, false);
        case step::read_timeout:
            // Nothing is queued, so the read waits its one second and ends in STATUS_IO_TIMEOUT,
            // which BulkReadInternal neither counts nor resets.
            return usb.BulkRead(buf, 16, 1, false);
        case step::read_ok:
            // A queued answer makes the transfer succeed, and a successful transfer sets the
            // shared failure counter back to zero.
            r.queue_in(frame);
            return usb.BulkRead(buf, 16, 1, false);
        case step::write_fail:
            // The next OUT transfer fails; without a transaction context BulkWrite resets the OUT
            // pipe and feeds the same counter as the reads.
            r.faults().fail_out = 1;
            return usb.BulkWrite(frame.data(), 5);
        case step::write_ok:
            return usb.BulkWrite(frame.data(), 5);
    }
    // Not reached for any listed step; it only gives the function a return on every path.
    return STATUS_UNSUCCESSFUL;
}

// The counter recovers on its second counted failure and then starts again: for three_failures,
// failure 1 leaves 1, failure 2 runs the recover and leaves 0, and failure 3 leaves 1.
TEST_F(ZvUsbBulk, RecoveryRunsAtEverySecondConsecutiveCountedFailure) {
    struct sequence_case {
        const char* name;
        std::vector<step> steps;
        size_t recoveries;
        uint8_t counter_after;
    };
    const sequence_case cases[] = {
        {"two_read_failures", {step::read_fail, step::read_fail}, 1, 0},
        {"timeout_between_neither_resets_nor_counts", {step::read_fail, step::read_timeout, step::read_fail}, 1, 0},
        {"timeouts_alone_never_count", {step::read_timeout, step::read_timeout, step::read_timeout}, 0, 0},
        {"success_between_restarts_the_count", {step::read_fail, step::read_ok, step::read_fail}, 0, 1},
        {"four_failures_two_recoveries", {step::read_fail, step::read_fail, step::read_fail, step::read_fail}, 2, 0},
        {"three_failures", {step::read_fail, step::read_fail, step::read_fail}, 1, 1},
        {"writes_and_reads_share_the_counter", {step::write_fail, step::read_fail}, 1, 0},
        {"write_success_restarts_the_count", {step::read_fail, step::write_ok, step::write_fail}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a zero counter, and clearing the lines keeps recoveries() to this
        // case alone.
        zv_transport_shared_reset_for_testing();
        clear_lines();
        // The reader's link counters add up over the whole fixture, so only the difference across
        // one case is checked.
        const vr_link_counters before = reader_.counters();
        size_t counted = 0;
        for (step s : c.steps) {
            run(this, reader_, usb_, s);
            counted += s == step::read_fail || s == step::write_fail;
        }
        EXPECT_EQ(recoveries(), c.recoveries) << all_lines();
        EXPECT_EQ(zv_TransferFailureCount(), c.counter_after);
        const vr_link_counters after = reader_.counters();
        // Every counted failure aborts and resets its pipe at once; each
        // recovery resets both pipes and the port.
        EXPECT_EQ(after.aborts - before.aborts, counted);
        // For four_failures this is 4 pipe resets from the failures plus 2 × 2 from the two
        // recoveries, so 8.
        EXPECT_EQ(after.pipe_resets - before.pipe_resets, counted + 2 * c.recoveries);
        EXPECT_EQ(after.port_resets - before.port_resets, c.recoveries);
        // ReOpen runs only when the recover itself fails, and here it always succeeds.
        EXPECT_EQ(count_lines("== ReOpen USB Device =="), 0u);
    }
}

// quiet only suppresses the "Read failed" line; no_recovery skips HandleTransferFailure, so no
// pipe is aborted and nothing is counted.
TEST_F(ZvUsbBulk, ReadFailureFlagsQuietAndNoRecovery) {
    uint8_t buf[16];
    reader_.faults().fail_in = 2;
    EXPECT_EQ(usb_.BulkReadInternal(buf, 16, 1, true, true), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(usb_.BulkReadInternal(buf, 16, 1, false, true), STATUS_UNSUCCESSFUL);
    // Only the second call, which is not quiet, logs the error at level 5.
    EXPECT_EQ(count_lines("Read failed: 0xc0000001", 5), 1u) << all_lines();
    EXPECT_EQ(reader_.counters().aborts, 0u);
    EXPECT_EQ(zv_TransferFailureCount(), 0u);
}

// The auto-advancing virtual clock moves by exactly the time-out: seconds_to_ms turns 3 s into
// 3000 ms.
TEST_F(ZvUsbBulk, ReadTimeoutWaitsExactlyItsSecondsOnTheVirtualClock) {
    uint8_t buf[16];
    const uint64_t t0 = zvp_tick_ms();
    EXPECT_EQ(usb_.BulkRead(buf, 16, 3, false), STATUS_IO_TIMEOUT);
    EXPECT_EQ(zvp_tick_ms() - t0, 3000u);
    // A time-out is still logged when the read is not quiet, although it is never counted.
    EXPECT_EQ(count_lines("Read failed: 0xc00000b5"), 1u);
}

TEST_F(ZvUsbBulk, FailedRecoveryInAReadReopensTheDevice) {
    // The injected start status makes the recover's target restart fail, so the read that ran the
    // recover also calls ReOpen.
    reader_.faults().target_start_status = STATUS_UNSUCCESSFUL;
    uint8_t buf[16];
    reader_.faults().fail_in = 2;
    EXPECT_EQ(usb_.BulkRead(buf, 16, 1, false), STATUS_UNSUCCESSFUL);
    // The second counted failure is the one that runs the failing recover.
    EXPECT_EQ(usb_.BulkRead(buf, 16, 1, false), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count_lines("W Start I/O Target failed. In=0xc0000001"), 1u) << all_lines();
    EXPECT_EQ(count_lines("W == ReOpen USB Device =="), 1u);
    EXPECT_EQ(count_lines("I ReInit USB device success."), 1u);
    EXPECT_NE(usb_.m_UsbInputPipe, nullptr);  // a freed pipe's address may come back: no identity check
    // After the fault is lifted, the reopened pipes carry an ordinary read again.
    reader_.faults().target_start_status = STATUS_SUCCESS;
    reader_.queue_in(vr_build_response(0x04, {}));
    EXPECT_EQ(usb_.BulkRead(buf, 16, 1, false), STATUS_SUCCESS);
}

TEST_F(ZvUsbBulk, OversizedInTransferIsRejectedAndNothingIsCopied) {
    zv_CountTransferFailure();  // a pending count is cleared by the successful transfer
    // Ten bytes fit the 64-byte memory object of an 8-byte read, so the transfer itself succeeds
    // and moved (10) exceeds len (8).
    reader_.queue_in(bytes(10, 0x11));
    bytes buf(16, 0xAA);
    EXPECT_EQ(usb_.BulkRead(buf.data(), 8, 1, false), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(count_lines("BulkRead: device returned 10 bytes > buffer 8; rejecting truncated frame.", 5), 1u)
        << all_lines();
    // The copy happens only after the size check, so all 16 bytes, including those past len, keep
    // their fill.
    EXPECT_EQ(buf, bytes(16, 0xAA));
    // The counter is reset as soon as the transfer succeeds, before the oversize check rejects the
    // frame.
    EXPECT_EQ(zv_TransferFailureCount(), 0u);
}

TEST_F(ZvUsbBulk, InMemoryIsRoundedUpToWholePacketsAndOutMemoryIsExact) {
    uint8_t buf[200];
    // With a 64-byte IN packet size, lengths 1, 64, 65 and 129 round up to 64, 64, 128 and 192;
    // nothing is queued, so these quiet reads just time out.
    for (uint16_t len : {1, 64, 65, 129}) usb_.BulkRead(buf, len, 1, true);
    usb_.BulkWrite(buf, 65);
    const auto t = reader_.transfers();
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0].requested, 64u);
    EXPECT_EQ(t[1].requested, 64u);
    EXPECT_EQ(t[2].requested, 128u);
    EXPECT_EQ(t[3].requested, 192u);
    // The OUT memory object is exactly the 65 bytes asked for, with no rounding.
    EXPECT_EQ(t[4].requested, 65u);
}

TEST_F(ZvUsbBulk, PowerReferenceIsTakenOnlyWhileTheEpochIsNonZero) {
    std::atomic<uint32_t> epoch{0};
    usb_.m_PowerEpoch = &epoch;
    const bytes frame = vr_build_command(0x20, {});
    // The armed fault is not used while the epoch is 0, because AcquirePower returns before asking
    // for a reference.
    zvp_usb_fault(ZVP_FAULT_POWER_REFERENCE, 1, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(usb_.BulkWrite(frame.data(), 5), STATUS_SUCCESS);  // epoch 0: no reference asked

    epoch = 1;
    // With a non-zero epoch, the reference is requested, takes the armed fault, and the write
    // returns before its transfer.
    EXPECT_EQ(usb_.BulkWrite(frame.data(), 5), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count_lines("BulkWrite: power reference failed: 0xc0000001", 5), 1u) << all_lines();
    zvp_usb_fault(ZVP_FAULT_POWER_REFERENCE, 1, STATUS_UNSUCCESSFUL);
    uint8_t buf[16];
    EXPECT_EQ(usb_.BulkRead(buf, 16, 1, false), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count_lines("BulkRead: power reference failed: 0xc0000001", 5), 1u) << all_lines();
    // Only the first write reached the wire; neither power failure made a transfer.
    EXPECT_EQ(transfers(vr_dir::out), 1u);
    EXPECT_EQ(transfers(vr_dir::in), 0u);

    // No fault is armed now, so the reference is taken and then dropped by the scope exit once the
    // write ends.
    EXPECT_EQ(usb_.BulkWrite(frame.data(), 5), STATUS_SUCCESS);
    EXPECT_EQ(zvp_wdf_power_references(device_), 0);  // released after the transfer

    // A non-zero epoch without a framework device fails in AcquirePower before any reference is
    // asked for.
    usb_.m_WdfDevice = nullptr;  // no framework device: refused as invalid state
    EXPECT_EQ(usb_.BulkWrite(frame.data(), 5), STATUS_INVALID_DEVICE_STATE);
    usb_.m_WdfDevice = device_;
}

TEST_F(ZvUsbBulk, ObjectCreationFailuresAreLoggedAndNothingIsSent) {
    struct object_case {
        zvp_usb_fault_point point;
        bool write;
        const char* line;
    };
    const object_case cases[] = {
        {ZVP_FAULT_REQUEST_CREATE, true, "WdfRequestCreate failed: 0xc0000017"},
        {ZVP_FAULT_MEMORY_CREATE, true, "WdfMemoryCreate failed: 0xc0000017"},
        {ZVP_FAULT_MEMORY_COPY, true, "WdfMemoryCopyFromBuffer failed: 0xc0000017"},
        {ZVP_FAULT_REQUEST_CREATE, false, "WdfRequestCreate failed: 0xc0000017"},
        {ZVP_FAULT_MEMORY_CREATE, false, "WdfMemoryCreate failed: 0xc0000017"},
    };
    uint8_t buf[16] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        clear_lines();
        // The fault is armed for one hit, so each case fails at exactly its own point.
        zvp_usb_fault(c.point, 1, STATUS_NO_MEMORY);
        EXPECT_EQ(c.write ? usb_.BulkWrite(buf, 5) : usb_.BulkRead(buf, 5, 1, false), STATUS_NO_MEMORY);
        EXPECT_EQ(count_lines(c.line, 5), 1u) << all_lines();
    }
    // Every creation failure returns before the pipe call, so none of the five cases records a
    // transfer.
    EXPECT_TRUE(reader_.transfers().empty());
}

TEST_F(ZvUsbBulk, MissingPipesAreInvalidDeviceState) {
    // DeInit clears both pipe pointers, and each transfer checks its pipe before it makes any
    // object.
    usb_.DeInit();
    uint8_t buf[8] = {};
    EXPECT_EQ(usb_.BulkWrite(buf, 5), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(usb_.BulkRead(buf, 5, 1, false), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(count_lines("USB Output Pipe is NULL.", 5), 1u);
    EXPECT_EQ(count_lines("USB Input Pipe is NULL.", 5), 1u);
}

TEST_F(ZvUsbBulk, ShortWriteFailsInsideAndOutsideATransaction) {
    std::atomic<uint32_t> phase{ZV_XACT_PHASE_POWER_HELD};
    zv_xact_context_t xact{&phase};
    const bytes frame = vr_build_command(0x20, {1, 2});
    // Both writes below come out short, moving 6 of their 7 bytes.
    reader_.faults().short_out = 2;
    // With a transaction context, the phase is set to OUT_SUBMITTED before the write and
    // HandleTransferFailure is skipped.
    EXPECT_EQ(usb_.BulkWriteInternal(frame.data(), 7, &xact), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(count_lines("BulkWrite: partial transaction write (6/7).", 5), 1u) << all_lines();
    EXPECT_EQ(phase.load(), ZV_XACT_PHASE_OUT_SUBMITTED);
    EXPECT_EQ(reader_.counters().aborts, 0u);  // the transaction decides, nothing reset here

    // Without a context, the same short write also gets the abort, the pipe reset and a counted
    // failure.
    EXPECT_EQ(usb_.BulkWrite(frame.data(), 7), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(count_lines("BulkWrite: partial write (6/7).", 5), 1u) << all_lines();
    EXPECT_EQ(reader_.counters().aborts, 1u);
    // Both paths log "Write failed" with the protocol-error status.
    EXPECT_EQ(count_lines("Write failed: 0xc0000186", 5), 2u);
}

}  // namespace
