// Test fixture of the common library: a fresh machine (system root, virtual
// clock, memory registry) per test, the log reset, and every sink observed.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "zv_log.h"
#include "zv_settings.h"
#include "zvp_eventlog.h"
#include "zvp_files.h"
#include "zvp_registry.h"
#include "zvp_status.h"
#include "zvp_testing.h"

// One formatted line as the log hands it to the capture hook, with the level it was printed at.
struct zv_captured_line {
    uint8_t level;
    std::string line;
};

class ZvLogFixture : public ::testing::Test {
protected:
    // Fixtures that need another start time override this.
    virtual zvp_test_environment::options environment_options() { return {}; }

    void SetUp() override {
        // A new environment for each test: its own system root, virtual clock and memory registry.
        env_.emplace(environment_options());
        clear();
        // Resets the log before the capture hook is installed, so nothing left from an earlier
        // test is captured.
        zv_log_reset_for_testing();
        // Hooks may run on several threads at once, as in the concurrency test, so every append
        // takes m_.
        zv_log_set_capture_for_testing([this](uint8_t level, const std::string& line) {
            std::lock_guard<std::mutex> lk(m_);
            lines_.push_back({level, line});
        });
        zvp_event_set_observer([this](const zvp_event_record& r) {
            std::lock_guard<std::mutex> lk(m_);
            events_.push_back(r);
        });
        zvp_trace_set_observer([this](const zvp_trace_record& r) {
            std::lock_guard<std::mutex> lk(m_);
            traces_.push_back(r);
        });
        // Enables all flags at the highest level, so every trace reaches the observer.
        zvp_trace_enable_session(0xFFFFFFFFu, 0xFF);
        // Registration gives the event sink a nonzero handle; with a zero handle it writes no
        // event at all.
        zv_event_register();
    }

    void TearDown() override {
        // Mirrors SetUp in reverse; the environment goes last, after the log and the hooks no
        // longer use it.
        zv_log_reset_for_testing();
        zv_event_unregister();
        zv_log_set_capture_for_testing(nullptr);
        zvp_event_set_observer(nullptr);
        zvp_trace_set_observer(nullptr);
        zvp_trace_enable_session(0, 0);
        env_.reset();
    }

    // Takes m_ like the hooks, so it cannot race a print on another thread.
    void clear() {
        std::lock_guard<std::mutex> lk(m_);
        lines_.clear();
        events_.clear();
        traces_.clear();
    }

    zvp_virtual_clock& clock() { return env_->clock(); }

    static void set_value(const char* name, uint32_t type, const void* data, uint32_t size) {
        zvp_reg_key* key = nullptr;
        // These ASSERTs end only set_value itself, not the calling test.
        ASSERT_EQ(zvp_reg_create_key(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, ZVP_KEY_WRITE, &key), ERROR_SUCCESS);
        ASSERT_EQ(zvp_reg_set_value(key, name, type, data, size), ERROR_SUCCESS);
        zvp_reg_close_key(key);
    }
    static void set_dword(const char* name, uint32_t v) { set_value(name, ZVP_REG_DWORD, &v, sizeof v); }
    static void set_string(const char* name, const std::string& s) {
        // The size includes the terminating NUL.
        set_value(name, ZVP_REG_SZ, s.c_str(), static_cast<uint32_t>(s.size() + 1));
    }

    // fplog = 1 and the deliverable's level, then start-up. With a level up to
    // 2 the "Log level" line is the first file line and stays captured.
    void enable_file_log(uint32_t level = 0) {
        set_dword("fplog", 1);
        set_dword(kZvComponent.level_value, level);
        zv_log_init();
    }

    // A new process: the log forgets its state and starts up again.
    void restart_log() {
        // The reset clears the log's state and clear empties the records, so lines_ afterwards
        // holds only the new start-up's lines.
        zv_log_reset_for_testing();
        clear();
        zv_log_init();
    }

    // The text the caller formatted: the line without thread, stamp and newline.
    static std::string message_of(const std::string& line) {
        const size_t close = line.find("] ");
        // Skips "] " and the 22-character stamp; the line must contain "] ".
        std::string m = line.substr(close + 2 + 22);
        if (!m.empty() && m.back() == '\n') m.pop_back();
        return m;
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lk(m_);
        std::vector<std::string> out;
        for (auto& l : lines_) out.push_back(message_of(l.line));
        return out;
    }

    // The default day is that of the virtual clock's default start.
    static std::string day_dir(const char* day = "20250101") { return std::string("C:\\zerinova\\Logs\\") + day; }
    static std::string part_path(uint32_t part, const char* day = "20250101") {
        return day_dir(day) + "\\" + kZvComponent.file_prefix + std::to_string(part) + ".htm";
    }
    static std::string read_file(const std::string& win_path) {
        std::ifstream in(zvp_map_path(win_path), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static uint64_t file_size(const std::string& win_path) {
        return std::filesystem::file_size(zvp_map_path(win_path));
    }
    static bool host_exists(const std::string& win_path) { return std::filesystem::exists(zvp_map_path(win_path)); }
    // A file of the given size (sparse), with its directories.
    static void make_file(const std::string& win_path, uint64_t size) {
        const std::filesystem::path p = zvp_map_path(win_path);
        std::filesystem::create_directories(p.parent_path());
        // Append mode creates a missing file without truncating an existing one; resize_file then
        // sets the exact size.
        std::ofstream(p, std::ios::binary | std::ios::app).close();
        std::filesystem::resize_file(p, size);
    }

    static constexpr const char* kHeader =
        "<html><head><meta charset=\"utf-8\"></head><body style=\"font-family:Consolas,monospace\">\n";
    static constexpr const char* kFooter = "</body></html>\n";

    // Optional, so SetUp can build and TearDown destroy a whole environment per test, or several
    // times within one test.
    std::optional<zvp_test_environment> env_;
    std::mutex m_;
    std::vector<zv_captured_line> lines_;
    std::vector<zvp_event_record> events_;
    std::vector<zvp_trace_record> traces_;
};
