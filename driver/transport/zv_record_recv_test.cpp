// Encrypted receive path: fragment checks in their order, the anomaly bucket,
// backoff, streaks and the recovery each fault asks for.
#include <cstring>
#include <functional>

#include "zv_anomaly.h"
#include "zv_record_recv.h"
#include "zv_rx_test_fixture.h"

namespace {

// Value that recovery().last_reason is compared against in the cases where no recovery may have
// been queued, such as a transaction read or an accepted packet.
constexpr uint32_t kNoReason = 0xFFFFFFFFu;

// Receive tests over the shared fixture: the reader queues the MCU's packets, read() drives the
// driver's receive path, and session() and recovery() expose what that path left behind.
class RecordRecvTest : public ZvRxFixture {
protected:
    // Seals a single-fragment packet with more 0, msg 0, idx 0, total 1 and status 0x04. The
    // default three-byte chunk gives a plaintext of 5 + 3 = 8 bytes, which is the length checked
    // below.
    std::vector<uint8_t> ok_packet(uint32_t seq, std::vector<uint8_t> chunk = {1, 2, 3}) {
        return mcu_.seal(seq, 0, 0, 0, 1, 0x04, chunk);
    }
    // Reads the bucket under the session lock, the same lock the receive path holds when it
    // changes the bucket.
    uint32_t bucket() {
        std::lock_guard<zv_session_lock_t> g(ctx_.m_SessionLock);
        return session().anomaly_bucket;
    }
};

// Shows that read() copies out only the chunk and sets rx_seq to the accepted SeqNum. A second
// packet then goes through ReadAndDecryptFragment with its last argument false: it checks the
// packet and reports its SeqNum, but rx_seq stays at 1.
TEST_F(RecordRecvTest, AcceptsSingleFragmentAndAdvancesRxSeqOnlyAfterAcceptance) {
    reader_.queue_in(ok_packet(1, {0xAA, 0xBB}));
    uint8_t buf[8] = {};
    uint16_t n = 0;
    ASSERT_EQ(read(buf, sizeof buf, &n), STATUS_SUCCESS) << all_lines();
    EXPECT_EQ(n, 2);
    EXPECT_EQ(buf[0], 0xAA);
    EXPECT_EQ(buf[1], 0xBB);
    EXPECT_EQ(session().rx_seq, 1u);

    // ReadAndDecryptFragment alone checks but does not advance rx SeqNum.
    reader_.queue_in(ok_packet(2));
    uint8_t plain[ZV_RX_PLAINTEXT_MAX];
    uint32_t len = 0, seq = 0;
    uint8_t more, msg, idx, total, st;
    ASSERT_EQ(usb().ReadAndDecryptFragment(2, plain, sizeof plain, &len, &more, &msg, &idx, &total, &st, &seq, false),
              STATUS_SUCCESS);
    EXPECT_EQ(seq, 2u);
    // The plaintext length includes the 5 header bytes: 5 + the 3 default chunk bytes = 8.
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(session().rx_seq, 1u);
}

// The session was torn down after the read began (its keys are now zeros):
// a packet tagged under all-zero keys must be dropped unopened, not judged.
TEST_F(RecordRecvTest, FragmentOfATornDownSessionIsNeverOpened) {
    // A second MCU whose keys are zeroed, to match the wiped keys of the session that is torn down
    // below.
    zv_test_mcu zeros;
    std::memset(&zeros.keys, 0, sizeof zeros.keys);
    {
        std::lock_guard<zv_session_lock_t> g(ctx_.m_SessionLock);
        // The teardown runs under the session lock, as the driver's own teardown path does.
        zv_SessionTeardown(&ctx_.m_Session);
    }
    reader_.queue_in(zeros.seal(1, 0, 0, 0, 1, 0x04, {0x42}));
    uint8_t plain[1018] = {};
    uint32_t n = 0, seq = 0;
    uint8_t more = 0, msg = 0, idx = 0, total = 0, st = 0;
    EXPECT_EQ(usb().ReadAndDecryptFragment(2, plain, sizeof plain, &n, &more, &msg, &idx, &total, &st, &seq, true),
              STATUS_DEVICE_NOT_READY);
    // No plaintext length is reported for a packet that was dropped unopened.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(count_lines("session no longer ACTIVE (state=4); packet dropped unopened."), 1u) << all_lines();
}

// Len counts SeqNum, tag and BCC (21) plus the plaintext. An empty chunk gives 21 + 5 = 26, the
// minimum; a 1013-byte chunk gives 21 + 1018 = 1039, the maximum. Both must pass.
TEST_F(RecordRecvTest, LengthBoundsAcceptEmptyAndFullChunks) {
    reader_.queue_in(ok_packet(1, {}));                                // Len 26
    reader_.queue_in(ok_packet(2, std::vector<uint8_t>(1013, 0x5A)));  // Len 1039
    std::vector<uint8_t> buf(2000);
    // Starts at 99 so that the first read is seen to write 0 for the empty chunk.
    uint16_t n = 99;
    ASSERT_EQ(read(buf.data(), 2000, &n), STATUS_SUCCESS) << all_lines();
    EXPECT_EQ(n, 0);
    ASSERT_EQ(read(buf.data(), 2000, &n), STATUS_SUCCESS) << all_lines();
    EXPECT_EQ(n, 1013);
    EXPECT_EQ(buf[1012], 0x5A);
}

// A 20-byte chunk makes a plaintext of 25 bytes, 5 for the header plus 20. That does not fit the
// 10-byte buffer, so the call returns STATUS_BUFFER_OVERFLOW and logs both sizes.
TEST_F(RecordRecvTest, BufferTooSmallForPlaintextIsOverflow) {
    reader_.queue_in(ok_packet(1, std::vector<uint8_t>(20)));
    uint8_t plain[10];
    uint32_t len = 0, seq = 0;
    uint8_t more, msg, idx, total, st;
    EXPECT_EQ(usb().ReadAndDecryptFragment(2, plain, sizeof plain, &len, &more, &msg, &idx, &total, &st, &seq, false),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(count_lines("plaintext buffer too small (25 > 10)."), 1u);
}

// Each injected fault: the status, a bucket of 1, rx SeqNum unchanged, no
// data delivered, the log line, and no recovery below the limits.
struct fault_case {
    // Trace label that SCOPED_TRACE shows when the case fails.
    const char* name;
    // Builds the faulty packet from the fixture's MCU, so that sealed cases use the session keys
    // and the current SeqNum space.
    std::function<std::vector<uint8_t>(zv_test_mcu&)> packet;
    NTSTATUS status;
    // Fragment of the log line the fault must produce exactly once.
    const char* line;
};

// Flips the low bit of byte i. The BCC is left stale unless rebcc is applied afterwards.
std::vector<uint8_t> flip(std::vector<uint8_t> p, size_t i) {
    p[i] ^= 0x01;
    return p;
}
// Recomputes the trailing BCC over every byte before it. Without this, a flipped tag or ciphertext
// byte would fail the BCC check instead of the MAC check.
std::vector<uint8_t> rebcc(std::vector<uint8_t> p) {
    p.back() = vr_bcc(p.data(), p.size() - 1);
    return p;
}
// Builds a packet of Head 0x03, a big-endian Len and Len zero bytes, for a total of Len + 3 bytes.
// Only the length check is meant to judge it.
std::vector<uint8_t> with_len(uint16_t len) {
    std::vector<uint8_t> p(len + 3u, 0);
    p[0] = 0x03;
    p[1] = static_cast<uint8_t>(len >> 8);
    p[2] = static_cast<uint8_t>(len);
    return p;
}

const fault_case kFaults[] = {
    {"bad tag",
     [](zv_test_mcu& m) {
         // The plaintext is 5 + 2 = 7 bytes, so the ciphertext occupies bytes 7..13 after Head
         // (1), Len (2) and SeqNum (4). Byte 7 + 7 = 14 is therefore the first tag byte.
         return rebcc(flip(m.seal(1, 0, 0, 0, 1, 4, {1, 2}), 7 + 7));
     },
     STATUS_FAIL_CHECK, "MAC verification failed (bucket=1, backoff=4ms)."},
    {"bad ciphertext",
     [](zv_test_mcu& m) {
         // Byte 8 is the second ciphertext byte. With the BCC recomputed, only the MAC can catch
         // the change.
         return rebcc(flip(m.seal(1, 0, 0, 0, 1, 4, {1, 2}), 8));
     },
     STATUS_FAIL_CHECK, "MAC verification failed"},
    {"bad BCC",
     [](zv_test_mcu& m) {
         // The packet is 3 + Len = 3 + (7 + 21) = 31 bytes long, so byte 30 is the BCC itself.
         return flip(m.seal(1, 0, 0, 0, 1, 4, {1, 2}), 30);
     },
     STATUS_FAIL_CHECK, "BCC error"},
    {"replay of SeqNum 0", [](zv_test_mcu& m) { return m.seal(0, 0, 0, 0, 1, 4, {}); }, STATUS_DEVICE_PROTOCOL_ERROR,
     "SeqNum gap (got 0, expected 1; streak=1, bucket=1, backoff=4ms)."},
    {"gap", [](zv_test_mcu& m) { return m.seal(2, 0, 0, 0, 1, 4, {}); }, STATUS_DEVICE_PROTOCOL_ERROR,
     "SeqNum gap (got 2, expected 1"},
    {"plaintext head",
     [](zv_test_mcu&) {
         // A plaintext-framed response, which an ACTIVE session must refuse outright.
         return vr_build_response(4, {1, 2});
     },
     STATUS_FAIL_CHECK, "downgrade rejection (plaintext frame in ACTIVE)."},
    {"unknown head",
     [](zv_test_mcu& m) {
         // The head is overwritten but the BCC is not recomputed. The expected log line is still
         // the Head line, so the head is judged before the BCC.
         auto p = m.seal(1, 0, 0, 0, 1, 4, {});
         p[0] = 0x05;
         return p;
     },
     STATUS_FAIL_CHECK, "unexpected Head 0x05."},
    {"Len 25", [](zv_test_mcu&) { return with_len(25); }, STATUS_DEVICE_PROTOCOL_ERROR,
     "invalid encrypted packet length (Len=25)."},
    {"Len 1040", [](zv_test_mcu&) { return with_len(1040); }, STATUS_DEVICE_PROTOCOL_ERROR,
     "invalid encrypted packet length (Len=1040)."},
    {"more on last fragment", [](zv_test_mcu& m) { return m.seal(1, 1, 0, 1, 2, 4, {}); }, STATUS_DEVICE_PROTOCOL_ERROR,
     "invalid FragHdr (more=1 msg=0 idx=1 total=2)."},
    {"total 0", [](zv_test_mcu& m) { return m.seal(1, 0, 0, 0, 0, 4, {}); }, STATUS_DEVICE_PROTOCOL_ERROR,
     "invalid FragHdr (more=0 msg=0 idx=0 total=0)."},
    {"more 2", [](zv_test_mcu& m) { return m.seal(1, 2, 0, 0, 2, 4, {}); }, STATUS_DEVICE_PROTOCOL_ERROR,
     "invalid FragHdr (more=2"},
};

// Each case starts from a freshly activated session with the retry counters reset and the log
// cleared. One fault must bring the bucket to exactly 1, leave rx_seq and the state unchanged, and
// queue no recovery.
TEST_F(RecordRecvTest, EveryFaultIsCountedRefusedAndDeliversNothing) {
    for (const auto& c : kFaults) {
        SCOPED_TRACE(c.name);
        activate();
        zv_retry_reset_for_testing();
        clear_lines();
        reader_.queue_in(c.packet(mcu_));
        uint8_t buf[16];
        // Sentinel bytes, together with n = 0x7777, prove that a refused packet writes neither
        // data nor a length.
        std::memset(buf, 0xCC, sizeof buf);
        uint16_t n = 0x7777;
        EXPECT_EQ(read(buf, sizeof buf, &n), c.status) << all_lines();
        EXPECT_EQ(count_lines(c.line), 1u) << all_lines();
        EXPECT_EQ(bucket(), 1u);
        EXPECT_EQ(session().rx_seq, 0u);
        EXPECT_EQ(session().state, ZV_SESSION_ACTIVE);
        EXPECT_EQ(n, 0x7777);
        EXPECT_EQ(buf[0], 0xCC);
        EXPECT_EQ(recovery().transport_recovery, 0u);
        env_.clock().advance_ms(1000);  // out of the backoff for the next case
    }
}

// A fault that finds the bucket at 15 reaches the limit: the session is torn
// down, and recovery is queued with the fault's reason, except for a
// transaction read, which leaves recovery to the gate.
TEST_F(RecordRecvTest, SixteenthAnomalyTearsDownAndQueuesRecoveryWithItsReason) {
    // Each case pairs a fault with the recovery reason that the sixteenth anomaly must queue.
    struct limit_case {
        const char* name;
        std::function<std::vector<uint8_t>(zv_test_mcu&)> packet;
        uint32_t reason;
    };
    const limit_case cases[] = {
        {"bad tag", [](zv_test_mcu& m) { return rebcc(flip(m.seal(1, 0, 0, 0, 1, 4, {1}), 12)); },
         ZV_RECOVERY_MAC_LIMIT},
        {"Len", [](zv_test_mcu&) { return with_len(25); }, ZV_RECOVERY_PROTOCOL_ANOMALY},
        {"head", [](zv_test_mcu&) { return vr_build_response(4, {}); }, ZV_RECOVERY_PROTOCOL_ANOMALY},
        {"FragHdr", [](zv_test_mcu& m) { return m.seal(1, 0, 0, 0, 0, 4, {}); }, ZV_RECOVERY_PROTOCOL_ANOMALY},
        {"single gap", [](zv_test_mcu& m) { return m.seal(5, 0, 0, 0, 1, 4, {}); }, ZV_RECOVERY_PROTOCOL_ANOMALY},
        {"BCC", [](zv_test_mcu& m) { return flip(m.seal(1, 0, 0, 0, 1, 4, {}), 28); }, ZV_RECOVERY_PROTOCOL_ANOMALY},
    };
    for (bool transaction : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (transaction ? " (transaction)" : ""));
            activate();
            zv_retry_reset_for_testing();
            clear_lines();
            const uint32_t gen = session().generation;
            // Presetting the bucket to 15 makes this single fault the sixteenth anomaly.
            session().anomaly_bucket = 15;
            reader_.queue_in(c.packet(mcu_));
            uint16_t n = 0;
            // Whatever the fault, the read fails. The next lines check what the limit did.
            EXPECT_FALSE(NT_SUCCESS(read(nullptr, 0, &n, transaction)));
            EXPECT_EQ(session().state, ZV_SESSION_TEARDOWN);
            // The generation moves by exactly one, so the limit triggers one teardown and not two.
            EXPECT_EQ(session().generation, gen + 1) << "exactly one teardown";
            EXPECT_EQ(session().anomaly_bucket, 0u);
            // The same limit line is expected for every fault, not only for MAC failures.
            EXPECT_EQ(count_lines("MAC fail limit (16) reached; teardown."), 1u);
            // In a transaction read, the test expects no recovery and last_reason to stay at
            // kNoReason.
            EXPECT_EQ(recovery().transport_recovery, transaction ? 0u : 1u);
            EXPECT_EQ(recovery().last_reason, transaction ? kNoReason : c.reason);
            env_.clock().advance_ms(1000);
        }
    }
}

// Sixteen Len faults 20 ms apart span 300 ms, less than one 500 ms leak period, so the bucket
// climbs 1..16 unleaked. From bucket 4 onward the backoff of 32 ms is longer than the 20 ms step,
// so later faults land inside the backoff and must still be counted.
TEST_F(RecordRecvTest, SixteenAnomaliesWithinHalfASecondTearDownAtTheSixteenth) {
    // Length faults are counted even inside the backoff window.
    for (int i = 1; i <= 16; ++i) {
        reader_.queue_in(with_len(1040));
        uint16_t n = 0;
        EXPECT_EQ(read(nullptr, 0, &n), STATUS_DEVICE_PROTOCOL_ERROR);
        // The session must stay ACTIVE through the fifteenth fault and tear down exactly at the
        // sixteenth.
        EXPECT_EQ(session().state, i < 16 ? ZV_SESSION_ACTIVE : ZV_SESSION_TEARDOWN) << i;
        EXPECT_EQ(recovery().transport_recovery, i < 16 ? 0u : 1u) << i;
        env_.clock().advance_ms(20);
    }
    EXPECT_EQ(recovery().last_reason, ZV_RECOVERY_PROTOCOL_ANOMALY);
}

// At bucket 1 the backoff is 4 ms. After 3 ms a valid packet is dropped unchecked with
// STATUS_FAIL_CHECK. After one more millisecond the clock equals the until-tick, and the same
// SeqNum 1 is accepted. So the drop consumed no SeqNum, and the backoff ends at its until-tick.
TEST_F(RecordRecvTest, BackoffDropsValidPacketsUncheckedUntilItEnds) {
    reader_.queue_in(with_len(25));
    uint16_t n = 0;
    ASSERT_EQ(read(nullptr, 0, &n), STATUS_DEVICE_PROTOCOL_ERROR);  // bucket 1: 4 ms backoff
    env_.clock().advance_ms(3);
    reader_.queue_in(ok_packet(1));
    EXPECT_EQ(read(nullptr, 0, &n), STATUS_FAIL_CHECK);
    EXPECT_EQ(count_lines("in non-blocking backoff (until tick 10004)."), 1u) << all_lines();
    EXPECT_EQ(bucket(), 1u) << "a dropped packet is not an anomaly";
    env_.clock().advance_ms(1);
    reader_.queue_in(ok_packet(1));
    EXPECT_EQ(read(nullptr, 0, &n), STATUS_SUCCESS) << all_lines();
}

// SeqNum 7 against an expected 1 is a gap every time. Steps of 100 ms clear the 4 ms and 8 ms
// backoffs but stay under the 500 ms leak. Only the third consecutive gap outside a transaction
// queues ZV_RECOVERY_SEQ_DESYNC and tears down.
TEST_F(RecordRecvTest, ThirdConsecutiveGapRequestsSeqDesyncUnlessTransaction) {
    for (bool transaction : {false, true}) {
        SCOPED_TRACE(transaction);
        activate();
        zv_retry_reset_for_testing();
        for (uint32_t i = 1; i <= 3; ++i) {
            reader_.queue_in(ok_packet(7));  // a lost packet: every later one is a gap
            uint16_t n = 0;
            EXPECT_EQ(read(nullptr, 0, &n, transaction), STATUS_DEVICE_PROTOCOL_ERROR);
            EXPECT_EQ(recovery().transport_recovery, !transaction && i == 3 ? 1u : 0u) << i;
            env_.clock().advance_ms(100);
        }
        if (!transaction) {
            EXPECT_EQ(recovery().last_reason, ZV_RECOVERY_SEQ_DESYNC);
            EXPECT_EQ(session().state, ZV_SESSION_TEARDOWN);
        }
    }
}

// One gap sets the streak to 1, and the next in-order packet, SeqNum 1, resets it to 0. The 100 ms
// wait first leaves the backoff.
TEST_F(RecordRecvTest, InOrderPacketClearsGapStreak) {
    uint16_t n = 0;
    reader_.queue_in(ok_packet(3));
    ASSERT_EQ(read(nullptr, 0, &n), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(session().seq_gap_streak, 1u);
    env_.clock().advance_ms(100);
    reader_.queue_in(ok_packet(1));
    ASSERT_EQ(read(nullptr, 0, &n), STATUS_SUCCESS);
    EXPECT_EQ(session().seq_gap_streak, 0u);
}

// Each case presets rx_seq and sends rx_seq + 1. A packet whose SeqNum is above 0xFFFF0000 tears
// down with STATUS_DEVICE_NOT_READY. Outside a transaction it queues ZV_RECOVERY_RX_THRESHOLD;
// inside one it queues nothing.
TEST_F(RecordRecvTest, SeqNumPastRekeyThresholdTearsDown) {
    struct threshold_case {
        uint32_t rx_seq;
        bool transaction;
        NTSTATUS status;
        uint32_t reason;
    };
    const threshold_case cases[] = {
        {0xFFFEFFFFu, false, STATUS_SUCCESS, kNoReason},  // 0xFFFF0000 itself is accepted
        {0xFFFF0000u, false, STATUS_DEVICE_NOT_READY, ZV_RECOVERY_RX_THRESHOLD},
        {0xFFFF0000u, true, STATUS_DEVICE_NOT_READY, kNoReason},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rx_seq);
        activate();
        zv_retry_reset_for_testing();
        session().rx_seq = c.rx_seq;
        reader_.queue_in(ok_packet(c.rx_seq + 1));
        uint16_t n = 0;
        EXPECT_EQ(read(nullptr, 0, &n, c.transaction), c.status) << all_lines();
        EXPECT_EQ(session().state, NT_SUCCESS(c.status) ? ZV_SESSION_ACTIVE : ZV_SESSION_TEARDOWN);
        EXPECT_EQ(recovery().last_reason, c.reason);
    }
}

// The timeout case injects nothing, because an empty reader queue makes the read time out. The I/O
// case fails the next inbound transfer. Three in a row outside a transaction queue
// ZV_RECOVERY_PROTOCOL_ANOMALY and log the streak line; a transaction read logs and queues
// nothing.
TEST_F(RecordRecvTest, TimeoutAndIoErrorStreaksRecoverAtThreeOutsideTransactions) {
    struct streak_case {
        const char* name;
        std::function<void(vr_faults&)> inject;
        NTSTATUS status;
        const char* line;
    };
    const streak_case cases[] = {
        {"timeout", [](vr_faults&) {}, STATUS_IO_TIMEOUT, "rx timeout streak (3) reached"},
        {"I/O error",
         [](vr_faults& f) {
             f.fail_in = 1;
             f.fail_in_status = STATUS_UNSUCCESSFUL;
         },
         STATUS_UNSUCCESSFUL, "rx I/O error streak (3) reached"},
    };
    for (bool transaction : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (transaction ? " (transaction)" : ""));
            activate();
            zv_retry_reset_for_testing();
            clear_lines();
            uint16_t n = 0;
            for (int i = 1; i <= 3; ++i) {
                c.inject(reader_.faults());
                EXPECT_EQ(read(nullptr, 0, &n, transaction), c.status);
                EXPECT_EQ(recovery().transport_recovery, !transaction && i == 3 ? 1u : 0u) << i;
            }
            EXPECT_EQ(count_lines(c.line), transaction ? 0u : 1u);
            if (!transaction) {
                EXPECT_EQ(recovery().last_reason, ZV_RECOVERY_PROTOCOL_ANOMALY);
            }
        }
    }
}

// Two timeouts and one I/O error, then an accepted packet, reset both streaks to 0. The next two
// timeouts then count from zero and stay below 3, so no recovery is queued.
TEST_F(RecordRecvTest, SuccessfulTransferClearsBothStreaks) {
    uint16_t n = 0;
    EXPECT_EQ(read(nullptr, 0, &n), STATUS_IO_TIMEOUT);
    EXPECT_EQ(read(nullptr, 0, &n), STATUS_IO_TIMEOUT);
    reader_.faults().fail_in = 1;
    EXPECT_FALSE(NT_SUCCESS(read(nullptr, 0, &n)));
    reader_.queue_in(ok_packet(1));
    EXPECT_EQ(read(nullptr, 0, &n), STATUS_SUCCESS);
    EXPECT_EQ(session().rx_timeout_streak, 0u);
    EXPECT_EQ(session().rx_io_error_streak, 0u);
    EXPECT_EQ(read(nullptr, 0, &n), STATUS_IO_TIMEOUT);
    EXPECT_EQ(read(nullptr, 0, &n), STATUS_IO_TIMEOUT);
    EXPECT_EQ(recovery().transport_recovery, 0u);
}

// The bucket on the virtual clock: one unit leaks per whole 500 ms, the
// remainder of each update is lost, and the backoff doubles up to 512 ms.
TEST(AnomalyBucketTest, LeakAndBackoff) {
    // Each case gives the starting bucket, the last leak tick, the current tick and the expected
    // bucket.
    struct leak_case {
        uint32_t bucket;
        uint64_t last, now;
        uint32_t expected;
    };
    // Whole 500 ms periods leak one unit each: 1000 ms removes 2, 499 ms removes nothing and 500
    // ms removes 1. 8000 ms would remove 16 but stops at 0. A last tick of 0 counts as never
    // updated.
    const leak_case leaks[] = {
        {5, 1000, 2000, 3},                                                           // 1000 ms quiet: down by 2
        {5, 1000, 1499, 5}, {5, 1000, 1500, 4}, {1, 1000, 9000, 0}, {5, 0, 9000, 5},  // never updated: nothing leaks
        {5, 2000, 1000, 5},  // tick before the last update: nothing leaks
    };
    for (const auto& c : leaks) {
        zv_transport_session_t s;
        s.anomaly_bucket = c.bucket;
        s.last_leak_tick = c.last;
        zv_LeakAnomalyBucket(&s, c.now);
        EXPECT_EQ(s.anomaly_bucket, c.expected) << c.last << "->" << c.now;
        // Every call stamps last_leak_tick with now, even when nothing leaked or the clock ran
        // backwards.
        EXPECT_EQ(s.last_leak_tick, c.now);
    }
    zv_transport_session_t s;
    s.last_leak_tick = 1000;
    zv_LeakAnomalyBucket(&s, 1499);
    s.anomaly_bucket = 3;
    // The two updates of 499 ms each total 998 ms, which is more than one period. Each remainder
    // is dropped on its own update, so nothing leaks.
    zv_LeakAnomalyBucket(&s, 1998);  // 499 ms twice: the remainders are lost
    EXPECT_EQ(s.anomaly_bucket, 3u);

    // The backoff doubles from 4 ms at bucket 1, which is 2^(b+1), and stays at 512 ms from bucket
    // 8 on.
    const std::pair<uint32_t, uint64_t> backoffs[] = {{1, 4}, {2, 8}, {7, 256}, {8, 512}, {15, 512}};
    for (auto [b, ms] : backoffs) EXPECT_EQ(zv_AnomalyBackoffMs(b), ms) << b;
}

TEST(AnomalyBucketTest, RegisterReportsBackoffAndTearsDownAboveFifteen) {
    zv_log_reset_for_testing();
    zv_transport_session_t s;
    s.state = ZV_SESSION_ACTIVE;
    uint64_t backoff = 0;
    // The first anomaly returns the new bucket 1 and reports a 4 ms backoff. The until-tick
    // becomes 5000 + 4 = 5004.
    EXPECT_EQ(RegisterAnomalyAndTeardown(&s, nullptr, 5000, &backoff), 1u);
    EXPECT_EQ(backoff, 4u);
    EXPECT_EQ(s.backoff_until_tick, 5004u);
    s.anomaly_bucket = 14;
    // Ticks 1 ms apart leak nothing. Going from 14 to 15 keeps the session ACTIVE, and a null
    // backoff pointer is accepted.
    EXPECT_EQ(RegisterAnomalyAndTeardown(&s, "x", 5001, nullptr), 15u);
    EXPECT_EQ(s.state, ZV_SESSION_ACTIVE);
    // The sixteenth anomaly tears down and zeroes both the bucket and the until-tick.
    EXPECT_EQ(RegisterAnomalyAndTeardown(&s, "x", 5002, &backoff), 16u);
    EXPECT_EQ(s.state, ZV_SESSION_TEARDOWN);
    EXPECT_EQ(s.anomaly_bucket, 0u);
    EXPECT_EQ(s.backoff_until_tick, 0u);
}

TEST(FragHdrTest, Rules) {
    struct fh {
        uint8_t more, idx, total;
        bool valid;
    };
    // The last three: an index past the last fragment that announces more to come.
    const fh cases[] = {{0, 0, 1, true},      {1, 0, 2, true},     {0, 1, 2, true},     {1, 1, 2, false},
                        {0, 0, 2, false},     {0, 0, 0, false},    {0, 2, 2, false},    {2, 0, 2, false},
                        {1, 254, 255, false}, {1, 253, 255, true}, {0, 254, 255, true}, {1, 2, 2, false},
                        {1, 5, 1, false},     {1, 255, 255, false}};
    // For example, {1, 1, 2} is refused because idx 1 is the last fragment, so more must be 0. {0,
    // 0, 2} is refused because a fragment follows, so more must be 1.
    for (const auto& c : cases) EXPECT_EQ(zv_FragHdrValid(c.more, c.idx, c.total), c.valid);
}

}  // namespace
