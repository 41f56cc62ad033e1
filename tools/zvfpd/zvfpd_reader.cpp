#include "zvfpd_reader.h"

#include <cstring>

#include "zvfp_bio.h"
#include "zvfp_users.h"

namespace {

constexpr int kMaxEnrollTouches = 40;

bool same_identity(const WINBIO_IDENTITY& a, const WINBIO_IDENTITY& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A touch the engine could not use: what the person should do, per action.
std::string retry_status(const char* action, uint32_t reject_detail) {
    const std::string a = action;
    switch (reject_detail) {
        case 9:
            return a + "-swipe-too-short";
        case 1:
        case 2:
        case 3:
        case 4:
            return a + "-finger-not-centered";
        case 7:
            return a + "-retry-scan";
        default:
            return a + "-remove-and-retry";
    }
}

std::optional<vr_quality> quality_of(const std::string& s) {
    if (s.empty() || s == "good") return vr_quality::good;
    if (s == "too-short") return vr_quality::too_short;
    if (s == "too-fast") return vr_quality::too_fast;
    if (s == "smudged") return vr_quality::smudged;
    return std::nullopt;
}

}  // namespace

bool zvfpd_reader::open(std::string* why) {
    zvfp_install();
    device_.emplace(vr_config{});
    const NTSTATUS st = device_->bring_up(zvfp_driver_library_path());
    if (!NT_SUCCESS(st)) {
        char text[64];
        std::snprintf(text, sizeof text, "the driver did not start the reader (0x%08X)", static_cast<unsigned>(st));
        *why = text;
        device_.reset();
        return false;
    }
    zvp_bio_unit_config c = zvfp_unit_config();
    c.during_capture = [this](WINBIO_BIR_PURPOSE) { during_capture(); };
    // Opening the unit runs the adapter's start-up, which settles a change a
    // killed process left half-done between the reader and the database
    // (the pending-change mark), as a direct zvfp command would.
    const HRESULT hr = zvp_bio_unit_open(c, &unit_);
    if (FAILED(hr)) {
        char text[64];
        std::snprintf(text, sizeof text, "the biometric unit did not open (0x%08X)", static_cast<unsigned>(hr));
        *why = text;
        unit_ = nullptr;
        device_->shut_down();
        device_.reset();
        return false;
    }
    size_t hint = 0;
    PWINBIO_PIPELINE p = zvp_bio_unit_pipeline(unit_);
    p->EngineInterface->QuerySampleHint(p, &hint);
    stages_ = static_cast<int>(hint);
    {
        std::lock_guard<std::mutex> g(unit_lock_);
        refresh_cache();
        forget_wire_record();
    }
    worker_ = std::thread([this] { worker_loop(); });
    return true;
}

void zvfpd_reader::close() {
    {
        std::lock_guard<std::mutex> g(jobs_lock_);
        closing_ = true;
        jobs_.clear();
    }
    stop();
    jobs_cv_.notify_all();
    // The job in progress ends within the driver's cancel wait: an
    // enrollment is discarded, a commit already under way finishes first.
    if (worker_.joinable()) worker_.join();
    if (unit_) zvp_bio_unit_close(unit_);
    unit_ = nullptr;
    if (device_) device_->shut_down();
    device_.reset();
}

void zvfpd_reader::queue(std::function<void()> run) {
    {
        std::lock_guard<std::mutex> g(jobs_lock_);
        if (closing_) return;
        jobs_.push_back(std::move(run));
    }
    jobs_cv_.notify_all();
}

void zvfpd_reader::worker_loop() {
    for (;;) {
        std::function<void()> run;
        {
            std::unique_lock<std::mutex> g(jobs_lock_);
            jobs_cv_.wait(g, [this] { return closing_ || !jobs_.empty(); });
            if (closing_) return;
            run = std::move(jobs_.front());
            jobs_.pop_front();
            running_job_ = true;
            stop_.store(false);
            // A touch given while the last job was being stopped is this one's.
            device_->touch.hold_armed(false);
        }
        {
            std::lock_guard<std::mutex> g(unit_lock_);
            run();
            forget_wire_record();
        }
        std::lock_guard<std::mutex> g(jobs_lock_);
        running_job_ = false;
    }
}

void zvfpd_reader::stop() {
    {
        std::lock_guard<std::mutex> g(jobs_lock_);
        jobs_.clear();
        stop_.store(true);
        // The stopped job's capture may still poll before its cancel lands:
        // a touch given from now on waits for the next job. Under the jobs
        // lock, so it can never outlast the next job's start.
        if (device_) device_->touch.hold_armed(true);
    }
    // A capture not yet pending sees the flag in during_capture instead.
    if (unit_) zvp_bio_cancel(unit_);
}

bool zvfpd_reader::busy() {
    std::lock_guard<std::mutex> g(jobs_lock_);
    return running_job_ || !jobs_.empty();
}

void zvfpd_reader::during_capture() {
    if (stopping()) zvp_bio_cancel(unit_);
}

void zvfpd_reader::refresh_cache() {
    std::vector<zvp_bio_record> records;
    const HRESULT hr = zvp_bio_enumerate(unit_, &records);
    std::vector<std::pair<std::string, int>> fresh;
    // An identity with no remembered name was not enrolled by a user name
    // (zvfp and zvfpd always record one first): no caller can ask for it.
    if (SUCCEEDED(hr))
        for (const zvp_bio_record& r : records)
            if (std::optional<std::string> name = zvfp_user_of(r.identity)) fresh.emplace_back(*name, r.subfactor);
    std::lock_guard<std::mutex> g(cache_lock_);
    cache_ = std::move(fresh);
}

std::vector<int> zvfpd_reader::enrolled(const std::string& user) {
    std::lock_guard<std::mutex> g(cache_lock_);
    std::vector<int> fingers;
    for (const auto& [name, finger] : cache_)
        if (name == user) fingers.push_back(finger);
    return fingers;
}

std::vector<std::pair<std::string, int>> zvfpd_reader::enrollments() {
    std::lock_guard<std::mutex> g(cache_lock_);
    return cache_;
}

void zvfpd_reader::enroll(const std::string& user, int finger, status_fn on_status) {
    queue([this, user, finger, on_status] { run_enroll(user, finger, on_status); });
}
void zvfpd_reader::verify(const std::string& user, int finger, status_fn on_status) {
    queue([this, user, finger, on_status] { run_verify(user, finger, on_status); });
}
void zvfpd_reader::identify(status_fn on_status) {
    queue([this, on_status] { run_identify(on_status); });
}

// Enrollment: every touch stays in the engine until the last one; only the
// commit writes, and it writes both the reader's template and the database
// record through the adapter, which marks the change as pending first. If
// the daemon dies before the commit, nothing was written and the reader's
// open enrollment is dropped when the driver next starts; if it dies inside
// the commit, the next start-up (of zvfpd or of a direct zvfp) settles the
// pending change from the mark. A direct zvfp cannot run meanwhile: the
// daemon holds the system root's lock for its whole life.
void zvfpd_reader::run_enroll(const std::string& user, int finger, const status_fn& on_status) {
    const auto subfactor = static_cast<WINBIO_BIOMETRIC_SUBTYPE>(finger);
    auto end = [&](const char* result) { on_status({result, true, "", 0}); };
    if (FAILED(zvp_bio_enroll_begin(unit_, subfactor))) return end("enroll-failed");
    for (int attempt = 0; attempt < kMaxEnrollTouches; ++attempt) {
        zvp_bio_touch t;
        const HRESULT hr = zvp_bio_enroll_capture(unit_, &t);
        device_->touch.lift_keeping_armed();
        if (stopping()) {
            // Stopped (EnrollStop, the client gone, SIGTERM): discarded.
            zvp_bio_enroll_discard(unit_);
            return;
        }
        if (hr == WINBIO_I_MORE_DATA) {
            on_status({"enroll-stage-passed", false, "", 0});
            continue;
        }
        if (hr == WINBIO_E_BAD_CAPTURE) {
            on_status({retry_status("enroll", t.reject_detail), false, "", 0});
            continue;
        }
        if (hr == WINBIO_E_DUPLICATE_ENROLLMENT) {
            zvp_bio_enroll_discard(unit_);
            return end("enroll-duplicate");
        }
        if (hr != S_OK) {
            zvp_bio_enroll_discard(unit_);
            return end("enroll-failed");
        }
        // The last touch: the engine has a template. The name is recorded
        // before the commit so a listed identity always has its name.
        zvfp_remember_user(user);
        const HRESULT commit = zvp_bio_enroll_commit(unit_, zvfp_identity_of(user), subfactor);
        refresh_cache();
        if (commit == WINBIO_E_DUPLICATE_ENROLLMENT) return end("enroll-duplicate");
        return end(SUCCEEDED(commit) ? "enroll-completed" : "enroll-failed");
    }
    zvp_bio_enroll_discard(unit_);
    end("enroll-failed");
}

void zvfpd_reader::run_verify(const std::string& user, int finger, const status_fn& on_status) {
    const WINBIO_IDENTITY identity = zvfp_identity_of(user);
    while (!stopping()) {
        zvp_bio_touch t;
        bool match = false;
        HRESULT hr;
        if (finger) {
            hr = zvp_bio_verify(unit_, identity, static_cast<WINBIO_BIOMETRIC_SUBTYPE>(finger), &match, &t);
            if (hr == WINBIO_E_NO_MATCH) hr = S_OK;
        } else {
            // Any finger of the user: identify, then compare the identity.
            WINBIO_IDENTITY id{};
            WINBIO_BIOMETRIC_SUBTYPE subfactor = 0;
            hr = zvp_bio_identify(unit_, &id, &subfactor, &t);
            match = hr == S_OK && same_identity(id, identity);
            if (hr == WINBIO_E_UNKNOWN_ID) hr = S_OK;
        }
        device_->touch.lift_keeping_armed();
        if (stopping()) return;
        if (hr == WINBIO_E_BAD_CAPTURE) {
            on_status({retry_status("verify", t.reject_detail), false, "", 0});
            continue;
        }
        if (FAILED(hr)) return on_status({"verify-unknown-error", true, "", 0});
        return on_status({match ? "verify-match" : "verify-no-match", true, "", 0});
    }
}

void zvfpd_reader::run_identify(const status_fn& on_status) {
    while (!stopping()) {
        zvp_bio_touch t;
        WINBIO_IDENTITY id{};
        WINBIO_BIOMETRIC_SUBTYPE subfactor = 0;
        const HRESULT hr = zvp_bio_identify(unit_, &id, &subfactor, &t);
        device_->touch.lift_keeping_armed();
        if (stopping()) return;
        if (hr == WINBIO_E_BAD_CAPTURE) {
            on_status({retry_status("verify", t.reject_detail), false, "", 0});
            continue;
        }
        if (hr == WINBIO_E_UNKNOWN_ID) return on_status({"verify-no-match", true, "", 0});
        if (FAILED(hr)) return on_status({"verify-unknown-error", true, "", 0});
        const std::optional<std::string> name = zvfp_user_of(id);
        return on_status({"verify-match", true, name ? *name : zvfp_sid_text(id), subfactor});
    }
}

// Deleting goes through the adapter, which removes the reader's template and
// the database record with a pending-change mark between them: a daemon
// killed between the two leaves the mark, and the next start-up finishes
// the delete. The root lock keeps a direct zvfp out while the daemon runs.
bool zvfpd_reader::remove(const std::string& user, int finger, std::string* why, bool* busy_out) {
    *busy_out = false;
    std::unique_lock<std::mutex> g(unit_lock_, std::try_to_lock);
    if (!g.owns_lock() || busy()) {
        *busy_out = true;
        *why = "the reader is busy with another action";
        return false;
    }
    const WINBIO_IDENTITY identity = zvfp_identity_of(user);
    std::vector<int> fingers = finger ? std::vector<int>{finger} : enrolled(user);
    bool ok = true;
    for (int f : fingers) {
        const HRESULT hr = zvp_bio_delete(unit_, identity, static_cast<WINBIO_BIOMETRIC_SUBTYPE>(f));
        if (FAILED(hr) && hr != WINBIO_E_DATABASE_NO_RESULTS && hr != WINBIO_E_DATABASE_NO_SUCH_RECORD) {
            char text[96];
            std::snprintf(text, sizeof text, "deleting finger %d failed (0x%08X)", f, static_cast<unsigned>(hr));
            *why = text;
            ok = false;
        }
    }
    refresh_cache();
    forget_wire_record();
    return ok;
}

void zvfpd_reader::forget_wire_record() { device_->reader.clear_transfers(); }

size_t zvfpd_reader::wire_record_for_testing() { return device_ ? device_->reader.transfers().size() : 0; }

bool zvfpd_reader::finger_present() {
    if (!device_) return false;
    const vr_touch_view v = device_->touch.view();
    return v.down || v.touch_armed;
}

bool zvfpd_reader::touch(const std::string& finger, const std::string& quality) {
    const std::optional<vr_quality> q = quality_of(quality);
    if (!device_ || !q) return false;
    // Comes down when the capture next polls, as a person touching once
    // the reader asks; a touch before a capture waits for it.
    return device_->touch.place_at_next_poll(finger, *q);
}

void zvfpd_reader::lift() {
    if (device_) device_->touch.lift();
}
