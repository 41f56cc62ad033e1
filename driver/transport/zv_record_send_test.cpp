// The encrypted send path against the virtual reader: fragment geometry,
// message ids, sequence numbers, the in-band rekey at the threshold, transfer
// retries and the fail-closed refusals. Every packet is also opened here with
// the reader's own crypto to check its bytes.
#include <algorithm>
#include <numeric>

#include "zv_frame.h"
#include "zv_handshake_test_fixture.h"
#include "zv_record_send.h"
#include "zv_session_ops.h"
#include "zv_xact_gate.h"

namespace {

// The fields of one opened host packet: the SeqNum, the five plaintext header bytes, and the chunk
// after them.
struct opened_fragment {
    uint32_t seq;
    uint8_t more, msg, idx, total, cmd;
    std::vector<uint8_t> chunk;
};

// Send tests that begin on an ACTIVE session set up by a full handshake.
class ZvRecordSend : public ZvSecureFixture {
protected:
    // Transfers and log lines from the handshake are cleared, so that each test sees only its own
    // traffic.
    void SetUp() override {
        ZvSecureFixture::SetUp();
        // Inline negotiation is not what these tests look at.
        reader_.config().inline_mode = vr_inline_mode::unsupported;
        ASSERT_EQ(handshake(), STATUS_SUCCESS) << all_lines();
        reader_.clear_transfers();
        clear_lines();
    }

    // Opens the record packets the host sent with the reader's crypto under
    // the given keys, up to the next key exchange (a new session's packets
    // are under other keys).
    std::vector<opened_fragment> opened(const vr_session_keys& keys) {
        // Packets from failed transfers are skipped, so a retried fragment counts once. Packets
        // that are not encrypted are skipped too. Every remaining packet must open under the given
        // keys.
        std::vector<opened_fragment> v;
        for (const auto& t : out_transfers()) {
            // A plaintext packet with byte 3 equal to 0xB0 ends the scan. Packets after it belong
            // to a later session.
            if (t.bytes.size() > 3 && t.bytes[0] == VR_HEAD_PLAINTEXT && t.bytes[3] == 0xB0) break;
            if (t.bytes.empty() || t.bytes[0] != VR_HEAD_ENCRYPTED || t.status != STATUS_SUCCESS) continue;
            uint32_t seq = 0;
            std::vector<uint8_t> plain;
            EXPECT_EQ(vr_open_packet(vr_keys_d2m(keys), t.bytes.data(), t.bytes.size(), &seq, &plain),
                      vr_packet_result::ok);
            // A plaintext shorter than the five header bytes cannot be split into fields.
            if (plain.size() < 5) continue;
            v.push_back({seq, plain[0], plain[1], plain[2], plain[3], plain[4],
                         std::vector<uint8_t>(plain.begin() + 5, plain.end())});
        }
        return v;
    }
    // Moves the host's tx SeqNum and tells the reader to expect the same value, so its own SeqNum
    // check does not reject the next packet.
    void set_tx_seq(uint32_t seq) {
        {
            std::lock_guard<zv_session_lock_t> g(ctx_.m_SessionLock);
            ctx_.m_Session.tx_seq = seq;
        }
        reader_.secure_expect_host_seq(seq);
    }
    uint32_t tx_seq() {
        std::lock_guard<zv_session_lock_t> g(ctx_.m_SessionLock);
        return ctx_.m_Session.tx_seq;
    }
    uint8_t message_id() {
        std::lock_guard<zv_session_lock_t> g(ctx_.m_SessionLock);
        return ctx_.m_Session.message_id;
    }
    // Byte i is i * 7 + 3, truncated to 8 bits. Chunks that are lost or reordered therefore change
    // the joined payload.
    static std::vector<uint8_t> pattern(size_t n) {
        std::vector<uint8_t> p(n);
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
        return p;
    }
    // zv_RecordSend clears the transmit buffer on every exit, so every one of its bytes must be
    // zero afterwards.
    static bool tx_buffer_clear() {
        const uint8_t* b = zv_TransmitBuffer();
        return std::all_of(b, b + ZV_TX_BUFFER_SIZE, [](uint8_t v) { return v == 0; });
    }
};

// Each packet is c + 29 bytes: the chunk, the 5 header bytes and 24 bytes of overhead. So 0 bytes
// gives 29, 1 gives 30, 1013 gives 1042, and 1014 gives 1042 then 30. An empty size list skips the
// size check.
TEST_F(ZvRecordSend, FragmentGeometry) {
    struct geometry_case {
        size_t len;
        std::vector<size_t> packet_sizes;
    };
    const geometry_case cases[] = {
        {0, {29}},   {1, {30}}, {1013, {1042}}, {1014, {1042, 30}}, {2026, {1042, 1042}}, {2027, {1042, 1042, 30}},
        {65535, {}},  // 65 fragments, the last of 705 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        reader_.clear_transfers();
        const auto payload = pattern(c.len);
        const uint32_t seq0 = tx_seq();
        const uint8_t msg0 = message_id();
        ASSERT_EQ(usb_->ProtocolWriteData(0x41, payload.data(), static_cast<uint16_t>(c.len)), STATUS_SUCCESS);
        const auto out = out_transfers();
        // The fragment count is ceil(len / 1013), with an empty payload still sending one
        // fragment. For example, 2027 gives (2027 + 1012) / 1013 = 3.
        const size_t total = c.len == 0 ? 1 : (c.len + 1012) / 1013;
        ASSERT_EQ(out.size(), total);
        if (!c.packet_sizes.empty()) {
            std::vector<size_t> sizes;
            for (const auto& t : out) sizes.push_back(t.bytes.size());
            EXPECT_EQ(sizes, c.packet_sizes);
        }
        for (const auto& t : out) {
            // Len counts everything after the Head and Len bytes, so Len + 3 equals the packet
            // size.
            const size_t len_field = static_cast<size_t>(t.bytes[1] << 8 | t.bytes[2]);
            EXPECT_EQ(len_field + 3, t.bytes.size());  // Len covers SeqNum, ciphertext, tag and BCC
        }
        const auto frags = opened(session_keys());
        ASSERT_EQ(frags.size(), total);
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < total; ++i) {
            // Fragments take consecutive SeqNums from the value before the send.
            EXPECT_EQ(frags[i].seq, seq0 + i);
            EXPECT_EQ(frags[i].more, i + 1 < total ? 1 : 0);
            EXPECT_EQ(frags[i].msg, msg0);
            EXPECT_EQ(frags[i].idx, i);
            EXPECT_EQ(frags[i].total, total);
            EXPECT_EQ(frags[i].cmd, 0x41);
            joined.insert(joined.end(), frags[i].chunk.begin(), frags[i].chunk.end());
        }
        EXPECT_EQ(joined, payload);
        EXPECT_EQ(tx_seq(), seq0 + total);
        // The message id moves once per message, not once per fragment, and wraps as a uint8_t.
        EXPECT_EQ(message_id(), static_cast<uint8_t>(msg0 + 1));
        // The reader reassembled the same command.
        const auto cmds = reader_.secure_commands();
        ASSERT_FALSE(cmds.empty());
        EXPECT_EQ(cmds.back().payload, payload);
        EXPECT_EQ(cmds.back().fragments, total);
        EXPECT_TRUE(tx_buffer_clear());
    }
    EXPECT_TRUE(reader_.secure_rejects().empty());
}

// Starting at 254, three empty messages carry ids 254, 255 and 0, and the counter is left at 1.
TEST_F(ZvRecordSend, MessageIdsCountUpAndWrapAfter255) {
    {
        std::lock_guard<zv_session_lock_t> g(ctx_.m_SessionLock);
        ctx_.m_Session.message_id = 254;
    }
    // A null payload with length 0 is accepted and sends one header-only fragment.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(usb_->ProtocolWriteData(0x41, nullptr, 0), STATUS_SUCCESS);
    const auto frags = opened(session_keys());
    ASSERT_EQ(frags.size(), 3u);
    EXPECT_EQ(frags[0].msg, 254);
    EXPECT_EQ(frags[1].msg, 255);
    EXPECT_EQ(frags[2].msg, 0);
    EXPECT_EQ(message_id(), 1);
}

// 0xFFFEFFFF is below the threshold, so the packet is sealed and sent, and the counter stops at
// the threshold itself with no rekey logged.
TEST_F(ZvRecordSend, LastSeqBelowTheThresholdStillGoesOut) {
    set_tx_seq(0xFFFEFFFFu);
    ASSERT_EQ(usb_->ProtocolWriteData(0x41, nullptr, 0), STATUS_SUCCESS);
    const auto frags = opened(session_keys());
    ASSERT_EQ(frags.size(), 1u);
    EXPECT_EQ(frags[0].seq, 0xFFFEFFFFu);
    EXPECT_EQ(tx_seq(), 0xFFFF0000u);
    EXPECT_EQ(count_lines("approaching wrap"), 0u);
}

// At the threshold the message is refused, and an in-band rekey runs instead. The reader sees a
// second session, and the host's generation moves by two.
TEST_F(ZvRecordSend, SeqAtTheThresholdRekeysInBandAndDropsTheMessage) {
    set_tx_seq(0xFFFF0000u);
    const uint32_t gen = generation();
    const auto old_keys = session_keys();
    EXPECT_EQ(usb_->ProtocolWriteData(0x41, nullptr, 0), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(count_lines("W ProtocolWriteData: SeqNum approaching wrap (0xFFFF0000); initiating in-band rekey.", 4),
              1u);
    EXPECT_EQ(count_lines("I Transport REKEY: session re-established."), 1u) << all_lines();
    EXPECT_EQ(state(), ZV_SESSION_ACTIVE);
    EXPECT_EQ(generation(), gen + 2);
    EXPECT_EQ(reader_.secure_sessions(), 2u);
    // The rekey request went out above the threshold under the old keys; the
    // pending command never went out.
    const auto frags = opened(old_keys);
    // Only one packet exists under the old keys: the rekey request, at SeqNum 0xFFFF0000. It is
    // exempt from the threshold check, which applies to every other command.
    ASSERT_EQ(frags.size(), 1u);
    EXPECT_EQ(frags[0].cmd, 0xB2);
    EXPECT_EQ(frags[0].seq, 0xFFFF0000u);
    for (const auto& c : reader_.secure_commands()) EXPECT_NE(c.cmd, 0x41);
    EXPECT_EQ(tx_seq(), 1u);  // the new session's first record number
    // A successful in-band rekey arms no transport recovery.
    EXPECT_EQ(zv_retry_calls_for_testing(&ctx_).transport_recovery, 0u);
    // The caller repeats the message on the renewed session.
    EXPECT_EQ(usb_->ProtocolWriteData(0x41, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(reader_.secure_commands().back().cmd, 0x41);
}

// 1014 bytes make two fragments. The first goes out at 0xFFFEFFFF with more = 1. The second meets
// the threshold, so the rekey runs and the message ends incomplete with STATUS_DEVICE_NOT_READY.
TEST_F(ZvRecordSend, ThresholdReachedBetweenFragmentsStopsThere) {
    set_tx_seq(0xFFFEFFFFu);
    const auto old_keys = session_keys();
    const auto payload = pattern(1014);
    EXPECT_EQ(usb_->ProtocolWriteData(0x41, payload.data(), 1014), STATUS_DEVICE_NOT_READY);
    const auto frags = opened(old_keys);
    ASSERT_EQ(frags.size(), 2u);
    EXPECT_EQ(frags[0].cmd, 0x41);
    EXPECT_EQ(frags[0].seq, 0xFFFEFFFFu);
    EXPECT_EQ(frags[0].more, 1);
    EXPECT_EQ(frags[1].cmd, 0xB2);
    EXPECT_EQ(frags[1].seq, 0xFFFF0000u);
    EXPECT_EQ(count_lines("initiating in-band rekey."), 1u);
    EXPECT_EQ(state(), ZV_SESSION_ACTIVE);
}

// The session is torn down while the first fragment of a three-fragment
// message is on the wire (as another thread would), and in one case a new
// session is at once ACTIVE: nothing more of the message is sealed, under the
// wiped keys or the new ones, with or without a transaction context.
TEST_F(ZvRecordSend, TeardownBetweenFragmentsStopsTheMessage) {
    // 3000 bytes make three fragments: 1013, 1013 and 974.
    const auto payload = pattern(3000);
    const vr_session_keys zero{};
    const struct { bool transaction, renewed; } cases[] = {{false, false}, {true, false}, {false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "transaction " << c.transaction << " renewed " << c.renewed);
        // An earlier case may have left the session torn down, so a new handshake runs before this
        // case.
        if (state() != ZV_SESSION_ACTIVE) {
            ASSERT_EQ(handshake(), STATUS_SUCCESS) << all_lines();
        }
        reader_.clear_transfers();
        clear_lines();
        bool torn = false;
        // The observer fires on the first encrypted packet and tears the session down under the
        // session lock. In the renewed case it then installs keys of 0x5A and sets ACTIVE. The
        // generation check in zv_RecordSend still stops the next fragment.
        reader_.set_out_observer([&](const vr_transfer& t) {
            if (torn || t.bytes.empty() || t.bytes[0] != VR_HEAD_ENCRYPTED) return;
            std::lock_guard<zv_session_lock_t> g(ctx_.m_SessionLock);
            zv_SessionTeardown(&ctx_.m_Session);
            if (c.renewed) {
                zv_session_keys keys;
                std::memset(&keys, 0x5A, sizeof keys);
                const uint8_t pk[ZV_PUBLIC_KEY_SIZE] = {0x04};
                zv_SessionInstall(&ctx_.m_Session, &keys, pk, pk);
                zv_SessionSetState(&ctx_.m_Session, ZV_SESSION_ACTIVE);
            }
            torn = true;
        });
        zv_xact_context_t xact{&ctx_.m_XactPhase};
        EXPECT_EQ(usb_->ProtocolWriteDataInternal(0x41, payload.data(), 3000, c.transaction ? &xact : nullptr),
                  STATUS_DEVICE_NOT_READY);
        reader_.set_out_observer(nullptr);
        // Puts the phase back to idle so the next case starts with an open gate.
        ctx_.m_XactPhase.store(ZV_XACT_PHASE_IDLE);
        const auto out = out_transfers();
        ASSERT_EQ(out.size(), 1u) << "only the fragment sent before the teardown";
        for (const auto& t : out) {
            uint32_t seq = 0;
            std::vector<uint8_t> plain;
            // The packet that did go out must not open under zero keys, so it was sealed before
            // the keys were wiped.
            EXPECT_NE(vr_open_packet(vr_keys_d2m(zero), t.bytes.data(), t.bytes.size(), &seq, &plain),
                      vr_packet_result::ok);
        }
        EXPECT_EQ(count_lines("session torn down before fragment 1; rest of the message not sent"), 1u) << all_lines();
        EXPECT_EQ(state(), c.renewed ? ZV_SESSION_ACTIVE : ZV_SESSION_TEARDOWN);
        EXPECT_TRUE(tx_buffer_clear());
    }
}

// With the reader silent, the rekey fails. ZV_RECOVERY_REKEY_FAIL is armed as a fallback, and the
// session ends in TEARDOWN while the message is still refused.
TEST_F(ZvRecordSend, FailedInBandRekeyArmsRecoveryAndStillRefuses) {
    set_tx_seq(0xFFFF0000u);
    reader_.faults().stop_answering = true;
    EXPECT_EQ(usb_->ProtocolWriteData(0x41, nullptr, 0), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(count_lines("ProtocolWriteData: in-band rekey failed (0xC00000B5); arming retry worker as fallback.", 5),
              1u)
        << all_lines();
    const auto calls = zv_retry_calls_for_testing(&ctx_);
    EXPECT_EQ(calls.transport_recovery, 1u);
    EXPECT_EQ(calls.last_reason, static_cast<uint32_t>(ZV_RECOVERY_REKEY_FAIL));
    EXPECT_EQ(state(), ZV_SESSION_TEARDOWN);
}

// Each case gives how many outbound transfers fail, whether a transaction context is passed, and
// the expected status, attempt count and warning count.
TEST_F(ZvRecordSend, TransferRetriesConsumeTheSeqAndOnlyOneAttemptInATransaction) {
    struct retry_case {
        uint32_t failures;
        bool transaction;
        NTSTATUS status;
        size_t attempts;
        size_t warnings;
    };
    // Outside a transaction there are up to three attempts. Only a failed attempt that is not the
    // last one logs a warning, so three failures still give two warnings. A transaction makes a
    // single attempt with no warning.
    const retry_case cases[] = {
        {0, false, STATUS_SUCCESS, 1, 0},
        {2, false, STATUS_SUCCESS, 3, 2},
        {3, false, STATUS_UNSUCCESSFUL, 3, 2},
        {1, true, STATUS_UNSUCCESSFUL, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        reader_.clear_transfers();
        clear_lines();
        zv_ResetTransferFailureCount();
        reader_.faults().fail_out = c.failures;
        const uint32_t seq = tx_seq();
        reader_.secure_expect_host_seq(seq);
        // The phase starts at POWER_HELD. In the transaction case it must read OUT_SUBMITTED after
        // the write.
        std::atomic<uint32_t> phase{ZV_XACT_PHASE_POWER_HELD};
        zv_xact_context_t xact{&phase};
        EXPECT_EQ(usb_->ProtocolWriteDataInternal(0x41, nullptr, 0, c.transaction ? &xact : nullptr), c.status);
        EXPECT_EQ(out_transfers().size(), c.attempts);
        EXPECT_EQ(count_lines("W BulkWrite failed(0xC0000001), try again"), c.warnings);
        if (c.warnings) {
            EXPECT_EQ(count_lines("try again (2/2)."), 1u);
        }
        // The SeqNum is taken before the transfer, so it advances by one whether the write
        // succeeded or not.
        EXPECT_EQ(tx_seq(), seq + 1);  // consumed whatever the transfer did
        if (!NT_SUCCESS(c.status)) {
            EXPECT_EQ(count_lines("ProtocolWriteData: BulkWrite failed for fragment at seq " + std::to_string(seq) +
                                      " (0xC0000001).",
                                  5),
                      1u)
                << all_lines();
        }
        if (c.transaction) {
            EXPECT_EQ(phase.load(), static_cast<uint32_t>(ZV_XACT_PHASE_OUT_SUBMITTED));
        }
        EXPECT_TRUE(tx_buffer_clear());
    }
}

// 255 * 1013 + 1 = 258316 bytes need 256 chunks. The count is checked before the session lock, so
// neither the message id nor the SeqNum moves, and nothing is sent.
TEST_F(ZvRecordSend, MoreThan255FragmentsIsRefusedBeforeAnythingMoves) {
    // ProtocolWriteData's 16-bit length cannot reach the limit; the record
    // layer's own entry can.
    const std::vector<uint8_t> big(255 * 1013 + 1, 0x5A);
    const uint8_t msg = message_id();
    const uint32_t seq = tx_seq();
    EXPECT_EQ(zv_RecordSend(usb_, 0x41, big.data(), big.size(), nullptr), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(count_lines("ProtocolWriteData: payload too large for FragHdr (258316 bytes; 256 chunks > 255).", 5), 1u)
        << all_lines();
    EXPECT_TRUE(out_transfers().empty());
    EXPECT_EQ(message_id(), msg);
    EXPECT_EQ(tx_seq(), seq);
    // Exactly 255 fragments are fine.
    reader_.secure_expect_host_seq(seq);
    // One byte less is exactly 255 full chunks, the largest message the FragHdr can number.
    EXPECT_EQ(zv_RecordSend(usb_, 0x41, big.data(), big.size() - 1, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(out_transfers().size(), 255u);
    EXPECT_EQ(reader_.secure_commands().back().fragments, 255u);
}

// Classified commands outside ACTIVE are refused and arm one key-exchange retry, except in
// bootloader mode. A plaintext command in ACTIVE is refused without arming one. With
// m_XactUncertainReason set the gate refuses. A plaintext command outside ACTIVE goes out as one
// transfer.
TEST_F(ZvRecordSend, FailClosedBothWays) {
    struct dispatch_case {
        const char* name;
        uint32_t state;
        bool bootloader;
        bool gate_closed;
        uint8_t cmd;
        NTSTATUS status;
        uint32_t retry_arms;
        size_t out;
        const char* line;
    };
    const dispatch_case cases[] = {
        {"classified in IDLE", ZV_SESSION_IDLE, false, false, 0x41, STATUS_DEVICE_NOT_READY, 1, 0,
         "ProtocolWriteData: classified cmd 0x41 rejected (session=0x"},
        {"classified in KC_PENDING", ZV_SESSION_KC_PENDING, false, false, 0x41, STATUS_DEVICE_NOT_READY, 1, 0,
         "state=2, fail-closed)."},
        {"classified in TEARDOWN, bootloader", ZV_SESSION_TEARDOWN, true, false, 0x41, STATUS_DEVICE_NOT_READY, 0, 0,
         "state=4, fail-closed)."},
        {"plaintext in ACTIVE", ZV_SESSION_ACTIVE, false, false, 0xB0, STATUS_DEVICE_NOT_READY, 0, 0,
         "ProtocolWriteData: plaintext cmd 0xB0 rejected in ACTIVE (fail-closed)."},
        {"classified with the gate closed", ZV_SESSION_ACTIVE, false, true, 0x41, STATUS_DEVICE_NOT_READY, 1, 0,
         "XACT_REJECTED operation=ProtocolWriteData"},
        {"plaintext outside ACTIVE", ZV_SESSION_TEARDOWN, false, false, 0x10, STATUS_SUCCESS, 0, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zv_retry_reset_for_testing();
        reader_.clear_transfers();
        clear_lines();
        ctx_.m_Session.state = c.state;
        ctx_.m_BootloaderMode = c.bootloader ? 1 : 0;
        ctx_.m_XactUncertainReason = c.gate_closed ? 1 : 0;
        EXPECT_EQ(usb_->ProtocolWriteData(c.cmd, nullptr, 0), c.status);
        EXPECT_EQ(zv_retry_calls_for_testing(&ctx_).kex_retry, c.retry_arms) << all_lines();
        EXPECT_EQ(out_transfers().size(), c.out);
        if (c.line) {
            EXPECT_EQ(count_lines(c.line, 5), 1u) << all_lines();
        }
    }
    // The flags are cleared so that later tests start with the bootloader mode off and the gate
    // open.
    ctx_.m_XactUncertainReason = 0;
    ctx_.m_BootloaderMode = 0;
}

}  // namespace
