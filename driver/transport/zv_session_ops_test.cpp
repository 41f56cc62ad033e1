/*
 * Checks the session operations against a record filled with non-zero values: teardown from each
 * of the five states, generation wraparound and repeated teardown, the clamp on a corrupt
 * reassembly length, install's key layout and counter reset, and the state names. Each test builds
 * its own record through used_session, so nothing carries from one test to the next. The check
 * that the counters and the whole reassembly buffer are zero runs through expect_counters_zero.
 */
#include "zv_session_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

bool all_zero(const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + n, [](uint8_t v) { return v == 0; });
}

// A session with every field non-zero, as if it had been in use.
std::unique_ptr<zv_transport_session_t> used_session() {
    // Heap-allocated because the record embeds the 32768-byte reassembly buffer.
    auto s = std::make_unique<zv_transport_session_t>();
    s->state = ZV_SESSION_ACTIVE;
    s->generation = 7;
    std::memset(s->keys, 0xAB, sizeof s->keys);
    std::memset(s->host_public_key, 0x11, sizeof s->host_public_key);
    std::memset(s->mcu_public_key, 0x22, sizeof s->mcu_public_key);
    s->anomaly_bucket = 5;
    s->last_leak_tick = 1000;
    s->backoff_until_tick = 2000;
    s->tx_seq = 40;
    s->rx_seq = 41;
    s->seq_gap_streak = 1;
    s->rx_timeout_streak = 2;
    s->rx_io_error_streak = 3;
    s->message_id = 9;
    s->reassembly = {};
    s->reassembly.msg = 3;
    s->reassembly.total = 4;
    s->reassembly.received = 2;
    s->reassembly.status = 4;
    // The length matches the 2000 bytes filled below, so a wipe bounded by the length must zero
    // every non-zero byte, and expect_counters_zero checks all 32768.
    s->reassembly.length = 2000;
    std::memset(s->reassembly.buffer, 0x5A, 2000);
    return s;
}

void expect_counters_zero(const zv_transport_session_t& s) {
    EXPECT_EQ(s.tx_seq, 0u);
    EXPECT_EQ(s.rx_seq, 0u);
    EXPECT_EQ(s.seq_gap_streak, 0u);
    EXPECT_EQ(s.rx_timeout_streak, 0u);
    EXPECT_EQ(s.rx_io_error_streak, 0u);
    EXPECT_EQ(s.message_id, 0u);
    EXPECT_EQ(s.anomaly_bucket, 0u);
    EXPECT_EQ(s.last_leak_tick, 0u);
    EXPECT_EQ(s.backoff_until_tick, 0u);
    EXPECT_EQ(s.reassembly.length, 0u);
    EXPECT_EQ(s.reassembly.msg, 0u);
    EXPECT_EQ(s.reassembly.total, 0u);
    EXPECT_EQ(s.reassembly.received, 0u);
    EXPECT_EQ(s.reassembly.status, 0u);
    EXPECT_TRUE(all_zero(s.reassembly.buffer, sizeof s.reassembly.buffer));
}

TEST(SessionOps, TeardownWipesEverythingAndMovesGenerationFromAnyState) {
    // Values 0 to 4 cover every named state, and each pass starts from a fresh record at
    // generation 7, so 8 shows exactly one increment from any state.
    for (uint32_t state : {0u, 1u, 2u, 3u, 4u}) {
        auto s = used_session();
        s->state = state;
        zv_SessionTeardown(s.get());
        EXPECT_EQ(s->state, ZV_SESSION_TEARDOWN);
        EXPECT_EQ(s->generation, 8u) << "state " << state;
        EXPECT_TRUE(all_zero(s->keys, sizeof s->keys));
        EXPECT_TRUE(all_zero(s->host_public_key, sizeof s->host_public_key));
        EXPECT_TRUE(all_zero(s->mcu_public_key, sizeof s->mcu_public_key));
        expect_counters_zero(*s);
    }
}

TEST(SessionOps, TeardownTwiceMovesGenerationTwiceAndWrapsAtTheTop) {
    auto s = used_session();
    // The top of the 32-bit range: the first teardown wraps it to 0 and the second gives 1.
    s->generation = 0xFFFFFFFFu;
    zv_SessionTeardown(s.get());
    EXPECT_EQ(s->generation, 0u);
    zv_SessionTeardown(s.get());
    EXPECT_EQ(s->generation, 1u);
    zv_SessionTeardown(nullptr);  // no-op
}

TEST(SessionOps, TeardownClampsACorruptReassemblyLength) {
    auto s = used_session();
    // clear_reassembly clamps this to the buffer size, so the wipe stays within the 32768 bytes
    // and still covers the 2000 filled ones.
    s->reassembly.length = 0xFFFFFFFFu;
    zv_SessionTeardown(s.get());
    expect_counters_zero(*s);
}

TEST(SessionOps, InstallCopiesKeysZeroesCountersKeepsGeneration) {
    auto s = used_session();
    zv_session_keys keys;
    // Byte i holds i, so each key block is distinct, and any mismatch between the struct's field
    // order and the ZV_KEY_* indices shows up in the memcmps below.
    for (size_t i = 0; i < sizeof keys; ++i) reinterpret_cast<uint8_t*>(&keys)[i] = static_cast<uint8_t>(i);
    uint8_t host[ZV_PUBLIC_KEY_SIZE], mcu[ZV_PUBLIC_KEY_SIZE];
    std::memset(host, 0x04, sizeof host);
    std::memset(mcu, 0x05, sizeof mcu);
    zv_SessionInstall(s.get(), &keys, host, mcu);
    EXPECT_EQ(s->state, ZV_SESSION_KC_PENDING);
    // Install must leave the generation at used_session's 7.
    EXPECT_EQ(s->generation, 7u);
    EXPECT_EQ(std::memcmp(s->keys[ZV_KEY_AES_D2M], keys.aes_d2m, 32), 0);
    EXPECT_EQ(std::memcmp(s->keys[ZV_KEY_MAC_D2M], keys.mac_d2m, 32), 0);
    EXPECT_EQ(std::memcmp(s->keys[ZV_KEY_IV_D2M], keys.iv_d2m, 32), 0);
    EXPECT_EQ(std::memcmp(s->keys[ZV_KEY_AES_M2D], keys.aes_m2d, 32), 0);
    EXPECT_EQ(std::memcmp(s->keys[ZV_KEY_MAC_M2D], keys.mac_m2d, 32), 0);
    EXPECT_EQ(std::memcmp(s->keys[ZV_KEY_IV_M2D], keys.iv_m2d, 32), 0);
    EXPECT_EQ(std::memcmp(s->host_public_key, host, sizeof host), 0);
    EXPECT_EQ(std::memcmp(s->mcu_public_key, mcu, sizeof mcu), 0);
    expect_counters_zero(*s);
}

TEST(SessionOps, StateNames) {
    const struct {
        uint32_t state;
        const char* name;
    } cases[] = {{0, "IDLE"},     {1, "KEX_PENDING"}, {2, "KC_PENDING"},       {3, "ACTIVE"},
                 {4, "TEARDOWN"}, {5, "UNKNOWN"},     {0xFFFFFFFFu, "UNKNOWN"}};
    // Both 5 and 0xFFFFFFFF fall to the default case.
    for (const auto& c : cases) EXPECT_STREQ(zv_SessionStateName(c.state), c.name);
    auto s = used_session();
    // SetState changes only the state, so the generation stays 7.
    zv_SessionSetState(s.get(), ZV_SESSION_KEX_PENDING);
    EXPECT_EQ(s->state, ZV_SESSION_KEX_PENDING);
    EXPECT_EQ(s->generation, 7u);
}

}  // namespace
