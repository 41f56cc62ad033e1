// The secure-connection request through the driver's queue against the
// virtual reader: the answer layouts byte for byte for each sensor type,
// the refusals decided before any traffic, the MCU's faults, and a connect
// while the session is down that never leaves in plaintext.
#include <cstring>

#include "vr_connect.h"
#include "zv_certs.h"
#include "zv_moc_ioctl_test_fixture.h"
#include "zv_product_features.h"
#include "zv_xact_gate.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr NTSTATUS kIoDeviceError = zvp_nt(0xC0000185);

// The platform's parameters: PayloadSize, Version, Flags, random, key, padding.
bytes params(bool reconnect, uint8_t seed = 1) {
    bytes in(108, 0);
    const uint32_t payload = reconnect ? 40 : 105;
    std::memcpy(in.data(), &payload, 4);
    in[4] = 1;
    in[6] = reconnect ? 1 : 0;
    for (size_t i = 8; i < 40; ++i) in[i] = static_cast<uint8_t>(seed + i);
    if (!reconnect) {
        in[40] = 0x04;
        for (size_t i = 41; i < 105; ++i) in[i] = static_cast<uint8_t>(seed * 3 + i);
    }
    return in;
}

uint32_t le32(const bytes& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// A product id whose feature row names this sensor type (0: none).
uint16_t pid_of_sensor(uint32_t type) {
    for (size_t i = 0; i < zv_ProductFeaturesCount(); ++i)
        if (zv_ProductFeaturesRow(i)->sensor == type) return zv_ProductFeaturesRow(i)->pid;
    return 0x0EFF;
}

class SecureConnection : public ZvMocIoctlFixture {
protected:
    // The device as a product of this sensor type; the reader answers with
    // the model certificate of the same type.
    void use_sensor_type(uint32_t type) {
        ctx()->m_Features = zv_FindProductFeatures(pid_of_sensor(type));
        connect().state().sensor_type = type;
    }
    size_t out_transfers() {
        size_t n = 0;
        for (const auto& t : reader_.transfers()) n += t.dir == vr_dir::out;
        return n;
    }
    vr_connect& connect() { return mcu_.connect(); }
};

TEST_F(SecureConnection, ConnectAnswersByteForByteForEachSensorType) {
    bring_up();
    struct {
        uint32_t type;
        uint32_t model;
        size_t size;
        uint16_t flags;  // bits other than reconnect are echoed, not read as a reconnect
    } cases[] = {{1, 809, 3264, 0}, {2, 798, 3253, 0}, {3, 800, 3255, 0x0002}};
    for (const auto& c : cases) {
        use_sensor_type(c.type);
        bytes in = params(false, static_cast<uint8_t>(c.type));
        in[6] = static_cast<uint8_t>(c.flags);
        const zv_ioctl_answer a = call(IOCTL_BIOMETRIC_CONNECT_SECURE, in, c.size);
        ASSERT_EQ(a.status, STATUS_SUCCESS) << all();
        ASSERT_EQ(a.information, c.size);
        EXPECT_EQ(le32(a.output, 0), c.size);
        EXPECT_EQ(a.output[4] | a.output[5] << 8, 1);
        EXPECT_EQ(a.output[6] | a.output[7] << 8, c.flags);
        EXPECT_EQ(le32(a.output, 8), c.model);
        EXPECT_EQ(le32(a.output, 12), 967u);
        EXPECT_EQ(le32(a.output, 16), 1114u);
        // The MCU got the random and the key, encrypted; its answer comes back
        // unparsed, then the two certificates as stored.
        const bytes host(in.begin() + 8, in.begin() + 105);
        EXPECT_EQ(connect().state().connect_input, host);
        ASSERT_FALSE(reader_.secure_commands().empty());
        EXPECT_EQ(reader_.secure_commands().back().cmd, 0xA0);
        bytes expected = {a.output.begin(), a.output.begin() + 20};
        const bytes answer = vr_connect_answer(c.type, host);
        ASSERT_EQ(answer.size(), c.model + 354u);
        expected.insert(expected.end(), answer.begin(), answer.end());
        const zv_cert_blob ca1 = zv_IntermediateCa1(), ca2 = zv_IntermediateCa2();
        expected.insert(expected.end(), ca1.der, ca1.der + ca1.size);
        expected.insert(expected.end(), ca2.der, ca2.der + ca2.size);
        EXPECT_EQ(a.output, expected);
        EXPECT_EQ(count("OnConnectSecure: done, Size=" + std::to_string(c.size) +
                        " (header=20, payload=" + std::to_string(c.size - 20) + ")"),
                  1u);
    }
    EXPECT_EQ(count("SensorType=3"), 1u);
}

TEST_F(SecureConnection, ReconnectCarriesTheSizesWithoutCertificates) {
    bring_up();
    for (uint32_t type : {1u, 2u, 3u}) {
        use_sensor_type(type);
        const bytes in = params(true, static_cast<uint8_t>(type));
        const zv_ioctl_answer a = call(IOCTL_BIOMETRIC_CONNECT_SECURE, in, 52);
        ASSERT_EQ(a.status, STATUS_SUCCESS) << all();
        ASSERT_EQ(a.information, 52u);
        EXPECT_EQ(le32(a.output, 0), 52u);
        EXPECT_EQ(a.output[6] | a.output[7] << 8, 1);  // the reconnect flag echoed
        EXPECT_EQ(le32(a.output, 8), zv_ModelCertificate(type).size);
        EXPECT_EQ(le32(a.output, 12), 967u);
        EXPECT_EQ(le32(a.output, 16), 1114u);
        const bytes random(in.begin() + 8, in.begin() + 40);
        EXPECT_EQ(connect().state().reconnect_input, random);
        EXPECT_EQ(bytes(a.output.begin() + 20, a.output.end()), vr_reconnect_answer(random));
    }
    EXPECT_EQ(connect().state().connects, 0u);
}

// Every refusal is decided before anything reaches the reader.
TEST_F(SecureConnection, RefusalsSendNothing) {
    bring_up();
    struct {
        const char* what;
        uint32_t sensor_type;
        bool reconnect;
        size_t in_len;
        size_t out_len;
        NTSTATUS status;
        const char* line;
    } cases[] = {
        {"connect, one byte short", 1, false, 108, 3263, STATUS_BUFFER_TOO_SMALL,
         "output buffer too small (have=3263, need=3264)"},
        {"reconnect, one byte short", 2, true, 108, 51, STATUS_BUFFER_TOO_SMALL,
         "output buffer too small (have=51, need=52)"},
        {"no product-feature entry", 0, false, 108, 3360, STATUS_INVALID_DEVICE_STATE,
         "CA blobs not found (SensorType=0)"},
        {"sensor type above 3", 4, true, 108, 3360, STATUS_INVALID_DEVICE_STATE, "CA blobs not found (SensorType=4)"},
        {"input short", 1, false, 107, 3360, STATUS_BUFFER_TOO_SMALL, "WdfRequestRetrieveInputBuffer failed"},
        {"output under the header", 1, true, 108, 19, STATUS_BUFFER_TOO_SMALL, "WdfRequestRetrieveOutputBuffer failed"},
    };
    zv_product_features_t type4 = *zv_FindProductFeatures(0x0E01);
    type4.sensor = 4;
    for (const auto& c : cases) {
        if (c.sensor_type == 4)
            ctx()->m_Features = &type4;
        else
            use_sensor_type(c.sensor_type);
        reader_.clear_transfers();
        clear_lines();
        bytes in = params(c.reconnect);
        in.resize(c.in_len);
        const zv_ioctl_answer a = call(IOCTL_BIOMETRIC_CONNECT_SECURE, in, c.out_len);
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.information, 0u) << c.what;
        EXPECT_TRUE(reader_.transfers().empty()) << c.what;
        EXPECT_EQ(count(c.line), 1u) << c.what << "\n" << all();
    }
    use_sensor_type(1);
    EXPECT_EQ(connect().state().connects + connect().state().reconnects, 0u);
}

TEST_F(SecureConnection, McuFaultsFailTheRequestWithNothingReturned) {
    bring_up();
    struct {
        const char* what;
        bool reconnect;
        uint32_t short_answer;
        uint32_t long_answer;
        std::optional<uint8_t> status;
        NTSTATUS expected;
    } cases[] = {
        {"reconnect answered with 31 bytes", true, 1, 0, {}, kIoDeviceError},
        {"connect answered one byte short", false, 1, 0, {}, kIoDeviceError},
        {"reconnect answered with 33 bytes", true, 0, 1, {}, kIoDeviceError},
        {"connect answered one byte long", false, 0, 1, {}, kIoDeviceError},
        {"reconnect refused by the MCU", true, 0, 0, 0x0A, STATUS_INTERNAL_ERROR},
        {"connect refused by the MCU", false, 0, 0, 0x05, STATUS_INTERNAL_ERROR},
    };
    for (const auto& c : cases) {
        connect().state().short_answer = c.short_answer;
        connect().state().long_answer = c.long_answer;
        connect().state().answer_status = c.status;
        const zv_ioctl_answer a = call(IOCTL_BIOMETRIC_CONNECT_SECURE, params(c.reconnect), 3360);
        EXPECT_EQ(a.status, c.expected) << c.what << "\n" << all();
        EXPECT_EQ(a.information, 0u) << c.what;
    }
    EXPECT_EQ(count("ProtocolReadData length mismatch (expect=32, got=31)"), 1u);
    EXPECT_EQ(count("ProtocolReadData length mismatch (expect=1163, got=1162)"), 1u);
    // A longer answer is not cut to the expected length and relayed.
    EXPECT_EQ(count("ProtocolReadData length mismatch (expect=32, got=33)"), 1u);
    EXPECT_EQ(count("ProtocolReadData length mismatch (expect=1163, got=1164)"), 1u);
    // The session survives an MCU refusal: the next connect goes through.
    connect().state().answer_status.reset();
    EXPECT_EQ(call(IOCTL_BIOMETRIC_CONNECT_SECURE, params(false), 3360).information, 3264u);
}

// A connect answer that comes late fails the request, and the requests after
// it never take the stale answer for theirs: each fails with nothing
// returned (the transport drains the pipe and finds itself out of step) or
// returns its own answer.
TEST_F(SecureConnection, ALateAnswerIsNeverTakenForTheNextOne) {
    bring_up();
    reader_.faults().late_answer = 1;
    zv_ioctl_answer a = call(IOCTL_BIOMETRIC_CONNECT_SECURE, params(false), 3360);
    EXPECT_EQ(a.status, STATUS_IO_TIMEOUT) << all();
    EXPECT_EQ(a.information, 0u);
    for (uint8_t seed : {9, 10}) {
        const bytes in = params(true, seed);
        a = call(IOCTL_BIOMETRIC_CONNECT_SECURE, in, 52);
        if (!NT_SUCCESS(a.status)) {
            EXPECT_EQ(a.information, 0u);
            continue;
        }
        ASSERT_EQ(a.information, 52u);
        EXPECT_EQ(bytes(a.output.begin() + 20, a.output.end()), vr_reconnect_answer({in.begin() + 8, in.begin() + 40}));
    }
    EXPECT_GE(count("DrainBulkInResidual: discarded"), 1u) << all();
}

// While the session is being recovered the connect is refused: a closed gate
// before any traffic, a session that is not ACTIVE by the transport, and in
// neither case does 0xA0 leave in plaintext (the fixture checks the wire).
TEST_F(SecureConnection, ConnectDuringRecoveryNeverGoesOutInPlaintext) {
    bring_up();
    // No new session can be made, so each connect waits out the retry
    // worker's round in the stopped queue and is then refused.
    reader_.faults().kex_short_key = 1000;
    ctx()->m_XactUncertainReason.store(ZV_XACT_REASON_READ_FAILURE);
    zv_ioctl_answer a = call(IOCTL_BIOMETRIC_CONNECT_SECURE, params(false), 3360);
    EXPECT_EQ(a.status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(out_transfers(), 0u);
    ctx()->m_XactUncertainReason.store(ZV_XACT_REASON_NONE);

    for (uint32_t state : {ZV_SESSION_TEARDOWN, ZV_SESSION_IDLE, ZV_SESSION_KEX_PENDING}) {
        set_session_state(state);
        a = call(IOCTL_BIOMETRIC_CONNECT_SECURE, params(state == ZV_SESSION_IDLE), 3360);
        EXPECT_EQ(a.status, STATUS_DEVICE_NOT_READY) << state;
        EXPECT_EQ(a.information, 0u);
    }
    EXPECT_EQ(connect().state().connects + connect().state().reconnects, 0u);
    for (const auto& t : reader_.transfers()) {
        const bool plaintext = t.dir == vr_dir::out && t.bytes.size() > 3 && t.bytes[0] == VR_HEAD_PLAINTEXT;
        EXPECT_FALSE(plaintext && t.bytes[3] == 0xA0);
    }
}

}  // namespace
