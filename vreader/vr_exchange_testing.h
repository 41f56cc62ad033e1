// Test support: one plaintext command frame through the reader's USB side,
// and the answer's status and data (status 0xFF when no whole frame came).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vr_reader.h"

inline vr_answer vr_exchange_for_testing(vr_reader& reader, uint8_t cmd, const std::vector<uint8_t>& payload) {
    const std::vector<uint8_t> frame = vr_build_command(cmd, payload);
    uint32_t moved = 0;
    EXPECT_EQ(reader.bulk_out(0x01, frame.data(), static_cast<uint32_t>(frame.size()), 1000, &moved), STATUS_SUCCESS);
    std::vector<uint8_t> in(4096);
    EXPECT_EQ(reader.bulk_in(0x81, in.data(), static_cast<uint32_t>(in.size()), 1000, &moved), STATUS_SUCCESS);
    in.resize(moved);
    if (in.size() < 5) return {0xFF, {}};
    return {in[3], std::vector<uint8_t>(in.begin() + 4, in.end() - 1)};
}
