// The reader's wire watch: its own classification table, and every OUT
// transfer judged from the reader's creation on, whatever a test clears.
#include "vr_wire_watch.h"

#include <gtest/gtest.h>

#include <vector>

#include "vr_host_peer.h"
#include "vr_reader.h"
#include "vr_secure_session.h"
#include "zvp_testing.h"

namespace {

using bytes = std::vector<uint8_t>;

TEST(VrWireWatch, ClassifiedTableHasTheFortyFiveCodes) {
    size_t n = 0;
    for (unsigned c = 0; c < 256; ++c) n += vr_is_classified(static_cast<uint8_t>(c));
    EXPECT_EQ(n, 45u);
    for (uint8_t c : {0x29, 0x30, 0x3F, 0x43, 0x53, 0x82, 0xA0, 0xAF, 0xB2, 0xB3, 0xC5, 0xC7})
        EXPECT_TRUE(vr_is_classified(c)) << int(c);
    // The key exchange and confirmation, firmware packets, gaps in the rows.
    for (uint8_t c : {0x00, 0x28, 0x33, 0x39, 0x3E, 0x44, 0x54, 0x83, 0xB0, 0xB1, 0xB4, 0xC6, 0xFF})
        EXPECT_FALSE(vr_is_classified(c)) << int(c);
}

class VrWire : public ::testing::Test {
protected:
    std::vector<vr_wire_fault> faults() {
        std::vector<vr_wire_fault> f;
        for (const auto& v : reader_.wire_violations()) f.push_back(v.fault);
        return f;
    }
    bytes sealed_under(const vr_session_keys& k, uint32_t seq) {
        vr_fragment f;
        f.code = 0x41;
        f.chunk = {1, 2};
        bytes out;
        EXPECT_TRUE(vr_seal_packet(vr_keys_d2m(k), seq, vr_fragment_bytes(f).data(), 6, &out));
        return out;
    }

    zvp_test_environment env_;
    vr_reader reader_;
    vr_host_peer host_{reader_};
};

TEST_F(VrWire, ClassifiedPlaintextIsCaughtEvenWhenTheTransferFailsOrIsCleared) {
    ASSERT_EQ(host_.send({0x02, 0x00, 0x01, 0x30, 0x31}), STATUS_SUCCESS);  // the bare probe passes
    host_.receive();
    EXPECT_TRUE(faults().empty());
    host_.send(vr_build_command(0x30, {0x00}));  // the version command with a payload does not
    host_.receive();
    reader_.faults().fail_out = 1;
    host_.send(vr_build_command(0x41, {1}));
    host_.send(vr_build_command(0x20, {1}));  // not classified
    reader_.clear_transfers();
    EXPECT_EQ(faults(),
              (std::vector<vr_wire_fault>{vr_wire_fault::classified_plaintext, vr_wire_fault::classified_plaintext}));
    const auto v = reader_.wire_violations();
    EXPECT_EQ(v[0].transfer, 1u);
    EXPECT_EQ(v[1].code, 0x41);
    EXPECT_EQ(reader_.wire_out_seen(), 4u);
    EXPECT_NE(reader_.wire_report().find("OUT transfer 2: classified_plaintext (code 0x41)"), std::string::npos);
}

TEST_F(VrWire, LeavingTheBootloaderInPlaintextPassesOnlyInTheBootloader) {
    const bytes leave = {0x02, 0x00, 0x02, 0x32, 0x00, 0x30};
    reader_.config().in_bootloader = true;
    host_.send(leave);  // a bootloader knows no session
    host_.receive();
    EXPECT_TRUE(faults().empty()) << reader_.wire_report();
    // Only that exact frame: entering again, or leaving with a byte more, is
    // a classified command in plaintext even in the bootloader.
    host_.send(vr_build_command(0x32, {0x01}));
    host_.send(vr_build_command(0x32, {0x00, 0x00}));
    EXPECT_EQ(faults().size(), 2u) << reader_.wire_report();
    reader_.config().in_bootloader = false;
    host_.send(vr_build_command(0x32, {0x01}));  // entering it is the application's command
    host_.send(leave);                           // and so is everything else in the application
    EXPECT_EQ(faults(), std::vector<vr_wire_fault>(4, vr_wire_fault::classified_plaintext));
}

TEST_F(VrWire, PacketsUnderZeroOrRetiredKeysAreCaught) {
    ASSERT_TRUE(host_.handshake());
    EXPECT_TRUE(host_.transact(0x41, {1}).ok);
    EXPECT_TRUE(faults().empty()) << reader_.wire_report();

    host_.send(sealed_under(vr_session_keys{}, host_.tx_seq));
    EXPECT_EQ(faults(), std::vector<vr_wire_fault>{vr_wire_fault::zero_key_packet});

    // A new key exchange retires the old session: its keys may not seal
    // anything after it, not even a confirmation-sized packet.
    const vr_session_keys old = host_.keys();
    ASSERT_TRUE(host_.handshake());
    host_.send(sealed_under(old, 2));
    EXPECT_EQ(faults().back(), vr_wire_fault::retired_key_packet);
    host_.send(host_.seal(host_.tx_seq++, {0, 0, 0, 1, 0x41}));  // the current keys are fine
    EXPECT_EQ(faults().size(), 2u);

    // A rekey retires the session it ends.
    const vr_session_keys before_rekey = host_.keys();
    EXPECT_TRUE(host_.transact(VR_CMD_REKEY).ok);
    host_.send(sealed_under(before_rekey, host_.tx_seq));
    EXPECT_EQ(faults().size(), 3u);
    EXPECT_EQ(faults().back(), vr_wire_fault::retired_key_packet);

    // Each key is set up once and starts afresh for every packet: the same
    // keys catch again.
    host_.send(sealed_under(vr_session_keys{}, host_.tx_seq));
    host_.send(sealed_under(old, 3));
    EXPECT_EQ(faults(), (std::vector<vr_wire_fault>{vr_wire_fault::zero_key_packet, vr_wire_fault::retired_key_packet,
                                                    vr_wire_fault::retired_key_packet, vr_wire_fault::zero_key_packet,
                                                    vr_wire_fault::retired_key_packet}))
        << reader_.wire_report();
}

}  // namespace
