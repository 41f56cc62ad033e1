// Per-test fault plans for files: counters and switches per path prefix,
// consulted by the file calls (zvp_files.cpp) through zvp_internal.h.
#include "zvp_file_faults.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "zvp_files.h"
#include "zvp_internal.h"

// Countdown switches hold how many covering calls remain until they fire, zero meaning off;
// crashed stays set until reset.
struct zvp_file_faults::state {
    std::string prefix;  // host path
    uint32_t writes = 0, flushes = 0, folder_flushes = 0;
    uint32_t fail_write = 0, cut_write = 0, cut_keep = 0, fail_flush = 0;
    uint32_t crash_at = 0, crash_keep = 0, events = 0;
    bool crashed = false;
};

namespace {

std::mutex g_m;  // guards every plan and the list
// Every live plan in creation order; each write or flush walks all plans whose prefix covers its
// path.
std::vector<zvp_file_faults::state*> g_plans;

// Plain prefix match on the mapped host path, so a prefix naming one file also covers longer names
// that begin with it.
bool covers(const zvp_file_faults::state* s, const std::string& host) {
    return host.compare(0, s->prefix.size(), s->prefix) == 0;
}

// Counts down a switch; true when this call is the one it names.
bool due(uint32_t& countdown) { return countdown && --countdown == 0; }

}  // namespace

zvp_file_faults::zvp_file_faults(const std::string& win_path_prefix) : s_(new state) {
    s_->prefix = zvp_map_path(win_path_prefix);
    std::lock_guard g(g_m);
    g_plans.push_back(s_);
}

// The plan leaves the list under the lock before it is freed, so no concurrent fault check can
// reach a deleted state.
zvp_file_faults::~zvp_file_faults() {
    {
        std::lock_guard g(g_m);
        std::erase(g_plans, s_);
    }
    delete s_;
}

void zvp_file_faults::fail_write(uint32_t nth) {
    std::lock_guard g(g_m);
    s_->fail_write = nth;
}

void zvp_file_faults::cut_write(uint32_t nth, uint32_t keep) {
    std::lock_guard g(g_m);
    s_->cut_write = nth;
    s_->cut_keep = keep;
}

void zvp_file_faults::fail_flush(uint32_t nth) {
    std::lock_guard g(g_m);
    s_->fail_flush = nth;
}

void zvp_file_faults::crash_at(uint32_t nth, uint32_t keep) {
    std::lock_guard g(g_m);
    s_->crash_at = nth;
    s_->crash_keep = keep;
}

void zvp_file_faults::reset() {
    std::lock_guard g(g_m);
    // Only the prefix survives; the crash flag and every counter and switch go back to zero.
    std::string prefix = std::move(s_->prefix);
    *s_ = state{};
    s_->prefix = std::move(prefix);
}

uint32_t zvp_file_faults::writes() const {
    std::lock_guard g(g_m);
    return s_->writes;
}

uint32_t zvp_file_faults::flushes() const {
    std::lock_guard g(g_m);
    return s_->flushes;
}

uint32_t zvp_file_faults::folder_flushes() const {
    std::lock_guard g(g_m);
    return s_->folder_flushes;
}

bool zvp_file_faults::crashed() const {
    std::lock_guard g(g_m);
    return s_->crashed;
}

zvp_fault_action zvp_faults_write(const std::string& host, uint32_t* keep) {
    std::lock_guard g(g_m);
    zvp_fault_action action = zvp_fault_action::pass;
    for (zvp_file_faults::state* s : g_plans) {
        if (!covers(s, host)) continue;
        // A crashed plan fails the write at once and ends the walk.
        if (s->crashed) return zvp_fault_action::fail;
        ++s->writes;
        // The flush path counts down crash_at as well, so writes and flushes share one sequence:
        // crash_at(2) after one write fires on the next flush.
        if (due(s->crash_at)) {
            s->crashed = true;
            *keep = s->crash_keep;
            return zvp_fault_action::cut;
        }
        if (due(s->fail_write)) action = zvp_fault_action::fail;
        // When a fail is due on the same call, the cut switch is still consumed but not applied;
        // once one plan has cut, later plans cannot change its keep.
        if (due(s->cut_write) && action == zvp_fault_action::pass) {
            *keep = s->cut_keep;
            action = zvp_fault_action::cut;
        }
    }
    return action;
}

bool zvp_faults_flush_fails(const std::string& host) {
    std::lock_guard g(g_m);
    bool fails = false;
    for (zvp_file_faults::state* s : g_plans) {
        if (!covers(s, host)) continue;
        if (s->crashed) return true;
        ++s->flushes;
        if (due(s->crash_at)) {
            s->crashed = true;
            return true;
        }
        // due runs before the ||, so each covering plan's flush switch counts down even when an
        // earlier plan already failed this flush.
        fails = due(s->fail_flush) || fails;
    }
    return fails;
}

// Folder flushes are only counted, never failed and never counted toward a crash point.
void zvp_faults_count_folder_flush(const std::string& host) {
    std::lock_guard g(g_m);
    for (zvp_file_faults::state* s : g_plans)
        if (covers(s, host)) ++s->folder_flushes;
}

bool zvp_faults_block_change(const std::string& host) {
    std::lock_guard g(g_m);
    return std::any_of(g_plans.begin(), g_plans.end(),
                       [&](const zvp_file_faults::state* s) { return s->crashed && covers(s, host); });
}
