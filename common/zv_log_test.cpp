// The print routine: threshold, line format, truncation, and what each level
// hands to the event provider, the software trace and the file.
#include "zv_log.h"

#include <gmock/gmock.h>

#include <cstring>
#include <thread>

#include "zv_log_test_fixture.h"
#include "zvp_sync.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keyword bits expected on events 105 and 106. They are written out here so the test checks the
// values rather than the sink's own constants.
constexpr uint64_t kMainKeyword = 0x8000000000000000ull;
constexpr uint64_t kSecondKeyword = 0x4000000000000000ull;

// Adds nothing to the fixture, so each test starts with a fresh machine, a reset log and every
// sink observed.
class ZvLogTest : public ZvLogFixture {};

// The last wrapped line of a log file.
std::string last_file_line(const std::string& content) {
    // The last "<font" starts the last wrapped line; a file with none gives an empty string.
    const size_t end = content.rfind("<font");
    return end == std::string::npos ? std::string() : content.substr(end);
}

TEST_F(ZvLogTest, EachLevelReachesItsSinksAsTheTableSays) {
    struct level_case {
        uint8_t level;
        const char* colour;
        uint8_t event_level;
        bool second_event;
        uint8_t trace_level;
        uint32_t trace_flag;
    };
    // The expected table is spelled out literally, so any change to the sinks' level table fails
    // here.
    const level_case cases[] = {
        {0, "#454545", 5, false, 4, 1},
        {1, "#454545", 5, false, 4, 2},
        {2, "#454545", 4, false, 4, 3},
        {3, "#0090CE", 4, true, 4, 3},
        {4, kZvComponent.warning_colour, 3, false, 3, 4},
        {5, "#FF0000", 2, false, 2, 5},
    };
    // File logging at level 0 lets every level's file line be compared as well.
    enable_file_log(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << int{c.level});
        // Each level is checked against only the records of its own print.
        clear();
        zv_log_print(c.level, "[%s] X message %d", ZV_TAG, c.level);
        ASSERT_EQ(lines_.size(), 1u);
        const std::string line = lines_[0].line;
        EXPECT_EQ(lines_[0].level, c.level);
        // Widening each byte to a char16_t matches the event text only because the line is ASCII;
        // the code page conversion has its own test.
        const std::u16string text(line.begin(), line.end());  // ASCII only

        ASSERT_EQ(events_.size(), c.second_event ? 2u : 1u);
        const zvp_event_descriptor& d = events_[0].descriptor;
        EXPECT_EQ(d.id, 105);
        EXPECT_EQ(d.version, 0);
        EXPECT_EQ(d.channel, 16);
        EXPECT_EQ(d.level, c.event_level);
        EXPECT_EQ(d.opcode, 0);
        EXPECT_EQ(d.task, kZvComponent.event_task);
        EXPECT_EQ(d.keyword, kMainKeyword);
        EXPECT_EQ(events_[0].text, text);
        // The event data is UTF-16 with its terminator: two bytes per character plus two.
        EXPECT_EQ(events_[0].data_size, (line.size() + 1) * 2);
        if (c.second_event) {
            const zvp_event_descriptor& s = events_[1].descriptor;
            EXPECT_EQ(s.id, 106);
            EXPECT_EQ(s.version, 0);
            EXPECT_EQ(s.channel, 9);
            EXPECT_EQ(s.level, 4);
            EXPECT_EQ(s.opcode, 0);
            EXPECT_EQ(s.task, kZvComponent.event_task);
            EXPECT_EQ(s.keyword, kSecondKeyword);
            EXPECT_EQ(events_[1].text, text);
        }

        // A session trace, and in the driver one more in the in-flight recorder.
        ASSERT_EQ(traces_.size(), kZvComponent.in_flight_recorder ? 2u : 1u);
        for (const auto& t : traces_) {
            EXPECT_EQ(t.level, c.trace_level);
            EXPECT_EQ(t.flag, c.trace_flag);
            EXPECT_EQ(t.text, line);
            // The trace length counts the terminating NUL.
            EXPECT_EQ(t.length, line.size() + 1);
        }
        // The first trace is always the session's, and any recorder copy comes after it.
        EXPECT_FALSE(traces_[0].in_flight);

        // The file line is wrapped in the colour of the level's table row.
        EXPECT_EQ(last_file_line(read_file(part_path(1))),
                  std::string("<font color=") + c.colour + ">" + line + "</font><br>\n");
    }
}

TEST_F(ZvLogTest, TraceHonoursTheSessionLevelAndFlags) {
    zvp_trace_enable_session(1u << 4, 3);  // warnings only
    for (uint8_t level : {2, 3, 4, 5}) zv_log_print(level, "[%s] X %d", ZV_TAG, level);
    std::vector<uint32_t> session_flags;
    for (const auto& t : traces_)
        if (!t.in_flight) session_flags.push_back(t.flag);
    // Only flag 4, used by warnings, is enabled: levels 2 and 3 use flag 3 and errors use flag 5,
    // so the session sees one trace.
    EXPECT_THAT(session_flags, ElementsAre(4u));
    const size_t recorded = kZvComponent.in_flight_recorder ? 4 : 0;  // the recorder keeps all four
    EXPECT_EQ(traces_.size(), 1 + recorded);
}

TEST_F(ZvLogTest, LevelsAboveFiveAreFormattedButReachNoSink) {
    enable_file_log(0);
    const std::string before = read_file(part_path(1));
    clear();
    // Levels above 5 still pass the threshold and are formatted, so lines_ gets all four, yet no
    // sink receives them.
    for (int level : {6, 7, 200, 255}) zv_log_print(static_cast<uint8_t>(level), "[%s] X %d", ZV_TAG, level);
    EXPECT_EQ(lines_.size(), 4u);
    EXPECT_THAT(events_, IsEmpty());
    EXPECT_THAT(traces_, IsEmpty());
    EXPECT_EQ(read_file(part_path(1)), before);
}

TEST_F(ZvLogTest, BeforeInitLevelsFromTwoReachEventAndTraceButNoFile) {
    // Before init, levels 0 and 1 are not even formatted: nothing is captured.
    zv_log_print(0, "[%s] V hidden", ZV_TAG);
    zv_log_print(1, "[%s] D hidden", ZV_TAG);
    EXPECT_THAT(lines_, IsEmpty());
    EXPECT_THAT(events_, IsEmpty());
    EXPECT_THAT(traces_, IsEmpty());

    zv_log_print(2, "[%s] I shown", ZV_TAG);
    EXPECT_THAT(messages(), ElementsAre(std::string("[") + ZV_TAG + "] I shown"));
    EXPECT_EQ(events_.size(), 1u);
    EXPECT_FALSE(traces_.empty());
    // Before init the file sink is off, so no log directory exists.
    EXPECT_FALSE(host_exists("C:\\zerinova"));
}

// The lowest level that passes, probed by printing every level; 6 = none.
uint8_t probe_threshold(std::vector<zv_captured_line>& lines) {
    // Lines from earlier start-up are dropped first. Levels are printed in ascending order, so the
    // first captured line carries the lowest passing level.
    lines.clear();
    for (int level = 0; level <= 5; ++level) zv_log_print(static_cast<uint8_t>(level), "probe %d", level);
    return lines.empty() ? 6 : lines.front().level;
}

TEST_F(ZvLogTest, InitSetsThresholdAndFileSinkFromSettings) {
    struct init_case {
        const char* name;
        bool has_fplog;
        uint32_t fplog;
        bool has_level;
        uint32_t level;
        uint8_t threshold;  // 0xFF: the profile's threshold without fplog
        bool file_on;
    };
    // Any fplog other than 1 leaves the file off and keeps the profile's threshold. With fplog 1,
    // a missing level means 0, and only the low byte of the value counts, so 0x104 gives 4.
    const init_case cases[] = {
        {"fplog absent", false, 0, true, 0, 0xFF, false},
        {"fplog 0", true, 0, true, 0, 0xFF, false},
        {"fplog 2", true, 2, true, 0, 0xFF, false},
        {"fplog 1, level absent", true, 1, false, 0, 0, true},
        {"fplog 1, level 3", true, 1, true, 3, 3, true},
        {"fplog 1, level 5", true, 1, true, 5, 5, true},
        {"fplog 1, level 0x104 keeps its low byte", true, 1, true, 0x104, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.has_fplog) set_dword("fplog", c.fplog);
        if (c.has_level) set_dword(kZvComponent.level_value, c.level);
        zv_log_init();

        const uint8_t threshold = c.threshold == 0xFF ? kZvComponent.threshold_without_fplog : c.threshold;
        const std::string log_level = std::string("[") + ZV_TAG + "] I Log level : " + std::to_string(threshold);
        bool logged_level = false;
        for (const auto& l : lines_)
            if (message_of(l.line) == log_level) logged_level = l.level == 2;
        // The line is printed only when the file sink is on, and it passes only a threshold of 2
        // or less.
        EXPECT_EQ(logged_level, c.file_on && threshold <= 2);

        EXPECT_EQ(probe_threshold(lines_), threshold);
        // With a threshold of 3 to 5, part 1 is created by the probe prints, which pass at the
        // threshold level.
        EXPECT_EQ(host_exists(part_path(1)), c.file_on);
    }
}

TEST_F(ZvLogTest, LineCarriesThreadLocalTimeAndMicroseconds) {
    // 2025-03-07 07:35:03.123 UTC plus 456.7 us, seen at UTC+01:30.
    const uint64_t utc = zvp_100ns_from_calendar({2025, 3, 7, 7, 35, 3, 123}) + 4567;
    // The advance is given in microseconds, so the 100 ns difference is divided by 10; the
    // assertion confirms the clock lands on the same microsecond.
    clock().advance_us((utc - zvp_system_time_precise()) / 10);
    clock().set_local_offset_minutes(90);
    ASSERT_EQ(zvp_system_time_precise() / 10, utc / 10);

    zv_log_print(2, "[%s] I value %d", ZV_TAG, 42);
    char expected[128];
    // The thread id is zero-padded to five digits, followed by month/day and the time to the
    // microsecond.
    snprintf(expected, sizeof expected, "[%05lu] 03/07 09:05:03.123456 [%s] I value 42\n",
             static_cast<unsigned long>(zvp_current_thread_id()), ZV_TAG);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].line, expected);
}

TEST_F(ZvLogTest, LongMessagesAndLinesAreCutAt1023Characters) {
    enable_file_log(0);
    // Sizes on both sides of the 1023-character limit, for the message and for the whole line.
    for (size_t n : {900u, 995u, 1022u, 1023u, 1024u, 4000u}) {
        SCOPED_TRACE(n);
        clear();
        const std::string body(n, 'x');
        zv_log_print(2, "%s", body.c_str());
        ASSERT_EQ(lines_.size(), 1u);
        const std::string& line = lines_[0].line;
        // The stamp is the thread prefix through "] " plus 22 characters: "MM/DD HH:MM:SS.uuuuuu
        // ".
        const std::string stamp = line.substr(0, line.find("] ") + 2 + 22);
        // The message is cut to 1023, then stamp, message and newline are cut to 1023 again. For
        // n=4000 the line is 1023 characters with no newline.
        const std::string expected = (stamp + body.substr(0, 1023) + "\n").substr(0, 1023);
        EXPECT_EQ(line, expected);
        ASSERT_EQ(events_.size(), 1u);
        EXPECT_EQ(events_[0].data_size, (expected.size() + 1) * 2);
        EXPECT_EQ(traces_[0].length, expected.size() + 1);

        const std::string wrapped = "<font color=#454545>" + expected + "</font><br>\n";
        // The wrapped file line is also cut to 1023, so a long line can lose its closing tags.
        EXPECT_EQ(last_file_line(read_file(part_path(1))), wrapped.substr(0, 1023));
    }
}

TEST_F(ZvLogTest, EventTextIsTheLineInTheAnsiCodePage) {
    // 0x80 and 0x9F lie in the range where the code page differs from Latin-1, while 0xE9 maps to
    // the same value.
    zv_log_print(2, "caf\xE9 \x80 \x9F");
    ASSERT_EQ(events_.size(), 1u);
    const std::u16string& text = events_[0].text;
    // The last nine UTF-16 units are "caf", é, a space, €, a space, Ÿ and the newline.
    EXPECT_EQ(text.substr(text.size() - 9), u"caf\u00E9 \u20AC \u0178\n");
    // Each byte still becomes exactly one UTF-16 unit, so the size follows the byte length of the
    // line.
    EXPECT_EQ(events_[0].data_size, (lines_[0].line.size() + 1) * 2);
}

TEST_F(ZvLogTest, LoggingOffSilencesEveryLevel) {
    enable_file_log(0);
    const std::string before = read_file(part_path(1));
    clear();
    // Taken after start-up, so the file already holds the "Log level" line and must not grow.
    zv_log_set_logging_off();
    for (int level : {0, 2, 3, 5, 255}) zv_log_print(static_cast<uint8_t>(level), "[%s] X %d", ZV_TAG, level);
    zv_log_init();  // reading settings again does not turn it back on
    zv_log_print(5, "[%s] E late", ZV_TAG);
    EXPECT_THAT(lines_, IsEmpty());
    EXPECT_THAT(events_, IsEmpty());
    EXPECT_THAT(traces_, IsEmpty());
    EXPECT_EQ(read_file(part_path(1)), before);
}

TEST_F(ZvLogTest, LinesOfConcurrentThreadsNeverInterleave) {
    enable_file_log(0);
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Each thread prints 200 lines at level 2, so all 800 reach the file.
            for (int i = 0; i < kLines; ++i) zv_log_print(2, "[%s] I thread %d line %d", ZV_TAG, t, i);
        });
    for (auto& th : threads) th.join();

    const std::string content = read_file(part_path(1));
    // Parsing starts right after the header.
    size_t count = 0, pos = strlen(kHeader);
    while (pos < content.size()) {
        const size_t end = content.find("</font><br>\n", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string wrapped = content.substr(pos, end - pos);
        // Each wrapped line must start with the grey colour and the thread's "[". A second "<font"
        // inside it would mean another thread's line was written into the middle of it.
        EXPECT_EQ(wrapped.rfind("<font color=#454545>[", 0), 0u) << wrapped;
        EXPECT_EQ(wrapped.find("<font", 1), std::string::npos) << wrapped;
        pos = end + strlen("</font><br>\n");
        ++count;
    }
    EXPECT_EQ(count, size_t{kThreads * kLines} + 1);  // and the "Log level" line
}

}  // namespace
