// The reader's power and wedges: a power cut ends the session (its keys
// retired for the wire check) and loses what was queued, except the stale
// bytes asked for; each wedge is cleared only by its own reset.
#include <gtest/gtest.h>

#include "vr_host_peer.h"
#include "vr_reader.h"
#include "zvp_clock.h"
#include "zvp_testing.h"

namespace {

using bytes = std::vector<uint8_t>;

class VrPower : public ::testing::Test {
protected:
    void SetUp() override {
        reader_.on_command(0x41, [](const vr_command& c) { return vr_answer{0x04, c.payload}; });
    }
    void handshake() {
        ASSERT_TRUE(host_.handshake());
        ASSERT_EQ(reader_.secure_state(), vr_secure_state::active);
    }
    bytes command_packet(uint8_t cmd, const bytes& payload, uint32_t seq) {
        return host_.seal_fragment(seq, cmd, payload);
    }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    vr_reader reader_;
    vr_host_peer host_{reader_};
};

TEST_F(VrPower, PowerLossEndsTheSessionAndLeavesOnlyTheStaleBytes) {
    handshake();
    reader_.queue_in({0x01, 0x02});  // lost with the power
    reader_.faults().stale_after_power = {0xEE, 0xEE, 0xEE};
    reader_.power_lost();
    EXPECT_FALSE(reader_.powered());
    EXPECT_EQ(reader_.secure_state(), vr_secure_state::idle);
    NTSTATUS st = STATUS_SUCCESS;
    host_.receive(64, &st, 10);
    EXPECT_EQ(st, STATUS_DEVICE_REMOVED);
    reader_.power_restored();
    EXPECT_EQ(host_.receive(64, &st, 10), (bytes{0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(reader_.pending_in(), 0u);
    // The host still holding the old keys: its packet is dropped and is a
    // wire violation (sealed under a session the reader retired).
    EXPECT_TRUE(reader_.wire_violations().empty());
    EXPECT_EQ(host_.send(command_packet(0x41, {1}, host_.tx_seq)), STATUS_SUCCESS);
    EXPECT_EQ(reader_.pending_in(), 0u);
    ASSERT_EQ(reader_.wire_violations().size(), 1u);
    EXPECT_EQ(reader_.wire_violations()[0].fault, vr_wire_fault::retired_key_packet);
    EXPECT_EQ(reader_.counters().power_losses, 1u);
}

TEST_F(VrPower, EachWedgeClearsOnlyWithItsReset) {
    struct wedge_case {
        const char* name;
        bool pipe_wedge;
        bool cleared_by_pipe_reset;
    } cases[] = {{"pipe", true, true}, {"port", false, false}};
    for (const wedge_case& c : cases) {
        SCOPED_TRACE(c.name);
        (c.pipe_wedge ? reader_.faults().wedge_until_pipe_reset : reader_.faults().wedge_until_port_reset) = true;
        const uint64_t t0 = zvp_tick_ms();
        EXPECT_EQ(host_.key_exchange(), 0);  // swallowed; the read waits out its time-out
        EXPECT_EQ(zvp_tick_ms() - t0, 2000u);
        reader_.reset_pipe(0x01);  // the OUT pipe clears nothing
        EXPECT_EQ(host_.key_exchange(), 0);
        reader_.reset_pipe(0x81);
        EXPECT_EQ(host_.key_exchange() == 0x04, c.cleared_by_pipe_reset);
        reader_.reset_port();
        EXPECT_EQ(host_.key_exchange(), 0x04);
    }
}

}  // namespace
