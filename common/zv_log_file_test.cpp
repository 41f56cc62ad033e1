// The HTML file sink: header and footer, part selection, rotation, the day
// directory, the directory setting, the named mutex and shutdown.
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <cstring>
#include <future>
#include <thread>

#include "zv_log.h"
#include "zv_log_test_fixture.h"
#include "zvp_sync.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Size limit of a part file from the component profile. A part whose size is at or below it keeps
// taking lines; only a part past it makes the log move to the next number.
const uint64_t kThreshold = kZvComponent.rotation_threshold;

// Adds nothing to the fixture, so each test starts with a fresh machine, a reset log and every
// sink observed.
class ZvLogFileTest : public ZvLogFixture {};

// "<font ...>line</font><br>\n" of each captured line, in order.
std::string wrapped(const std::vector<zv_captured_line>& lines) {
    std::string out;
    // Uses the grey colour of levels 0 to 2 only, so the result matches just lines printed at
    // those levels. For one captured line "x\n" it gives "<font color=#454545>x\n</font><br>\n".
    for (const auto& l : lines) out += "<font color=#454545>" + l.line + "</font><br>\n";
    return out;
}

TEST_F(ZvLogFileTest, HeaderGoesOnlyIntoANewEmptyFile) {
    // Pins the fixture's header text at 87 bytes, so a change to kHeader shows up here before it
    // shows up as a content mismatch.
    EXPECT_EQ(strlen(kHeader), 87u);
    enable_file_log(0);  // its "Log level" line opens the file
    ZV_LOG_I("first");
    // lines_ holds the "Log level" line and "first", so the whole file must be the header followed
    // by exactly those two wrapped lines.
    EXPECT_EQ(read_file(part_path(1)), kHeader + wrapped(lines_));

    // A new process appends to the same part without a second header.
    const std::string before = read_file(part_path(1));
    // restart_log clears lines_, so the wrapped(lines_) below covers only the new process's "Log
    // level" line and "second".
    restart_log();
    ZV_LOG_I("second");
    EXPECT_EQ(read_file(part_path(1)), before + wrapped(lines_));
}

TEST_F(ZvLogFileTest, AnExistingEmptyPartGetsTheHeader) {
    // A zero-byte part 2 is the largest number and under the threshold, so it is chosen; being
    // empty, it still receives the header.
    make_file(part_path(2), 0);
    enable_file_log(0);
    ZV_LOG_I("into part 2");
    EXPECT_EQ(read_file(part_path(2)), kHeader + wrapped(lines_));
}

TEST_F(ZvLogFileTest, PartSelectionTakesTheLargestNumberAndMovesOnOnlyPastTheThreshold) {
    struct existing {
        std::string name;
        uint64_t size;
    };
    struct selection_case {
        const char* what;
        std::vector<existing> files;
        uint32_t expected_part;
    };
    const std::string p = kZvComponent.file_prefix;
    // The 6,000,000 case computes its answer from kThreshold, so it holds for any profile. In the
    // numeric case, 10 is chosen over 9 and 2 although "9.htm" sorts after "10.htm" as text. The
    // prefix case expects part 1 because neither name counts as a part.
    const selection_case cases[] = {
        {"empty day", {}, 1},
        {"part 3 exactly at the threshold", {{p + "3.htm", kThreshold}}, 3},
        {"part 3 one byte past the threshold", {{p + "3.htm", kThreshold + 1}}, 4},
        {"part 3 of 6,000,000 bytes", {{p + "3.htm", 6000000}}, 6000000 > kThreshold ? 4u : 3u},
        {"part 3 of 5,000,000 bytes", {{p + "3.htm", 5000000}}, 3},
        {"numeric, not name order", {{p + "2.htm", kThreshold + 1}, {p + "10.htm", 100}, {p + "9.htm", 100}}, 10},
        {"only the largest part's size counts", {{p + "4.htm", 10}, {p + "7.htm", kThreshold + 1}}, 8},
        {"names without a number or of another prefix", {{p + "x.htm", 10}, {"Other_part7.htm", 10}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // TearDown then SetUp gives each case its own empty machine and log within one test body.
        TearDown();
        SetUp();
        bool was_there = false;
        for (const auto& f : c.files) {
            make_file(day_dir() + "\\" + f.name, f.size);
            // Records whether the expected part was made before start-up. Every pre-made part here
            // has a nonzero size, so the header is expected only when the log creates the file
            // itself.
            was_there |= f.name == p + std::to_string(c.expected_part) + ".htm";
        }
        enable_file_log(0);  // the first line of the process selects the part
        // With level 0 the "Log level" line is the single line of start-up, and it is the line
        // that selects the part.
        ASSERT_EQ(lines_.size(), 1u);

        const std::string content = read_file(part_path(c.expected_part));
        EXPECT_THAT(content, HasSubstr(wrapped(lines_)));
        // rfind with position 0 tests for a prefix: the header is expected exactly when the part
        // did not exist before.
        EXPECT_EQ(content.rfind(kHeader, 0) == 0, !was_there);
        // Parts 1 to 11 cover every number the cases use. The start-up line must have gone into no
        // part other than the expected one.
        for (uint32_t other = 1; other <= 11; ++other) {
            if (other != c.expected_part && host_exists(part_path(other))) {
                EXPECT_THAT(read_file(part_path(other)), Not(HasSubstr("Log level")));
            }
        }
    }
}

TEST_F(ZvLogFileTest, OpenFileRotatesOnceItExceedsTheThreshold) {
    enable_file_log(0);
    ZV_LOG_I("one");
    // Grows part 1 on the host to exactly the threshold, the largest size that still keeps the
    // part.
    std::filesystem::resize_file(zvp_map_path(part_path(1)), kThreshold);
    ZV_LOG_I("two: at the threshold, same part");
    // The check runs before appending, so a part at the threshold takes this line and only then
    // exceeds it.
    EXPECT_THAT(read_file(part_path(1)), HasSubstr("two: at the threshold"));
    EXPECT_FALSE(host_exists(part_path(2)));

    // Part 1 is now past the threshold, so this append opens part 2 with a fresh header.
    ZV_LOG_I("three: past it, next part");
    const std::string part2 = read_file(part_path(2));
    EXPECT_EQ(part2.rfind(kHeader, 0), 0u);
    EXPECT_THAT(part2, HasSubstr("three"));
    const std::string part1 = read_file(part_path(1));
    EXPECT_THAT(part1, Not(HasSubstr("three")));
    EXPECT_THAT(part1, Not(HasSubstr(kFooter)));  // rotation closes without the footer
}

TEST_F(ZvLogFileTest, CloseWritesTheFooterOnceAndEndsFileLogging) {
    enable_file_log(0);
    ZV_LOG_I("before close");
    zv_log_close();
    const std::string closed = read_file(part_path(1));
    // kFooter is 15 characters long, so the last 15 bytes of the file must be the footer.
    EXPECT_EQ(closed.substr(closed.size() - 15), kFooter);

    // Drops earlier records so events_ counts only the warning printed after the second close.
    clear();
    zv_log_close();  // returns at once: no second footer
    ZV_LOG_W("after close");
    EXPECT_EQ(events_.size(), 1u);  // the event sink still gets it
    EXPECT_EQ(read_file(part_path(1)), closed);
}

TEST_F(ZvLogFileTest, AfterCloseNoFileIsCreated) {
    // Threshold 3 filters out the level 2 "Log level" line, so nothing is written and no file
    // exists before close.
    enable_file_log(3);  // no "Log level" line: nothing written before close
    zv_log_close();
    ZV_LOG_E("after close");
    EXPECT_EQ(events_.size(), 1u);
    // Not even the log's root directory exists, so the print after close created no file or
    // directory.
    EXPECT_FALSE(host_exists("C:\\zerinova"));
}

TEST_F(ZvLogFileTest, CloseWaitsAtMost200msForAHeldMutexAndDoesNotReleaseIt) {
    enable_file_log(0);
    ZV_LOG_I("line");
    std::promise<void> held, done;
    // This thread opens the same named mutex and owns it until done is set, so close has to
    // contend for it.
    std::thread holder([&] {
        zvp_mutex* m = zvp_mutex_create(false, kZvComponent.mutex_name);
        zvp_mutex_wait(m, ZVP_INFINITE);
        held.set_value();
        done.get_future().wait();
        EXPECT_TRUE(zvp_mutex_release(m));  // still ours: close did not take or release it
        zvp_mutex_close(m);
    });
    // Close runs only once the holder really owns the mutex.
    held.get_future().wait();

    clock().set_auto_advance(true);  // the close waits out its time-out alone
    const uint64_t start = zvp_tick_ms();
    zv_log_close();
    // With the clock advancing on its own, the elapsed virtual time equals close's wait: 200 ms
    // when the profile waits for the mutex, otherwise none.
    EXPECT_EQ(zvp_tick_ms() - start, kZvComponent.close_waits_for_mutex ? 200u : 0u);
    const std::string content = read_file(part_path(1));
    // The footer is still written even though close never obtained the mutex.
    EXPECT_EQ(content.substr(content.size() - 15), kFooter);
    // The holder is released only after close has returned, so its release check sees the state
    // close left behind.
    done.set_value();
    holder.join();
}

TEST_F(ZvLogFileTest, CloseReleasesTheMutexItTook) {
    enable_file_log(0);
    ZV_LOG_I("line");
    // A handle of our own keeps the named mutex alive past the log's close.
    zvp_mutex* m = zvp_mutex_create(false, kZvComponent.mutex_name);
    zv_log_close();
    std::thread other([m] {
        // A zero time-out wait on another thread succeeds only when no thread owns the mutex, so
        // this shows that close released the mutex it took.
        EXPECT_EQ(zvp_mutex_wait(m, 0), ZVP_WAIT_OBJECT_0);
        zvp_mutex_release(m);
    });
    other.join();
    zvp_mutex_close(m);
}

TEST_F(ZvLogFileTest, SinkFailuresLoseOnlyTheirLine) {
    zvp_mutex_fault_create(kZvComponent.mutex_name);  // appends go ahead without the mutex
    enable_file_log(0);
    // Drops the start-up records so events_ counts only the three prints below.
    clear();
    ZV_LOG_I("kept 1");
    // Makes the next one file write fail, so the line printed next is the one that goes missing.
    zvp_file_fault_fail_write(1);
    ZV_LOG_I("lost");
    ZV_LOG_I("kept 2");
    const std::string content = read_file(part_path(1));
    EXPECT_THAT(content, HasSubstr("kept 1"));
    EXPECT_THAT(content, Not(HasSubstr("lost")));
    EXPECT_THAT(content, HasSubstr("kept 2"));
    // All three prints reach the event sink, including the line lost from the file.
    EXPECT_EQ(events_.size(), 3u);
}

TEST_F(ZvLogFileTest, OnlyTheDriverReadsTheDirectorySetting) {
    struct dir_case {
        const char* what;
        bool is_string;
        std::string value;
        std::string driver_dir;  // where the driver's day directory lands
    };
    // A trailing backslash is added when the value lacks one. An empty string, a non-string value
    // and a value too long for the reader's buffer fall back to the default directory.
    const dir_case cases[] = {
        {"no backslash", true, "D:\\fp logs", "D:\\fp logs\\"},
        {"with backslash", true, "D:\\fp logs\\", "D:\\fp logs\\"},
        {"empty string", true, "", "C:\\zerinova\\Logs\\"},
        {"not a string", false, "", "C:\\zerinova\\Logs\\"},
        {"too long for the buffer", true, "D:\\" + std::string(300, 'a'), "C:\\zerinova\\Logs\\"},
        // A relative folder is on the system drive, never the root's own key folder.
        {"relative", true, "protect", "C:\\protect\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (c.is_string)
            set_string("LogDirectory", c.value);
        else
            set_dword("LogDirectory", 7);
        enable_file_log(0);
        ZV_LOG_I("where");
        // In a profile without the directory setting, every case lands in the default directory.
        const std::string dir = kZvComponent.directory_setting ? c.driver_dir : "C:\\zerinova\\Logs\\";
        const std::string path = dir + "20250101\\" + kZvComponent.file_prefix + "1.htm";
        EXPECT_THAT(read_file(path), HasSubstr("where"));
        struct stat st {};
        // In every case, whatever value was set, no protect day directory appears under the system
        // root.
        EXPECT_NE(stat((zvp_system_root() + "/protect/20250101").c_str(), &st), 0);
    }
}

// Starts at 2025-01-01 23:59:59.5 local time.
class ZvLogMidnightTest : public ZvLogFixture {
protected:
    zvp_test_environment::options environment_options() override {
        zvp_test_environment::options o;
        // 86399 s times 10^7 plus 5*10^6 in 100 ns units is 86399.5 s after the default start,
        // half a second before the next day.
        o.start_utc_100ns = zvp_virtual_clock::kDefaultStart + 86399ull * 10000000 + 5000000;
        return o;
    }
};

TEST_F(ZvLogMidnightTest, CrossingMidnightStartsTheNewDaysPart) {
    struct midnight_case {
        const char* what;
        std::vector<std::pair<uint32_t, uint64_t>> next_day_parts;
        uint32_t expected_part;
    };
    const midnight_case cases[] = {
        {"new day is empty", {}, 1},
        {"new day has parts 2 and 5", {{2, 10}, {5, 10}}, 5},
        {"new day's last part is full", {{5, kThreshold + 1}}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // Pre-made parts in the next day's directory. The old day's directory starts empty.
        for (const auto& [part, size] : c.next_day_parts) make_file(part_path(part, "20250102"), size);
        enable_file_log(0);
        ZV_LOG_I("before midnight");
        // 1000 ms carries the clock to 00:00:00.5 on 2025-01-02, so the second line's local time
        // selects the new day's directory.
        clock().advance_ms(1000);
        ZV_LOG_I("after midnight");

        const std::string old_day = read_file(part_path(1, "20250101"));
        EXPECT_THAT(old_day, HasSubstr("before midnight"));
        EXPECT_THAT(old_day, Not(HasSubstr("after midnight")));
        // The new day's part follows the same rules as at start-up: the largest number, or the
        // next one if that part is past the threshold.
        EXPECT_THAT(read_file(part_path(c.expected_part, "20250102")), HasSubstr("after midnight"));
    }
}

}  // namespace
