/*
 * Each test installs a process-wide observer that appends every record it receives to a local
 * vector, then checks which event and trace calls reach it and what the records and return codes
 * say.
 */
#include "zvp_eventlog.h"

#include <gtest/gtest.h>

#include <vector>

#include "zvp_status.h"
#include "zvp_testing.h"

namespace {

const zvp_guid kProvider = {0x771DC80D, 0xCC87, 0x462F, {0xAB, 0x19, 0x5D, 0xE0, 0xBF, 0xB1, 0x4C, 0x38}};

TEST(EventLog, RegisteredProviderReachesTheObserverZeroHandleDoesNot) {
    zvp_test_environment env;
    std::vector<zvp_event_record> seen;
    zvp_event_set_observer([&](const zvp_event_record& r) { seen.push_back(r); });
    // The fault is consumed by the next register alone, so the retry below succeeds.
    zvp_event_fault_register(ERROR_ACCESS_DENIED);
    uint64_t h = 123;
    EXPECT_EQ(zvp_event_register(kProvider, &h), ERROR_ACCESS_DENIED);
    EXPECT_EQ(h, 0u);
    ASSERT_EQ(zvp_event_register(kProvider, &h), ERROR_SUCCESS);
    EXPECT_NE(h, 0u);
    EXPECT_TRUE(zvp_event_provider_enabled(h, 0, 0));

    const char16_t text[] = u"[Driver] I hi";
    zvp_event_descriptor d{105, 0, 16, 4, 0, 1, 0x8000000000000000ull};
    EXPECT_EQ(zvp_event_write(0, d, text, sizeof text), ERROR_SUCCESS);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(zvp_event_write(h, d, text, sizeof text), ERROR_SUCCESS);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, u"[Driver] I hi");
    // data_size is the byte count passed, 28 here (13 code units plus the terminator), while text
    // stops before the terminator.
    EXPECT_EQ(seen[0].data_size, sizeof text);
    EXPECT_EQ(seen[0].descriptor.id, 105);
    EXPECT_EQ(seen[0].provider.data1, kProvider.data1);
    EXPECT_EQ(zvp_event_unregister(h), ERROR_SUCCESS);
    EXPECT_EQ(zvp_event_write(h, d, text, sizeof text), ERROR_INVALID_HANDLE);
    EXPECT_EQ(seen.size(), 1u);
}

TEST(EventLog, TraceNeedsASessionWithTheFlagAtThatLevelRecorderKeepsAll) {
    zvp_test_environment env;
    std::vector<zvp_trace_record> seen;
    zvp_trace_set_observer([&](const zvp_trace_record& r) { seen.push_back(r); });
    auto trace = [](uint8_t level, uint32_t flag) { zvp_trace_message(level, flag, "line", 5); };
    trace(2, 5);
    EXPECT_TRUE(seen.empty());  // no session
    zvp_trace_enable_session((1u << 3) | (1u << 5), 3);
    struct {
        uint8_t level;
        uint32_t flag;
        bool emitted;
    } cases[] = {{4, 3, false}, {3, 3, true}, {2, 5, true}, {3, 4, false}, {1, 1, false}, {1, 40, false}};
    for (auto& c : cases) {
        seen.clear();
        trace(c.level, c.flag);
        EXPECT_EQ(seen.size(), c.emitted ? 1u : 0u) << int(c.level) << "/" << c.flag;
    }
    seen.clear();
    // The recorder skips the session check, so flag 1 at level 4 gets through, marked in flight.
    zvp_trace_recorder_write(4, 1, "NULL", 5);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].in_flight);
    EXPECT_EQ(seen[0].text, "NULL");
    EXPECT_EQ(seen[0].length, 5u);
}

}  // namespace
