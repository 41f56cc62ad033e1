// The virtual MCU's secure device connection driven with plaintext frames:
// the answers for each sensor type, the refusals of malformed input and of a
// type without a model certificate, and the fault switches.
#include "vr_connect.h"

#include <gtest/gtest.h>

#include "vr_exchange_testing.h"
#include "vr_mcu.h"
#include "zv_certs.h"
#include "zvp_testing.h"

namespace {

using bytes = std::vector<uint8_t>;

// Members are built in declaration order, so reader_ exists before mcu_ is built on it; state()
// reaches the connect state through the MCU.
class VrConnect : public ::testing::Test {
protected:
    vr_answer exchange(uint8_t cmd, const bytes& payload) { return vr_exchange_for_testing(reader_, cmd, payload); }
    vr_connect_state& state() { return mcu_.connect().state(); }

    zvp_test_environment env_;
    vr_reader reader_;
    vr_mcu mcu_{reader_};
};

TEST_F(VrConnect, AnswersCarryTheModelCertificateOfTheSensorType) {
    const bytes host(97, 0x42);
    // Each of these types must answer with its model certificate plus the 354 fixed bytes, byte
    // for byte equal to a direct call of vr_connect_answer.
    for (uint32_t type : {1u, 2u, 3u}) {
        state().sensor_type = type;
        const vr_answer a = exchange(0xA0, host);
        ASSERT_EQ(a.status, VR_STATUS_SUCCESS) << type;
        const zv_cert_blob model = zv_ModelCertificate(type);
        ASSERT_EQ(a.data.size(), model.size + 354) << type;
        EXPECT_EQ(a.data, vr_connect_answer(type, host));
        // Offset 32 skips the device random that comes before the certificate.
        EXPECT_TRUE(std::equal(model.der, model.der + model.size, a.data.begin() + 32)) << type;
    }
    const bytes random(32, 0x17);
    const vr_answer r = exchange(0xA1, random);
    EXPECT_EQ(r.status, VR_STATUS_SUCCESS);
    EXPECT_EQ(r.data, vr_reconnect_answer(random));
    EXPECT_NE(vr_reconnect_answer(bytes(32, 0x18)), r.data);  // bound to the host's random
    // Three connects from the loop and one reconnect; the recorded inputs are the last ones sent.
    EXPECT_EQ(state().connects, 3u);
    EXPECT_EQ(state().reconnects, 1u);
    EXPECT_EQ(state().connect_input, host);
    EXPECT_EQ(state().reconnect_input, random);
}

TEST_F(VrConnect, RefusalsAndFaults) {
    struct {
        uint8_t cmd;
        size_t input;
        uint32_t sensor_type;
        uint8_t status;
    } refused[] = {{0xA0, 96, 1, 0x05}, {0xA0, 98, 1, 0x05}, {0xA1, 31, 1, 0x05},
                   {0xA1, 33, 1, 0x05}, {0xA0, 97, 0, 0x0A}, {0xA0, 97, 4, 0x0A}};
    // Lengths one below and one above 97 and 32 give kArgsError (0x05); types 0 and 4, which have
    // no model certificate, give kExecFail (0x0A); no refusal carries data.
    for (const auto& c : refused) {
        state().sensor_type = c.sensor_type;
        const vr_answer a = exchange(c.cmd, bytes(c.input, 1));
        EXPECT_EQ(a.status, c.status) << int(c.cmd) << " " << c.input << " type " << c.sensor_type;
        EXPECT_TRUE(a.data.empty());
    }
    state().sensor_type = 1;
    state().short_answer = 1;
    state().long_answer = 1;
    EXPECT_EQ(exchange(0xA1, bytes(32, 1)).data.size(), 32u);  // one byte off, one byte on
    // Both counters were used up by the previous answer, so this one is unchanged.
    EXPECT_EQ(exchange(0xA1, bytes(32, 1)).data.size(), 32u);
    state().short_answer = 1;
    // Short alone: 32 - 1 = 31.
    EXPECT_EQ(exchange(0xA1, bytes(32, 1)).data.size(), 31u);
    state().long_answer = 1;
    // Long alone, the short counter being back at zero: 32 + 1 = 33.
    EXPECT_EQ(exchange(0xA1, bytes(32, 1)).data.size(), 33u);
    // A forced status refuses even a well-formed connect and returns no data.
    state().answer_status = 0x0A;
    const vr_answer a = exchange(0xA0, bytes(97, 1));
    EXPECT_EQ(a.status, 0x0A);
    EXPECT_TRUE(a.data.empty());
}

}  // namespace
