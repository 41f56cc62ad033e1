// Test support: captures every log line of this process while it lives, so a
// test can check the lines that are the behaviour under test.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "zv_log.h"

class zv_log_capture {
public:
    struct line {
        uint8_t level;
        std::string text;
    };

    zv_log_capture() {
        zv_log_set_capture_for_testing([this](uint8_t level, const std::string& text) {
            std::lock_guard<std::mutex> g(m_);
            lines_.push_back({level, text});
        });
    }
    ~zv_log_capture() { zv_log_set_capture_for_testing(nullptr); }
    zv_log_capture(const zv_log_capture&) = delete;
    zv_log_capture& operator=(const zv_log_capture&) = delete;

    // Lines containing needle, at the given level or (-1) any level.
    size_t count(const std::string& needle, int level = -1) const {
        std::lock_guard<std::mutex> g(m_);
        size_t n = 0;
        for (const auto& l : lines_)
            if ((level < 0 || l.level == level) && l.text.find(needle) != std::string::npos) ++n;
        return n;
    }
    size_t at_level(uint8_t level) const {
        std::lock_guard<std::mutex> g(m_);
        size_t n = 0;
        for (const auto& l : lines_) n += l.level == level;
        return n;
    }
    std::vector<line> lines() const {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    // Every line, one per row, for failure messages.
    std::string all() const {
        std::lock_guard<std::mutex> g(m_);
        std::string s;
        for (const auto& l : lines_) s += l.text + "\n";
        return s;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        lines_.clear();
    }

private:
    mutable std::mutex m_;
    std::vector<line> lines_;
};
