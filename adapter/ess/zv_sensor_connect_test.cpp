// The sensor adapter's connect secure against the scripted driver: the
// answer's checks, the parameter block copied as passed, and two pipelines
// connecting at once.
#include <gtest/gtest.h>

#include <thread>

#include "zv_sensor_testing.h"

namespace {

TEST_F(ZvSensor, ConnectSecureChecksTheAnswerAndCopiesOnlyWhatWasPassed) {
    auto answer = [](uint32_t returned, uint32_t size_field) {
        std::vector<uint8_t> a(returned, 0x5A);
        if (returned >= 4) std::memcpy(a.data(), &size_field, 4);
        return a;
    };
    struct {
        std::vector<uint8_t> driver_answer;
        HRESULT expected;
    } cases[] = {{answer(52, 52), S_OK},
                 {answer(19, 19), WINBIO_E_INVALID_DEVICE_STATE},
                 {answer(52, 53), WINBIO_E_INVALID_DEVICE_STATE},
                 {answer(52, 0), WINBIO_E_INVALID_DEVICE_STATE}};
    // A reconnect's parameters: the 8-byte header and the random, 40 bytes,
    // followed in memory by bytes that are not the caller's.
    std::vector<uint8_t> memory(ZV_SECURE_CONNECTION_PARAMS, 0xEE);
    WINBIO_SECURE_CONNECTION_PARAMS header{40, 1, WINBIO_SCP_FLAG_RECONNECT};
    std::memcpy(memory.data(), &header, sizeof header);
    for (size_t i = 8; i < 40; ++i) memory[i] = static_cast<uint8_t>(i);
    for (const auto& c : cases) {
        driver_->connect_answer = c.driver_answer;
        WINBIO_SECURE_CONNECTION_DATA* data = nullptr;
        EXPECT_EQ(
            sensor_->ConnectSecure(&pipe_, reinterpret_cast<WINBIO_SECURE_CONNECTION_PARAMS*>(memory.data()), &data),
            c.expected);
        EXPECT_EQ(data != nullptr, c.expected == S_OK);
        if (data) {
            EXPECT_EQ(data->Size, 52u);
        }
        ASSERT_EQ(driver_->connect_input.size(), ZV_SECURE_CONNECTION_PARAMS);
        EXPECT_TRUE(std::equal(memory.begin(), memory.begin() + 40, driver_->connect_input.begin()));
        EXPECT_EQ(std::vector<uint8_t>(driver_->connect_input.begin() + 40, driver_->connect_input.end()),
                  std::vector<uint8_t>(ZV_SECURE_CONNECTION_PARAMS - 40, 0));
    }
    EXPECT_TRUE(logged("SensorAdapterConnectSecure: Invalid bytesReturned=19 (buf=3360)"));
    EXPECT_TRUE(logged("SensorAdapterConnectSecure: Invalid ConnectionData->Size=53, BytesReturned=52, Buf=3360"));
    WINBIO_SECURE_CONNECTION_DATA* data = nullptr;
    EXPECT_EQ(sensor_->ConnectSecure(&pipe_, nullptr, &data), E_POINTER);
    WINBIO_PIPELINE detached{};
    EXPECT_EQ(sensor_->ConnectSecure(&detached, &header, &data), WINBIO_E_INVALID_DEVICE_STATE);
}

// A parameter block too short for what it asks (its header; a reconnect's
// random; a connect's random and key) is refused before the driver: the
// zeroes standing in for the missing bytes would go to the MCU as the host's
// random or key. A driver failure comes back as its HRESULT with no data.
TEST_F(ZvSensor, ConnectSecureRefusesAShortBlockAndPassesOnADriverFailure) {
    WINBIO_SECURE_CONNECTION_DATA* data = nullptr;
    struct {
        uint32_t payload_size;
        uint16_t flags;
    } cases[] = {{7, 0}, {7, WINBIO_SCP_FLAG_RECONNECT}, {39, WINBIO_SCP_FLAG_RECONNECT}, {40, 0}, {104, 0}};
    std::vector<uint8_t> params(ZV_SECURE_CONNECTION_PARAMS, 0x11);
    WINBIO_SECURE_CONNECTION_PARAMS header{};
    for (const auto& c : cases) {
        header = {c.payload_size, 1, c.flags};
        std::memcpy(params.data(), &header, sizeof header);
        EXPECT_EQ(
            sensor_->ConnectSecure(&pipe_, reinterpret_cast<WINBIO_SECURE_CONNECTION_PARAMS*>(params.data()), &data),
            E_INVALIDARG)
            << c.payload_size;
    }
    EXPECT_EQ(driver_->count(ZV_IOCTL_CONNECT_SECURE), 0u);

    header = {static_cast<uint32_t>(ZV_SECURE_CONNECTION_PARAMS), 1, 0};
    std::memcpy(params.data(), &header, sizeof header);
    driver_->connect_status = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(sensor_->ConnectSecure(&pipe_, reinterpret_cast<WINBIO_SECURE_CONNECTION_PARAMS*>(params.data()), &data),
              zvp_hresult_from_error(ERROR_NOT_READY));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(driver_->count(ZV_IOCTL_CONNECT_SECURE), 1u);
}

// Two pipelines of the process connect at once: the second waits until the
// first has its answer checked, so it never clears or refills the shared
// buffer under the first.
TEST_F(ZvSensor, ASecondConnectWaitsUntilTheFirstIsDone) {
    WINBIO_PIPELINE second = pipe_;
    second.SensorContext = nullptr;
    ASSERT_EQ(sensor_->Attach(&second), S_OK);
    std::vector<uint8_t> params(ZV_SECURE_CONNECTION_PARAMS, 0);
    const WINBIO_SECURE_CONNECTION_PARAMS header{40, 1, WINBIO_SCP_FLAG_RECONNECT};
    std::memcpy(params.data(), &header, sizeof header);
    const auto* in = reinterpret_cast<const WINBIO_SECURE_CONNECTION_PARAMS*>(params.data());
    driver_->hold_connects = true;
    auto held = [&](size_t n) {
        std::unique_lock<std::mutex> lk(driver_->m);
        driver_->connect_cv.wait(lk, [&] { return driver_->held_connects.size() >= n; });
        return driver_->held_connects[n - 1];
    };
    auto answer = [](uint8_t fill) {
        std::vector<uint8_t> a(52, fill);
        const uint32_t size = 52;
        std::memcpy(a.data(), &size, 4);
        return a;
    };

    const size_t idle = env_.clock().settled_waiters();
    HRESULT first = E_FAIL, later = E_FAIL;
    WINBIO_SECURE_CONNECTION_DATA* data1 = nullptr;
    WINBIO_SECURE_CONNECTION_DATA* data2 = nullptr;
    std::thread a([&] { first = sensor_->ConnectSecure(&pipe_, in, &data1); });
    auto call1 = held(1);
    ASSERT_TRUE(env_.clock().wait_for_waiters(idle + 1));
    std::thread b([&] { later = sensor_->ConnectSecure(&second, in, &data2); });
    ASSERT_TRUE(env_.clock().wait_for_waiters(idle + 2));  // the second is blocked somewhere
    EXPECT_EQ(driver_->count(ZV_IOCTL_CONNECT_SECURE), 1u) << "the second connect reached the driver";
    const auto a1 = answer(0xA1);
    call1->finish(STATUS_SUCCESS, a1.size(), a1.data());
    a.join();
    auto call2 = held(2);
    const auto a2 = answer(0xB2);
    call2->finish(STATUS_SUCCESS, a2.size(), a2.data());
    b.join();
    EXPECT_EQ(first, S_OK);
    EXPECT_EQ(later, S_OK);
    ASSERT_NE(data2, nullptr);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(data2)[20], 0xB2);
    EXPECT_EQ(sensor_->Detach(&second), S_OK);
}

}  // namespace
