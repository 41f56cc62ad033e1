// The reader's secure transport driven by hand-built host packets: key
// exchange and confirmation byte for byte, records and fragments both ways,
// what the reader drops, inline error detail, rekey, the bootloader, and
// every named fault switch.
#include "vr_secure_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "vr_host_peer.h"
#include "vr_reader.h"
#include "zvp_clock.h"
#include "zvp_testing.h"

namespace {

using bytes = std::vector<uint8_t>;

// With a fixed seed, the reader's keys repeat from one run to the next; the twin check in the
// handshake test relies on this.
vr_config seeded() {
    vr_config c;
    c.key_seed = 42;
    return c;
}

// 0x41 echoes its payload with status 0x04. 0x50 answers with as many 0x77 bytes as its first two
// payload bytes give big-endian, so {0x80, 0x00} asks for 32768.
class VrSecure : public ::testing::Test {
protected:
    void SetUp() override {
        reader_.on_command(0x41, [](const vr_command& c) { return vr_answer{0x04, c.payload}; });
        reader_.on_command(0x50, [](const vr_command& c) {
            return vr_answer{0x04, bytes(c.payload.empty() ? 0 : size_t{c.payload[0]} << 8 | c.payload[1], 0x77)};
        });
        reader_.script(0x52, 0x0A);
    }
    // The ASSERTs stop only this helper on failure, not the calling test.
    void handshake() {
        ASSERT_TRUE(host_.handshake());
        ASSERT_EQ(reader_.secure_state(), vr_secure_state::active);
    }
    // The host's last packet sealed again under a SeqNum of choice.
    bytes command_packet(uint8_t cmd, const bytes& payload, uint32_t seq) {
        return host_.seal_fragment(seq, cmd, payload);
    }
    // Keeps only the reasons, so whole reject lists can be compared at once.
    std::vector<vr_secure_reject> reject_reasons() {
        std::vector<vr_secure_reject> r;
        for (const auto& e : reader_.secure_rejects()) r.push_back(e.reason);
        return r;
    }

    // reader_ is declared before host_ because host_ is built with a reference to it. The
    // auto-advancing clock lets the late-answer test time a timeout exactly.
    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    vr_reader reader_{seeded()};
    vr_host_peer host_{reader_};
};

TEST_F(VrSecure, HandshakeIsByteExactBothWays) {
    ASSERT_EQ(host_.key_exchange(), 0x04);
    EXPECT_EQ(reader_.secure_state(), vr_secure_state::kc_pending);
    // The two transfers are the host's 0xB0 command going out and the reader's answer coming in.
    const auto t = reader_.transfers();
    ASSERT_EQ(t.size(), 2u);
    // 02 | 00 42 | 04 | 65-byte key | BCC
    const bytes& kex = t[1].bytes;
    // 70 bytes = head 1 + Len 2 + status 1 + key 65 + BCC 1, and Len 0x42 = 66 counts status and
    // key.
    ASSERT_EQ(kex.size(), 70u);
    EXPECT_EQ(bytes(kex.begin(), kex.begin() + 4), (bytes{0x02, 0x00, 0x42, 0x04}));
    // kex[4] is the first byte of the reader's key, the uncompressed prefix.
    EXPECT_EQ(kex[4], 0x04);
    EXPECT_EQ(0, std::memcmp(kex.data() + 4, host_.reader_key(), 65));
    // The reader derived what the host derived: its confirmation verifies.
    ASSERT_TRUE(host_.confirm());
    const bytes kc = reader_.transfers().back().bytes;
    // 41 bytes = 7-byte header + 17-byte plaintext (code and 16-byte value) + 16-byte tag + BCC.
    // Len 0x26 = 38 counts everything after head and Len.
    ASSERT_EQ(kc.size(), 41u);
    EXPECT_EQ(bytes(kc.begin(), kc.begin() + 7), (bytes{0x03, 0x00, 0x26, 0, 0, 0, 0}));
    EXPECT_EQ(kc[40], vr_bcc(kc.data(), 40));
    EXPECT_EQ(reader_.secure_state(), vr_secure_state::active);
    EXPECT_EQ(reader_.secure_sessions(), 1u);
    // SeqNum 0 went to the confirmation, so records start at 1.
    EXPECT_EQ(reader_.secure_tx_seq(), 1u);
    EXPECT_TRUE(reader_.secure_rejects().empty());
    // A seeded reader repeats its key in a new run but never within one.
    vr_reader twin(seeded());
    vr_host_peer other(twin);
    ASSERT_EQ(other.key_exchange(), 0x04);
    EXPECT_EQ(0, std::memcmp(other.reader_key(), host_.reader_key(), 65));
    ASSERT_EQ(other.key_exchange(), 0x04);
    EXPECT_NE(0, std::memcmp(other.reader_key(), host_.reader_key(), 65));
}

// Five keys are tried: one byte short, compressed prefix 0x02, one byte past the end, empty, and a
// point with its last coordinate byte flipped. The flipped point has the right shape but fails in
// session_keys; all five get 0x05.
TEST_F(VrSecure, MalformedHostKeysGetArgsErrorAndNoSession) {
    std::unique_ptr<vr_ecdh_key> k = vr_ecdh_key::generate();
    const bytes good(k->public_key(), k->public_key() + 65);
    bytes off_curve = good;
    off_curve[64] ^= 1;
    bytes compressed = good;
    compressed[0] = 0x02;
    bytes long_key = good;
    long_key.push_back(0);
    for (const bytes& key : {bytes(good.begin(), good.end() - 1), compressed, off_curve, long_key, bytes{}}) {
        reader_.clear_transfers();
        host_.send(vr_build_command(0xB0, key));
        EXPECT_EQ(host_.receive(), vr_build_response(0x05, {}));
        EXPECT_EQ(reader_.secure_state(), vr_secure_state::idle);
        EXPECT_EQ(reject_reasons(), std::vector<vr_secure_reject>{vr_secure_reject::bad_kex_key});
    }
}

TEST_F(VrSecure, BadHostConfirmationEndsTheHalfMadeSessionSilently) {
    struct kc_case {
        const char* name;
        std::function<bytes(vr_host_peer&)> packet;
        vr_secure_reject reason;
    };
    // Each case builds a confirmation that breaks exactly one rule. p[6] is the low SeqNum byte,
    // p[30] lies inside the tag, and p[40] is the BCC.
    const kc_case cases[] = {
        {"SeqNum 1",
         [](vr_host_peer& h) {
             bytes p = h.kc_packet();
             p[6] = 1;
             vr_reseal_tag(vr_keys_d2m(h.keys()), &p);
             return p;
         },
         vr_secure_reject::kc_packet},
        {"tag",
         [](vr_host_peer& h) {
             bytes p = h.kc_packet();
             p[30] ^= 1;
             vr_reseal_bcc(&p);
             return p;
         },
         vr_secure_reject::kc_packet},
        {"BCC",
         [](vr_host_peer& h) {
             bytes p = h.kc_packet();
             p[40] ^= 1;
             return p;
         },
         vr_secure_reject::kc_packet},
        {"code 0xB2", [](vr_host_peer& h) { return h.kc_packet(0xB2); }, vr_secure_reject::kc_code},
        {"kc_driver",
         [](vr_host_peer& h) {
             bytes plain(17, 0);
             plain[0] = 0xB1;
             // Has the correct code and length but an all-zero kc_driver, so only the value
             // comparison fails.
             return h.seal(0, plain);
         },
         vr_secure_reject::kc_mismatch},
        {"a record instead",
         [](vr_host_peer& h) {
             // Opens as SeqNum 0 but is shorter than a confirmation, so it is logged as kc_packet
             // (size_mismatch).
             return h.seal(0, {0, 0, 0, 1, 0x41});
         },
         vr_secure_reject::kc_packet},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case needs a fresh exchange, because the previous case left the reader idle.
        ASSERT_EQ(host_.key_exchange(), 0x04);
        reader_.clear_transfers();
        host_.send(c.packet(host_));
        EXPECT_EQ(reader_.pending_in(), 0u);
        EXPECT_EQ(reader_.secure_state(), vr_secure_state::idle);
        EXPECT_EQ(reject_reasons(), std::vector<vr_secure_reject>{c.reason});
    }
}

TEST_F(VrSecure, TheSameHandlersAnswerPlaintextAndEncrypted) {
    host_.send(vr_build_command(0x41, {1, 2, 3}));
    EXPECT_EQ(host_.receive(), vr_build_response(0x04, {1, 2, 3}));
    handshake();
    const auto a = host_.transact(0x41, {1, 2, 3});
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.status, 0x04);
    EXPECT_EQ(a.data, (bytes{1, 2, 3}));
    // This is the first record after the confirmation.
    EXPECT_EQ(a.seqs, std::vector<uint32_t>{1});
    const auto b = host_.transact(0x52);  // a scripted failure, no payload: Len 26
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.status, 0x0A);
    // 29 bytes = 7-byte header + 5-byte FragHdr + 16-byte tag + BCC; Len 26 is that total minus
    // head and Len.
    EXPECT_EQ(reader_.transfers().back().bytes.size(), 29u);
    EXPECT_EQ(b.seqs, std::vector<uint32_t>{2});
    const auto cmds = reader_.secure_commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].cmd, 0x41);
    EXPECT_EQ(cmds[0].payload, (bytes{1, 2, 3}));
    EXPECT_EQ(cmds[0].first_seq, 1u);
    EXPECT_EQ(cmds[1].msg, 1);
    EXPECT_EQ(cmds[1].session, 1u);
    // The plaintext log also shows the 0xB0 exchange and the two commands that arrived encrypted.
    EXPECT_EQ(reader_.commands(), (bytes{0x41, 0xB0, 0x41, 0x52}));
}

TEST_F(VrSecure, MultiFragmentCommandsAndAnswersBothWays) {
    handshake();
    bytes payload(2500);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    // 2500 bytes take three host fragments. The echo comes back as 1013 + 1013 + 474.
    const auto packets = host_.seal_command(0x41, payload);
    ASSERT_EQ(packets.size(), 3u);
    for (const bytes& p : packets) host_.send(p);
    const auto echo = host_.read_answer();
    ASSERT_TRUE(echo.ok);
    EXPECT_EQ(echo.data, payload);
    ASSERT_EQ(echo.fragments.size(), 3u);
    EXPECT_EQ(echo.fragments[0].chunk.size(), 1013u);
    EXPECT_EQ(echo.fragments[2].chunk.size(), 474u);
    ASSERT_EQ(reader_.secure_commands().size(), 1u);
    EXPECT_EQ(reader_.secure_commands()[0].fragments, 3);
    EXPECT_EQ(reader_.secure_commands()[0].payload, payload);
    // The largest answer: 32768 bytes in 33 fragments, one IN transfer each.
    reader_.clear_transfers();
    const auto big = host_.transact(0x50, {0x80, 0x00});
    ASSERT_TRUE(big.ok);
    EXPECT_EQ(big.data, bytes(32768, 0x77));
    ASSERT_EQ(big.fragments.size(), 33u);
    for (size_t i = 0; i < 33; ++i) {
        EXPECT_EQ(big.fragments[i].more, i < 32);
        EXPECT_EQ(big.fragments[i].idx, i);
        EXPECT_EQ(big.fragments[i].total, 33);
        EXPECT_EQ(big.fragments[i].msg, big.fragments[0].msg);
        EXPECT_EQ(big.fragments[i].code, 0x04);
        // The echo's three fragments used SeqNums 1 to 3, so this answer starts at 4.
        EXPECT_EQ(big.seqs[i], 4 + i);
    }
    size_t ins = 0;
    for (const auto& t : reader_.transfers()) {
        if (t.dir != vr_dir::in) continue;
        ++ins;
        // 1042 bytes = 7 + 5 + 1013 + 16 + 1, the largest sealed fragment.
        EXPECT_LE(t.bytes.size(), 1042u);
    }
    EXPECT_EQ(ins, 33u);
    // Smaller chunks when configured.
    reader_.config().answer_chunk = 2;
    const auto small = host_.transact(0x41, {1, 2, 3, 4, 5});
    ASSERT_TRUE(small.ok);
    EXPECT_EQ(small.fragments.size(), 3u);
    EXPECT_EQ(small.data, (bytes{1, 2, 3, 4, 5}));
}

TEST_F(VrSecure, DropsBadHostRecordsWithoutAnswerOrSeqAdvance) {
    handshake();
    const bytes first = command_packet(0x41, {9}, 1);
    struct drop_case {
        const char* name;
        bytes packet;
        vr_secure_reject reason;
        vr_packet_result result;
    };
    bytes bad_tag = first;
    // Byte 10 lies in the ciphertext, which the tag covers, so the result is bad_tag rather than a
    // decryption of altered bytes.
    bad_tag[10] ^= 1;
    vr_reseal_bcc(&bad_tag);
    bytes bad_bcc = first;
    bad_bcc.back() ^= 1;
    bytes short_len = first;
    short_len[2] = 25;
    const drop_case cases[] = {
        {"tag", bad_tag, vr_secure_reject::packet, vr_packet_result::bad_tag},
        {"BCC", bad_bcc, vr_secure_reject::packet, vr_packet_result::bad_bcc},
        {"Len 25", short_len, vr_secure_reject::packet, vr_packet_result::bad_length},
        {"SeqNum 2", command_packet(0x41, {9}, 2), vr_secure_reject::seq, vr_packet_result::ok},
        {"SeqNum 0", command_packet(0x41, {9}, 0), vr_secure_reject::seq, vr_packet_result::ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reader_.clear_transfers();
        host_.send(c.packet);
        EXPECT_EQ(reader_.pending_in(), 0u);
        const auto r = reader_.secure_rejects();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].reason, c.reason);
        EXPECT_EQ(r[0].packet, c.result);
    }
    // Nothing of that moved the expected SeqNum: the genuine packet 1 opens.
    host_.send(first);
    // The host's own counter is set past packet 1, which was sent by hand with command_packet.
    host_.tx_seq = 2;
    const auto a = host_.read_answer();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.data, bytes{9});
    // Replaying it is a SeqNum fault.
    reader_.clear_transfers();
    // Replaying the same packet after it was accepted counts as a SeqNum problem, and the session
    // stays active.
    host_.send(first);
    EXPECT_EQ(reject_reasons(), std::vector<vr_secure_reject>{vr_secure_reject::seq});
    EXPECT_EQ(reader_.secure_state(), vr_secure_state::active);
}

TEST_F(VrSecure, FragmentsOutOfOrderAreDroppedAndTheMessageAbandoned) {
    handshake();
    // Each packet takes the host's next SeqNum and carries its idx as its one data byte, so only
    // the FragHdr differs between cases.
    auto frag = [&](uint8_t more, uint8_t msg, uint8_t idx, uint8_t total, uint8_t cmd) {
        return host_.seal(host_.tx_seq++, vr_fragment_bytes({more, msg, idx, total, cmd, {idx}}));
    };
    struct seq_case {
        const char* name;
        std::vector<std::function<bytes()>> packets;
        std::vector<vr_secure_reject> reasons;
    };
    const seq_case cases[] = {
        {"second without first", {[&] { return frag(0, 1, 1, 2, 0x41); }}, {vr_secure_reject::reassembly}},
        {"other msg",
         {[&] { return frag(1, 1, 0, 2, 0x41); }, [&] { return frag(0, 2, 1, 2, 0x41); }},
         {vr_secure_reject::reassembly}},
        {"other total",
         {[&] { return frag(1, 1, 0, 3, 0x41); }, [&] { return frag(0, 1, 1, 2, 0x41); }},
         {vr_secure_reject::reassembly}},
        {"other cmd",
         {[&] { return frag(1, 1, 0, 2, 0x41); }, [&] { return frag(0, 1, 1, 2, 0x42); }},
         {vr_secure_reject::reassembly}},
        {"skipped idx",
         {[&] { return frag(1, 1, 0, 3, 0x41); }, [&] { return frag(0, 1, 2, 3, 0x41); }},
         {vr_secure_reject::reassembly}},
        {"restart abandons",
         {[&] { return frag(1, 1, 0, 2, 0x41); }, [&] { return frag(1, 2, 0, 2, 0x41); }},
         {vr_secure_reject::reassembly}},
        {"invalid FragHdr", {[&] { return frag(1, 1, 1, 2, 0x41); }}, {vr_secure_reject::fraghdr}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reader_.clear_transfers();
        for (const auto& p : c.packets) host_.send(p());
        EXPECT_EQ(reader_.pending_in(), 0u);
        EXPECT_EQ(reject_reasons(), c.reasons);
        EXPECT_TRUE(reader_.secure_commands().empty());
    }
    // Authentic packets with a bad header still spend their SeqNum, and a
    // complete message afterwards goes through.
    const auto a = host_.transact(0x41, {5});
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.data, bytes{5});
}

TEST_F(VrSecure, PlaintextInSessionIsRefusedAndKeyExchangeRestarts) {
    handshake();
    int calls = 0;
    reader_.on_command(0x30, [&](const vr_command&) {
        ++calls;
        return vr_answer{0x04, {1}};
    });
    host_.send(vr_build_command(0x30, {}));
    // While active, the plaintext command gets plaintext_in_session_status (0x09 here) and its
    // handler never runs. After the reset below, it gets no answer at all.
    EXPECT_EQ(host_.receive(), vr_build_response(0x09, {}));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(reject_reasons(), std::vector<vr_secure_reject>{vr_secure_reject::plaintext_in_session});
    reader_.config().plaintext_in_session_status.reset();
    host_.send(vr_build_command(0x30, {}));
    EXPECT_EQ(reader_.pending_in(), 0u);
    // A new key exchange is always heard: the host restarts after faults.
    handshake();
    EXPECT_EQ(reader_.secure_sessions(), 2u);
    EXPECT_TRUE(host_.transact(0x41, {1}).ok);
}

TEST_F(VrSecure, InlineErrorDetailPerMode) {
    struct mode_case {
        vr_inline_mode mode;
        uint8_t status;
        bytes answer;
        bytes error_trailer;  // carried by a later error answer
    };
    const mode_case cases[] = {
        {vr_inline_mode::supported,
         0x04,
         {0xE1, 0x01, 0x43, 0x00, 0x04, 0x00, 0x00, 0x00, 0x09},
         {0xE1, 0x01, 0x52, 0x01, 0x0A, 0x00, 0x01, 0x00, 0x09}},
        {vr_inline_mode::unknown_version,
         0x04,
         {0xE1, 0x02, 0x43, 0x00, 0x04, 0x00, 0x00, 0x00, 0x09},
         {0xE1, 0x02, 0x52, 0x01, 0x0A, 0x00, 0x01, 0x00, 0x09}},
        {vr_inline_mode::unsupported, 0x09, {}, {}},
        {vr_inline_mode::rejected, 0x05, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        reader_.config().inline_mode = c.mode;
        // Each handshake turns inline detail off again through end_session, so every mode starts
        // un-negotiated.
        handshake();
        const auto before = host_.transact(0x52);
        EXPECT_TRUE(before.data.empty());  // nothing negotiated yet
        const auto neg = host_.transact(0x43, {0x01});
        ASSERT_TRUE(neg.ok);
        EXPECT_EQ(neg.status, c.status);
        EXPECT_EQ(neg.data, c.answer);
        const auto err = host_.transact(0x52);
        EXPECT_EQ(err.status, 0x0A);
        EXPECT_EQ(err.data, c.error_trailer);
        EXPECT_TRUE(host_.transact(0x41, {7}).data == bytes{7});  // successes carry none
    }
    // The trailer is configurable, down to a status that disagrees.
    reader_.config().inline_mode = vr_inline_mode::supported;
    // version stays unset, so the negotiated 0x01 is used. The trailer carries status 0x0B while
    // the answer itself carries 0x0A.
    reader_.config().error_detail = {std::nullopt, 0x03, 0x0B, 0xBEEF, 0x80};
    handshake();
    host_.transact(0x43, {0x01});
    // The queued answer's data {0x11} comes first and the trailer follows it.
    reader_.queue_answer(0x0A, {0x11});
    EXPECT_EQ(host_.transact(0x41).data, (bytes{0x11, 0xE1, 0x01, 0x41, 0x03, 0x0B, 0xBE, 0xEF, 0x80, 0x09}));
}

TEST_F(VrSecure, RekeyAcknowledgesThenEndsTheSession) {
    handshake();
    const auto ack = host_.transact(0xB2);
    ASSERT_TRUE(ack.ok);
    EXPECT_EQ(ack.status, 0x04);
    EXPECT_TRUE(ack.data.empty());
    EXPECT_EQ(reader_.secure_state(), vr_secure_state::idle);
    // The reader is idle after the rekey, so a packet sealed under the old keys is logged as
    // no_session.
    host_.send(command_packet(0x41, {1}, host_.tx_seq));
    EXPECT_EQ(reader_.pending_in(), 0u);
    EXPECT_EQ(reader_.secure_rejects().back().reason, vr_secure_reject::no_session);
    handshake();
    EXPECT_TRUE(host_.transact(0x41, {1}).ok);
}

TEST_F(VrSecure, BootloaderKnowsNoSession) {
    handshake();
    reader_.config().in_bootloader = true;
    // The bootloader answers 0x30 with boot_version, drops the session and refuses a key exchange
    // with 0x09.
    host_.send(vr_build_command(0x30, {}));
    const std::string boot = reader_.config().boot_version;
    EXPECT_EQ(host_.receive(), vr_build_response(0x04, bytes(boot.begin(), boot.end())));
    EXPECT_EQ(reader_.secure_state(), vr_secure_state::idle);
    EXPECT_EQ(host_.key_exchange(), 0x09);
    host_.send(command_packet(0x41, {1}, 1));
    EXPECT_EQ(reader_.pending_in(), 0u);
    EXPECT_EQ(reader_.secure_rejects().back().reason, vr_secure_reject::no_session);
}

// Each answer fault is one line; the host sees exactly the damage named, and
// the switch is spent afterwards.
TEST_F(VrSecure, AnswerFaultSwitches) {
    struct seen {
        bytes raw;
        vr_packet_result result;
        uint32_t seq;
        bytes plain;
    };
    struct fault_case {
        const char* name;
        std::function<void(vr_faults&)> arm;
        std::function<void(const seen&, const bytes& previous)> check;
    };
    const fault_case cases[] = {
        {"corrupt_tag", [](vr_faults& f) { f.corrupt_tag = 1; },
         [](const seen& s, const bytes&) { EXPECT_EQ(s.result, vr_packet_result::bad_tag); }},
        {"corrupt_bcc", [](vr_faults& f) { f.corrupt_bcc = 1; },
         [](const seen& s, const bytes&) { EXPECT_EQ(s.result, vr_packet_result::bad_bcc); }},
        {"replay_previous", [](vr_faults& f) { f.replay_previous = 1; },
         [](const seen& s, const bytes& prev) { EXPECT_EQ(s.raw, prev); }},
        {"skip_seq", [](vr_faults& f) { f.skip_seq = 3; },
         [](const seen& s, const bytes& prev) { EXPECT_EQ(s.seq, (uint32_t{prev[6]}) + 4); }},
        {"wrong_head", [](vr_faults& f) { f.wrong_head = 0x05; },
         [](const seen& s, const bytes&) { EXPECT_EQ(s.result, vr_packet_result::bad_head); }},
        {"bad_len", [](vr_faults& f) { f.bad_len = 1040; },
         [](const seen& s, const bytes&) {
             EXPECT_EQ(s.result, vr_packet_result::bad_length);
             // 1040 is written big-endian as 0x04 0x10.
             EXPECT_EQ(s.raw[1], 0x04);
             EXPECT_EQ(s.raw[2], 0x10);
         }},
        {"truncate_fragment", [](vr_faults& f) { f.truncate_fragment = 1; },
         [](const seen& s, const bytes&) {
             EXPECT_EQ(s.result, vr_packet_result::size_mismatch);
             // 6 bytes = 5-byte FragHdr + 1 answer byte; the tag and BCC are gone.
             EXPECT_EQ(s.raw.size(), 7u + 6u);  // header and ciphertext of a 1-byte answer
         }},
        {"plaintext_while_active", [](vr_faults& f) { f.plaintext_while_active = 1; },
         [](const seen& s, const bytes&) { EXPECT_EQ(s.raw, vr_build_response(0x04, {0x66})); }},
        {"answer_status", [](vr_faults& f) { f.answer_status = 0x12; },
         [](const seen& s, const bytes&) {
             // The header reads: no more fragments, the reader's msg, idx 0, total 1, and the
             // forced status.
             EXPECT_EQ(s.plain, (bytes{0, s.plain[1], 0, 1, 0x12}));
         }},
    };
    handshake();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto normal = host_.transact(0x41, {0x66});
        ASSERT_TRUE(normal.ok);
        // The previous answer is kept for the replay check. prev[6] is its low SeqNum byte, so
        // skip_seq 3 shows up as prev + 1 + 3.
        const bytes previous = reader_.transfers().back().bytes;
        c.arm(reader_.faults());
        for (const bytes& p : host_.seal_command(0x41, {0x66})) host_.send(p);
        seen s;
        s.raw = host_.receive();
        s.result = vr_open_packet(vr_keys_m2d(host_.keys()), s.raw.data(), s.raw.size(), &s.seq, &s.plain);
        c.check(s, previous);
        // answer_status is cleared by hand here before the next case.
        reader_.faults().answer_status.reset();
        // The host's expected number is reset to the reader's last one, because a damaged or
        // skipped answer leaves the host's counter out of step.
        host_.rx_seq = reader_.secure_tx_seq() - 1;
        const auto after = host_.transact(0x41, {0x66});  // the switch is spent
        ASSERT_TRUE(after.ok);
        EXPECT_EQ(after.data, bytes{0x66});
    }
}

TEST_F(VrSecure, FragmentFaultSwitches) {
    handshake();
    const vr_fraghdr_fault hdr[] = {vr_fraghdr_fault::total_zero, vr_fraghdr_fault::idx_past_total,
                                    vr_fraghdr_fault::more_on_last, vr_fraghdr_fault::more_not_bit};
    for (vr_fraghdr_fault h : hdr) {
        SCOPED_TRACE(static_cast<int>(h));
        reader_.faults().bad_fraghdr = h;
        const auto a = host_.transact(0x41, {1});
        // The packet opens with a valid tag but its FragHdr does not parse, so the host gets no
        // fragments.
        EXPECT_EQ(a.packet, vr_packet_result::ok);  // the tag is valid, the header is not
        EXPECT_FALSE(a.ok);
        EXPECT_TRUE(a.fragments.empty());
        host_.rx_seq = reader_.secure_tx_seq() - 1;
    }
    // A chunk of 1 makes the two-byte echo come back in two fragments, and the mismatch lands on
    // the second.
    reader_.config().answer_chunk = 1;
    struct mismatch_case {
        vr_reassembly_mismatch how;
        std::function<void(const vr_fragment& first, const vr_fragment& second)> check;
    };
    const mismatch_case cases[] = {
        {vr_reassembly_mismatch::msg, [](auto& a, auto& b) { EXPECT_NE(a.msg, b.msg); }},
        {vr_reassembly_mismatch::idx, [](auto&, auto& b) { EXPECT_EQ(b.idx, 0); }},
        {vr_reassembly_mismatch::total, [](auto& a, auto& b) { EXPECT_EQ(b.total, a.total + 1); }},
        {vr_reassembly_mismatch::status, [](auto& a, auto& b) { EXPECT_NE(a.code, b.code); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.how));
        reader_.faults().mismatch_reassembly = c.how;
        for (const bytes& p : host_.seal_command(0x41, {1, 2})) host_.send(p);
        std::vector<vr_fragment> got;
        for (int i = 0; i < 2; ++i) {
            const bytes raw = host_.receive();
            uint32_t seq = 0;
            bytes plain;
            ASSERT_EQ(vr_open_packet(vr_keys_m2d(host_.keys()), raw.data(), raw.size(), &seq, &plain),
                      vr_packet_result::ok);
            vr_fragment f;
            ASSERT_TRUE(vr_parse_fragment(plain.data(), plain.size(), &f));  // each header valid alone
            got.push_back(f);
        }
        c.check(got[0], got[1]);
        EXPECT_FALSE(reader_.faults().mismatch_reassembly.has_value());
        host_.rx_seq = reader_.secure_tx_seq() - 1;
    }
}

TEST_F(VrSecure, LateDroppedAndNearWrapAnswers) {
    // The reader's first record after the confirmation is sealed as 0xFFFF0001. The host is set to
    // expect exactly that number.
    reader_.faults().seq_near_wrap = 0xFFFF0001;
    handshake();
    host_.rx_seq = 0xFFFF0000;
    const auto first = host_.transact(0x41, {1});
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.seqs, std::vector<uint32_t>{0xFFFF0001});
    reader_.faults().late_answer = 1;
    for (const bytes& p : host_.seal_command(0x41, {2})) host_.send(p);
    const uint64_t t0 = zvp_tick_ms();
    NTSTATUS st = STATUS_SUCCESS;
    // With late_answer armed, the host's receive times out after 2000 ms of simulated time, and
    // the answer comes after that.
    EXPECT_TRUE(host_.receive(1100, &st, 2000).empty());
    EXPECT_EQ(st, STATUS_IO_TIMEOUT);
    EXPECT_EQ(zvp_tick_ms() - t0, 2000u);
    const auto late = host_.read_answer();
    ASSERT_TRUE(late.ok);
    EXPECT_EQ(late.data, bytes{2});
    reader_.faults().drop_answer = 1;
    reader_.config().answer_chunk = 1;
    for (const bytes& p : host_.seal_command(0x41, {3, 4, 5})) host_.send(p);
    // With drop_answer armed, all three one-byte fragments are withheld, not just one.
    EXPECT_EQ(reader_.pending_in(), 0u);  // all three fragments dropped together
    host_.rx_seq = reader_.secure_tx_seq() - 1;
    EXPECT_TRUE(host_.transact(0x41, {6}).ok);
}

TEST_F(VrSecure, HandshakeFaultSwitches) {
    reader_.faults().kex_short_key = 1;
    const std::unique_ptr<vr_ecdh_key> k = vr_ecdh_key::generate();
    host_.send(vr_build_command(0xB0, bytes(k->public_key(), k->public_key() + 65)));
    const bytes short_kex = host_.receive();
    // Len 0x41 and 69 bytes: one byte less than the normal 70-byte answer.
    EXPECT_EQ(bytes(short_kex.begin(), short_kex.begin() + 4), (bytes{0x02, 0x00, 0x41, 0x04}));
    EXPECT_EQ(short_kex.size(), 69u);
    reader_.faults().kc_wrong_tag = 1;
    ASSERT_EQ(host_.key_exchange(), 0x04);
    EXPECT_FALSE(host_.confirm());
    uint32_t seq = 0;
    bytes plain;
    const bytes kc = reader_.transfers().back().bytes;
    // The tag of the reader's confirmation is flipped, so the host's confirm fails.
    EXPECT_EQ(vr_open_packet(vr_keys_m2d(host_.keys()), kc.data(), kc.size(), &seq, &plain), vr_packet_result::bad_tag);
    reader_.faults().kc_bad_st = 0x05;
    ASSERT_EQ(host_.key_exchange(), 0x04);
    EXPECT_FALSE(host_.confirm());
    const bytes kc2 = reader_.transfers().back().bytes;
    ASSERT_EQ(vr_open_packet(vr_keys_m2d(host_.keys()), kc2.data(), kc2.size(), &seq, &plain), vr_packet_result::ok);
    // The confirmation opens, but its status byte is the forced 0x05.
    EXPECT_EQ(plain[0], 0x05);
    // Every switch fired once and is spent, so a normal handshake now succeeds.
    handshake();  // all spent
}

}  // namespace
