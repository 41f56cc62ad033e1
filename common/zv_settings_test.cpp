// The settings reader and writer, and the event-provider registration.
#include "zv_settings.h"

#include <gmock/gmock.h>

#include <cstring>

#include "zv_log_test_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

class ZvSettingsTest : public ZvLogFixture {};

std::string tagged(const std::string& text) { return std::string("[") + ZV_TAG + "] " + text; }

// Each case stores "probe" with the given type and bytes, presets the four output bytes to 0xEE,
// then checks the result and all four bytes. A value that fits copies its raw bytes whatever its
// type and leaves the rest untouched: the three bytes of "ab" plus terminator leave out[3] at
// 0xEE. A five-byte value fails just like a missing one, and the output stays all 0xEE.
TEST_F(ZvSettingsTest, ReadReturnsUpToFourRawBytesOrFailsWithItsLine) {
    struct read_case {
        const char* what;
        uint32_t type;  // ZVP_REG_NONE: value not stored
        std::vector<uint8_t> stored;
        int result;
        std::vector<uint8_t> out;  // caller presets 0xEE bytes
        const char* line;          // information line, or nullptr
    };
    const read_case cases[] = {
        {"dword", ZVP_REG_DWORD, {0x78, 0x56, 0x34, 0x12}, 0, {0x78, 0x56, 0x34, 0x12}, nullptr},
        {"binary of 4", ZVP_REG_BINARY, {1, 2, 3, 4}, 0, {1, 2, 3, 4}, nullptr},
        {"binary of 2 fills its own bytes", ZVP_REG_BINARY, {0xAA, 0xBB}, 0, {0xAA, 0xBB, 0xEE, 0xEE}, nullptr},
        {"string \"ab\" with terminator", ZVP_REG_SZ, {'a', 'b', 0}, 0, {'a', 'b', 0, 0xEE}, nullptr},
        {"binary of 5", ZVP_REG_BINARY, {1, 2, 3, 4, 5}, 1, {0xEE, 0xEE, 0xEE, 0xEE}, "I RegKey not found(234)"},
        {"value missing", ZVP_REG_NONE, {}, 1, {0xEE, 0xEE, 0xEE, 0xEE}, "I RegKey not found(2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Storing "other" makes the key exist, so each failure here is about the value and logs
        // the form with an error code in parentheses, not the "not found." form that the
        // missing-key test expects.
        clear();
        set_dword("other", 1);  // the key exists
        if (c.type != ZVP_REG_NONE) set_value("probe", c.type, c.stored.data(), static_cast<uint32_t>(c.stored.size()));
        uint8_t out[4];
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(ReadRegKeyValue(ZV_SETTINGS_KEY, "probe", out), c.result);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 4), c.out);
        // A failing case must log exactly one tagged information line at level 2; a successful
        // read must log nothing.
        if (c.line) {
            EXPECT_THAT(messages(), ElementsAre(tagged(c.line)));
            EXPECT_EQ(lines_[0].level, 2);
        } else {
            EXPECT_THAT(lines_, IsEmpty());
        }
        // The probe value is deleted after every case, so a later case that stores nothing cannot
        // find a leftover value.
        zvp_reg_key* key = nullptr;
        ASSERT_EQ(zvp_reg_open_key(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, ZVP_KEY_WRITE, &key), ERROR_SUCCESS);
        zvp_reg_delete_value(key, "probe");
        zvp_reg_close_key(key);
    }
}

// Nothing creates the key, so both reads fail, each logs its own level-2 line, and v keeps its
// preset 7. The final open shows that a read never creates the key.
TEST_F(ZvSettingsTest, MissingKeyLogsEachAttemptAndCreatesNothing) {
    uint32_t v = 7;
    EXPECT_EQ(ReadRegKeyValue(ZV_SETTINGS_KEY, "fplog", &v), 1);
    EXPECT_EQ(ReadRegKeyValue(ZV_SETTINGS_KEY, "drvlevel", &v), 1);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(lines_.size(), 2u);
    for (const auto& l : lines_) {
        EXPECT_EQ(l.level, 2);
        EXPECT_EQ(message_of(l.line), tagged("I RegKey not found.\n"));
    }
    zvp_reg_key* key = nullptr;
    EXPECT_EQ(zvp_reg_open_key(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, ZVP_KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

// The injected fault hits only the next open. The value exists but is never reached, so the read
// fails, v stays 0, and the error form at level 5 names the function and its source line.
TEST_F(ZvSettingsTest, OtherOpenErrorsUseTheErrorForm) {
    set_dword("fplog", 1);
    zvp_reg_fault_next_open(ERROR_ACCESS_DENIED);
    uint32_t v = 0;
    EXPECT_EQ(ReadRegKeyValue(ZV_SETTINGS_KEY, "fplog", &v), 1);
    EXPECT_EQ(v, 0u);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].level, 5);
    EXPECT_THAT(lines_[0].line, MatchesRegex(".*\\] E error at ReadRegKeyValue\\[zv_settings\\.cpp:[0-9]+\\]: "
                                             "Error opening key\\.\n\n"));
}

// Writing twice checks that the second write overwrites the first. The query buffer allows 8
// bytes, so a value stored wider than a DWORD would show in size.
TEST_F(ZvSettingsTest, WriteCreatesTheKeyAndStoresADword) {
    EXPECT_EQ(WriteRegKeyValue(ZV_SETTINGS_KEY, "MatchFailLimit", 9), 0);
    EXPECT_EQ(WriteRegKeyValue(ZV_SETTINGS_KEY, "MatchFailLimit", 11), 0);
    zvp_reg_key* key = nullptr;
    ASSERT_EQ(zvp_reg_open_key(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, ZVP_KEY_READ, &key), ERROR_SUCCESS);
    uint32_t type = 0, size = 8, v = 0;
    uint8_t data[8] = {};
    EXPECT_EQ(zvp_reg_query_value(key, "MatchFailLimit", &type, data, &size), ERROR_SUCCESS);
    zvp_reg_close_key(key);
    memcpy(&v, data, 4);
    EXPECT_EQ(type, uint32_t{ZVP_REG_DWORD});
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(v, 11u);
    EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(ZvSettingsTest, WriteReportsAKeyThatCannotBeOpened) {
    zvp_reg_fault_next_open(ERROR_ACCESS_DENIED);
    EXPECT_EQ(WriteRegKeyValue(ZV_SETTINGS_KEY, "fplog", 1), 1);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].level, 5);
    // The write's error form ends with the failing code in parentheses, here the injected
    // ERROR_ACCESS_DENIED.
    EXPECT_THAT(lines_[0].line, MatchesRegex(".*\\] E error at WriteRegKeyValue\\[zv_settings\\.cpp:[0-9]+\\]: "
                                             "Failed to open or create registry key\\. \\(5\\)\n\n"));
}

// The fixture has already registered the provider, so the handle is nonzero. A single information
// log yields one event, whose provider GUID is compared field by field.
TEST_F(ZvSettingsTest, EventRegistrationStoresTheHandleAndUsesTheProviderGuid) {
    EXPECT_NE(zv_event_handle(), 0u);
    ZV_LOG_I("hello");
    ASSERT_EQ(events_.size(), 1u);
    const zvp_guid& g = events_[0].provider;
    EXPECT_EQ(g.data1, 0x771DC80Du);
    EXPECT_EQ(g.data2, 0xCC87);
    EXPECT_EQ(g.data3, 0x462F);
    const uint8_t tail[8] = {0xAB, 0x19, 0x5D, 0xE0, 0xBF, 0xB1, 0x4C, 0x38};
    EXPECT_EQ(memcmp(g.data4, tail, 8), 0);

    // Once unregistered, logging still works but emits no event; the count stays at the one from
    // before.
    zv_event_unregister();
    EXPECT_EQ(zv_event_handle(), 0u);
    zv_event_unregister();  // a zero handle is left alone
    ZV_LOG_I("unregistered");
    EXPECT_EQ(events_.size(), 1u);
}

// Unregistering and clearing first let the faulted registration start from a zero handle. It logs
// the code in hex and emits no event.
TEST_F(ZvSettingsTest, FailedRegistrationLogsAndLeavesAZeroHandle) {
    zv_event_unregister();
    clear();
    zvp_event_fault_register(0x57);
    zv_event_register();
    EXPECT_EQ(zv_event_handle(), 0u);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_THAT(lines_[0].line, MatchesRegex(".*\\] E error at zv_event_register\\[zv_event\\.cpp:[0-9]+\\]: "
                                             "EventRegister error 0x57\n"));
    EXPECT_THAT(events_, IsEmpty());
}

}  // namespace
