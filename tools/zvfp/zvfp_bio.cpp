/*
 * Implements zvfp's enroll, identify, verify, list and delete commands on top of a bio_session.
 * The session installs, brings the driver up against the virtual reader and opens the biometric
 * unit, then tears these down in reverse when it goes out of scope. Each zvfp_run_* function
 * builds one session, opens it, issues the unit calls in the order the framework would, and maps
 * the HRESULTs to zvfp exit codes: one outcome line goes to stdout, and failures go through
 * zvfp_report_failure. Touches come from the session's during_capture hook, so each capture gets a
 * finger placed at the driver's next poll, with the quality listed for that touch.
 * zvfp_unit_config picks the database file and flow from the selected adapter library.
 */
#include "zvfp_bio.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "zv_bringup.h"
#include "zv_ioctl.h"
#include "zvfp_doctor.h"
#include "zvfp_explain.h"
#include "zvfp_options.h"
#include "zvfp_stack.h"
#include "zvfp_status.h"
#include "zvfp_users.h"
#include "zvp_bio_unit.h"
#include "zvp_clock.h"
#include "zvp_eventlog.h"
#include "zvp_files.h"

namespace {

// The database identifier that zvfp_unit_config puts in every unit configuration; both database
// files below get the same one.
constexpr WINBIO_UUID kDatabaseId = {0x2F4E9C31, 0x5A17, 0x4B6D, {0x9E, 0x2C, 0x71, 0x0D, 0x3A, 0x88, 0x45, 0x19}};
// The database file of the standard adapter library; kEssDatabasePath is used instead when the ess
// adapter is selected, so each library keeps its own enrollments.
constexpr const char* kDatabasePath = "C:\\zerinova\\WinBioDatabase\\zvfp-unit.dat";
constexpr const char* kEssDatabasePath = "C:\\zerinova\\WinBioDatabase\\zvfp-unit-ess.dat";
// Upper bound on the captures of one enrollment, rejected touches included; reaching it cancels
// the enrollment with ZVFP_EXIT_NO.
constexpr int kMaxEnrollTouches = 40;

// Maps a --quality word to the virtual reader's quality. Any other word gives nullopt, which
// zvfp_valid_quality and zvfp_run_enroll use to refuse it before any touch.
std::optional<vr_quality> quality_of(const std::string& s) {
    if (s == "good") return vr_quality::good;
    if (s == "too-short") return vr_quality::too_short;
    if (s == "too-fast") return vr_quality::too_fast;
    if (s == "smudged") return vr_quality::smudged;
    return std::nullopt;
}

// Turns the reject detail of a bad capture into the advice line shown to the user; any detail not
// listed here gets the generic 'not usable' text, so an unexpected value still prints advice.
const char* reject_text(uint32_t detail) {
    switch (detail) {
        case 9:
            return "too short: lift and touch again";
        case 7:
            return "poor image: lift and touch again";
        case 1:
            return "too high: move your finger down and touch again";
        case 2:
            return "too low: move your finger up and touch again";
        case 3:
            return "too far left: move your finger right and touch again";
        case 4:
            return "too far right: move your finger left and touch again";
        default:
            return "not usable: lift and touch again";
    }
}

// The driver hosted against the virtual reader and the unit opened on the
// adapter library; the touch for each capture comes from `touch_name`.
class bio_session {
public:
    // touch_name is the finger every capture shows; qualities are used one per capture, in order,
    // and captures past their end get good touches.
    bio_session(std::string touch_name, std::vector<std::string> qualities)
        : touch_(std::move(touch_name)), qualities_(std::move(qualities)) {}
    // Tears down in reverse of open: the unit is closed before the device it was opened against is
    // shut down, and each step runs only if open got that far.
    ~bio_session() {
        if (unit_) zvp_bio_unit_close(unit_);
        if (device_) device_->shut_down();
        report_.print();  // what start-up repaired, after the command's own output
    }

    // Brings everything up; prints why on failure.
    bool open(bool inspect_only = false) {
        zvfp_install();
        // device_ is engaged before bring_up, so the destructor shuts the device down even when
        // bring-up fails.
        device_.emplace(vr_config{});
        NTSTATUS st = device_->bring_up(zvfp_driver_library_path());
        if (!NT_SUCCESS(st)) {
            // The host's last error goes along with the status, so the message can say more than
            // the NTSTATUS alone.
            zvfp_report_bring_up_failure(st, device_->host.last_error());
            return false;
        }
        zvp_bio_unit_config c = zvfp_unit_config();
        // Every capture the unit starts calls place_next, whatever its purpose, so enroll,
        // identify and verify all get a finger without placing one themselves.
        c.during_capture = [this](WINBIO_BIR_PURPOSE) { place_next(); };
        c.inspect_only = inspect_only;
        // An inspect-only open skips the forecast, the check for another library holding the
        // reader, and the confirmation, so report_ is neither forecast nor confirmed.
        if (!inspect_only) {
            report_.forecast(c);
            // The check runs on report_.before() after the forecast. A non-empty answer is printed
            // as the reason, and the open fails without opening the unit.
            const std::string taken = zvfp_reader_taken_by_other_library(report_.before());
            if (!taken.empty()) {
                std::fprintf(stderr, "zvfp: %s\n", taken.c_str());
                return false;
            }
        }
        HRESULT hr = zvp_bio_unit_open(c, &unit_);
        if (FAILED(hr)) {
            zvfp_report_failure("opening the biometric unit", hr, scene());
            // Reset so that the destructor does not close a unit that never opened.
            unit_ = nullptr;
            return false;
        }
        // Confirmation needs the open unit, so it comes only after a successful open.
        if (!inspect_only) report_.confirm(unit_);
        return true;
    }
    // What a failure message names: the database file and the reader's fill.
    zvfp_failure_scene scene() {
        // Built from a fresh zvfp_unit_config, so the database named is that of the adapter
        // library selected now; the reader's fill is added only once a device exists.
        zvfp_failure_scene sc;
        sc.database = zvp_map_path(zvfp_unit_config().database_path);
        if (device_) {
            sc.reader_used = vr_moc_count(device_->moc.state());
            sc.reader_slots = device_->moc.state().slots.size();
        }
        return sc;
    }
    zvp_bio_unit* unit() { return unit_; }
    // Valid only after open has emplaced the device.
    zvfp_device& device() { return *device_; }
    void lift() { device_->touch.lift(); }
    // Asks the engine how many samples an enrollment needs. The call's result is ignored, so an
    // engine that leaves hint alone yields 0, which enroll_touches treats as unknown.
    size_t sample_hint() {
        size_t hint = 0;
        PWINBIO_PIPELINE p = zvp_bio_unit_pipeline(unit_);
        p->EngineInterface->QuerySampleHint(p, &hint);
        return hint;
    }

private:
    // The finger comes down at the driver's next finger-status poll (a touch
    // before the capture polls would be cleared as a stale one, and a capture
    // held after a match polls only once its hold is over).
    void place_next() {
        // Example: qualities {"too-short", "good"} give a too_short first capture, a good second
        // one, and good for every capture after that. The dereference relies on the words having
        // been checked, as zvfp_run_enroll does; identify and verify pass none.
        vr_quality q = vr_quality::good;
        if (touches_ < qualities_.size()) q = *quality_of(qualities_[touches_]);
        ++touches_;
        // Lifting first removes the finger left from the previous capture, so each capture sees a
        // new touch.
        device_->touch.lift();
        device_->touch.place_at_next_poll(touch_, q);
    }

    std::string touch_;
    std::vector<std::string> qualities_;
    // Counts the captures so far and selects the quality of the next one.
    size_t touches_ = 0;
    std::optional<zvfp_device> device_;
    zvp_bio_unit* unit_ = nullptr;
    zvfp_startup_report report_;
};

// The finger name the virtual reader sees is --touch when it is given, else the user name, a dash
// and the finger number, with 1 when no finger was given: user alice with finger 3 gives
// "alice-3", and with no finger "alice-1".
std::string default_touch(const zvfp_bio_options& o) {
    if (!o.touch.empty()) return o.touch;
    return o.user + "-" + std::to_string(o.finger ? o.finger : 1);
}

// Prefers the user name zvfp remembered for the identity and falls back to the SID text when it
// knows none.
std::string describe(const WINBIO_IDENTITY& id, uint8_t subfactor) {
    std::optional<std::string> name = zvfp_user_of(id);
    return (name ? *name : zvfp_sid_text(id)) + " " + zvfp_finger_name(subfactor);
}

std::string describe(const std::string& user, int finger) { return user + " " + zvfp_finger_name(finger); }

// Compares every byte of the two structures, so identities match only when all their bytes, unused
// ones included, are equal.
bool same_identity(const WINBIO_IDENTITY& a, const WINBIO_IDENTITY& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The fingers of `identity` the database holds; false (after a message)
// when it cannot be read.
bool enrolled_fingers(bio_session& s, const WINBIO_IDENTITY& identity, std::vector<uint8_t>* fingers) {
    std::vector<zvp_bio_record> records;
    const HRESULT hr = zvp_bio_enumerate(s.unit(), &records);
    // An empty database answers WINBIO_E_DATABASE_NO_RESULTS; that counts as success with no
    // fingers.
    if (FAILED(hr) && hr != WINBIO_E_DATABASE_NO_RESULTS) {
        zvfp_report_failure("reading the enrollments", hr, s.scene());
        return false;
    }
    for (const zvp_bio_record& r : records)
        if (same_identity(r.identity, identity)) fingers->push_back(r.subfactor);
    return true;
}

}  // namespace

bool zvfp_valid_quality(const std::string& quality) { return quality_of(quality).has_value(); }

bool zvfp_valid_user(const std::string& name) {
    // size() counts bytes, so the limit is 64 bytes; bytes from 0x80 up pass, while control bytes
    // and DEL do not. Example: " bob" and "bob " are refused for the blank at an end.
    if (name.empty() || name.size() > 64 || name.front() == ' ' || name.back() == ' ') return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

namespace {

// The touches of an enrollment until the engine has a template; ZVFP_EXIT_OK
// when it has, else the exit code (after a message).
int enroll_touches(bio_session& s) {
    // 0 when the engine gives no hint; the touches are then shown without a total. Example: with 8
    // needed, the third accepted touch prints "touch 3/8: accepted".
    const size_t needed = s.sample_hint();
    size_t accepted = 0;
    for (int attempt = 0; attempt < kMaxEnrollTouches; ++attempt) {
        zvp_bio_touch t;
        const HRESULT hr = zvp_bio_enroll_capture(s.unit(), &t);
        // Lifts after every capture, accepted or not, so the next capture starts with no finger
        // down.
        s.lift();
        // WINBIO_I_MORE_DATA is an accepted touch that leaves the template incomplete; S_OK is the
        // touch that completes it.
        if (hr == WINBIO_I_MORE_DATA || hr == S_OK) {
            ++accepted;
            if (needed)
                std::printf("touch %zu/%zu: accepted\n", accepted, needed);
            else
                std::printf("touch %zu: accepted\n", accepted);
            if (hr == S_OK) return ZVFP_EXIT_OK;
        } else if (hr == WINBIO_E_BAD_CAPTURE) {
            // A rejected touch only prints advice and uses up one of the attempts; the accepted
            // count stays as it was.
            std::printf("%s\n", reject_text(t.reject_detail));
        } else if (hr == WINBIO_E_DUPLICATE_ENROLLMENT) {
            std::printf("this finger is already enrolled (as another user or finger): enrollment cancelled\n");
            // Every way out without a template discards the enrollment in progress, so the unit is
            // left with none open.
            zvp_bio_enroll_discard(s.unit());
            return ZVFP_EXIT_NO;
        } else {
            zvfp_report_failure("capture", hr, s.scene());
            zvp_bio_enroll_discard(s.unit());
            return ZVFP_EXIT_FAILED;
        }
    }
    // Reached after kMaxEnrollTouches captures of any kind without S_OK.
    std::printf("enrollment did not complete after %d touches: enrollment cancelled\n", kMaxEnrollTouches);
    zvp_bio_enroll_discard(s.unit());
    return ZVFP_EXIT_NO;
}

}  // namespace

int zvfp_run_enroll(const zvfp_bio_options& o) {
    // Qualities are checked before the session opens, so a bad word is a usage error with nothing
    // brought up, and place_next can rely on every word being known.
    for (const std::string& q : o.qualities)
        if (!quality_of(q)) {
            std::fprintf(stderr, "zvfp: unknown touch quality '%s' (good, too-short, too-fast, smudged)\n", q.c_str());
            return ZVFP_EXIT_USAGE;
        }
    bio_session s(default_touch(o), o.qualities);
    if (!s.open()) return ZVFP_EXIT_FAILED;
    const WINBIO_IDENTITY identity = zvfp_identity_of(o.user);
    const auto subfactor = static_cast<WINBIO_BIOMETRIC_SUBTYPE>(o.finger);
    // Refused before the first touch: nobody touches eight times for nothing.
    std::vector<uint8_t> fingers;
    // Only this user's fingers are checked here; the same finger under another user is reported by
    // the engine, at capture or at commit, as WINBIO_E_DUPLICATE_ENROLLMENT.
    if (!enrolled_fingers(s, identity, &fingers)) return ZVFP_EXIT_FAILED;
    for (uint8_t f : fingers)
        if (f == subfactor) {
            std::printf(
                "already enrolled: %s; delete it first ('zvfp delete --user %s --finger %s') to enroll it "
                "again\n",
                describe(o.user, o.finger).c_str(), o.user.c_str(), zvfp_finger_name(o.finger).c_str());
            return ZVFP_EXIT_NO;
        }
    HRESULT hr = zvp_bio_enroll_begin(s.unit(), subfactor);
    if (FAILED(hr)) {
        zvfp_report_failure("starting the enrollment", hr, s.scene());
        return ZVFP_EXIT_FAILED;
    }
    // Goes on only when the result is zero, so ZVFP_EXIT_OK is taken to be 0; any other code has
    // already been printed and the enrollment discarded.
    if (const int rc = enroll_touches(s)) return rc;
    // The name is recorded before the commit, and a failure to record it only warns: the template
    // is still saved.
    if (!zvfp_remember_user(o.user)) std::fprintf(stderr, "zvfp: warning: could not record the user name\n");
    hr = zvp_bio_enroll_commit(s.unit(), identity, subfactor);
    // A duplicate found only at commit is reported as a refusal (ZVFP_EXIT_NO), not as a failure.
    if (hr == WINBIO_E_DUPLICATE_ENROLLMENT) {
        std::printf("already enrolled: %s (or this finger belongs to another enrollment)\n",
                    describe(o.user, o.finger).c_str());
        return ZVFP_EXIT_NO;
    }
    if (FAILED(hr)) {
        zvfp_report_failure("saving the enrollment", hr, s.scene());
        return ZVFP_EXIT_FAILED;
    }
    std::printf("enrolled %s\n", describe(o.user, o.finger).c_str());
    return ZVFP_EXIT_OK;
}

namespace {

// The driver's recovery lines, as its trace writes them.
bool recovery_line(const std::string& text) {
    // A line counts as a recovery line when it contains any of these markers anywhere, not only at
    // its start.
    for (const char* mark : {"D0Entry:", "D0Exit:", "zv_StartKexRetry:", "zv_StartTransportRecovery:",
                             "EvtKexRetryTimer:", "DrainBulkInResidual: end", "zv_EscalateLadder:"})
        if (text.find(mark) != std::string::npos) return true;
    return false;
}

// The system sleeps and resumes while the unit is open: the reader loses its
// power and the session with it; the driver renews the session before the
// identification below is served. Prints the driver's recovery lines.
void sleep_and_resume(zvfp_device& d) {
    std::vector<std::string> lines;
    std::mutex m;
    // The observer refers to lines and m by reference, which is why it is removed below before
    // they go out of scope.
    zvp_trace_set_observer([&](const zvp_trace_record& r) {
        // Only records marked in flight and carrying a recovery marker are kept; trailing
        // newlines, carriage returns and NULs are stripped so that each prints as one line.
        if (!r.in_flight || !recovery_line(r.text)) return;
        std::string line = r.text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == '\0')) line.pop_back();
        // Records can arrive concurrently, so the pushes are serialised.
        std::lock_guard<std::mutex> g(m);
        lines.push_back(line);
    });
    std::printf("sleep       : the system sleeps; the reader loses power\n");
    d.host.system_sleep(d.device);
    std::printf("resume      : the system resumes; the driver renews the session\n");
    d.host.system_resume(d.device);
    // A request waits in the stopped queue until the worker's round ends.
    size_t info = 0;
    uint8_t status[32] = {};
    // The answer is not used: the call waits for the recovery round, so every recovery line has
    // reached lines before the observer is removed.
    d.host.device_control(d.device, IOCTL_BIOMETRIC_GET_SENSOR_STATUS, nullptr, 0, status, sizeof status, &info);
    // Removed before lines and m go out of scope, since the observer refers to both.
    zvp_trace_set_observer(nullptr);
    for (const std::string& l : lines) std::printf("  %s\n", l.c_str());
}

}  // namespace

int zvfp_run_identify(const zvfp_bio_options& o) {
    // Uses --touch as given, with no default built from user or finger, since identify names no
    // user.
    bio_session s(o.touch, {});
    if (!s.open()) return ZVFP_EXIT_FAILED;
    // The sleep comes after the unit is open, so the identification below has to be served by the
    // renewed session.
    if (o.sleep) sleep_and_resume(s.device());
    WINBIO_IDENTITY id{};
    WINBIO_BIOMETRIC_SUBTYPE subfactor = 0;
    zvp_bio_touch t;
    HRESULT hr = zvp_bio_identify(s.unit(), &id, &subfactor, &t);
    if (hr == S_OK) {
        std::printf("%s\n", describe(id, subfactor).c_str());
        return ZVFP_EXIT_OK;
    }
    if (hr == WINBIO_E_UNKNOWN_ID) {
        std::printf("no match\n");
        return ZVFP_EXIT_NO;
    }
    // A bad capture is a refusal with advice and ZVFP_EXIT_NO, like no match, not a failure.
    if (hr == WINBIO_E_BAD_CAPTURE) {
        std::printf("%s\n", reject_text(t.reject_detail));
        return ZVFP_EXIT_NO;
    }
    zvfp_report_failure("identify", hr, s.scene());
    return ZVFP_EXIT_FAILED;
}

int zvfp_run_verify(const zvfp_bio_options& o) {
    bio_session s(default_touch(o), {});
    if (!s.open()) return ZVFP_EXIT_FAILED;
    const WINBIO_IDENTITY identity = zvfp_identity_of(o.user);
    zvp_bio_touch t;
    bool match = false;
    HRESULT hr;
    if (o.finger) {
        hr = zvp_bio_verify(s.unit(), identity, static_cast<WINBIO_BIOMETRIC_SUBTYPE>(o.finger), &match, &t);
        // A clean non-match is folded into success and leaves match false, so the result is "no
        // match" with ZVFP_EXIT_NO instead of a failure report.
        if (hr == WINBIO_E_NO_MATCH) hr = S_OK;
    } else {
        // Any finger of the user: identify, then compare the identity.
        WINBIO_IDENTITY id{};
        WINBIO_BIOMETRIC_SUBTYPE subfactor = 0;
        hr = zvp_bio_identify(s.unit(), &id, &subfactor, &t);
        // A finger of another user passes identification but not the identity comparison, and also
        // prints "no match".
        match = hr == S_OK && same_identity(id, identity);
        if (hr == WINBIO_E_UNKNOWN_ID) hr = S_OK;
    }
    if (hr == WINBIO_E_BAD_CAPTURE) {
        std::printf("%s\n", reject_text(t.reject_detail));
        return ZVFP_EXIT_NO;
    }
    if (FAILED(hr)) {
        zvfp_report_failure("verify", hr, s.scene());
        return ZVFP_EXIT_FAILED;
    }
    std::printf("%s\n", match ? "match" : "no match");
    return match ? ZVFP_EXIT_OK : ZVFP_EXIT_NO;
}

int zvfp_run_list(const zvfp_bio_options& o) {
    bio_session s("", {});
    if (!s.open()) return ZVFP_EXIT_FAILED;
    std::vector<zvp_bio_record> records;
    HRESULT hr = zvp_bio_enumerate(s.unit(), &records);
    // An empty database is not an error; it ends in "no enrollments" with ZVFP_EXIT_OK.
    if (FAILED(hr) && hr != WINBIO_E_DATABASE_NO_RESULTS) {
        zvfp_report_failure("list", hr, s.scene());
        return ZVFP_EXIT_FAILED;
    }
    const WINBIO_IDENTITY wanted = zvfp_identity_of(o.user);
    size_t shown = 0;
    for (const zvp_bio_record& r : records) {
        // Without --user, every record is shown.
        if (!o.user.empty() && !same_identity(r.identity, wanted)) continue;
        std::printf("%s\n", describe(r.identity, r.subfactor).c_str());
        ++shown;
    }
    if (shown == 0) std::printf("no enrollments\n");
    return ZVFP_EXIT_OK;
}

int zvfp_run_delete(const zvfp_bio_options& o) {
    bio_session s("", {});
    if (!s.open()) return ZVFP_EXIT_FAILED;
    const WINBIO_IDENTITY identity = zvfp_identity_of(o.user);
    std::vector<uint8_t> enrolled;
    if (!enrolled_fingers(s, identity, &enrolled)) return ZVFP_EXIT_FAILED;
    // --all for a user with nothing enrolled is refused before any delete call.
    if (o.all && enrolled.empty()) {
        std::printf("%s has no enrolled fingers: nothing deleted\n", o.user.c_str());
        return ZVFP_EXIT_NO;
    }
    // Example: --finger 3 tries only finger 3, even when the user has none; --all tries each
    // finger the database listed for the user.
    const std::vector<uint8_t> fingers = o.all ? enrolled : std::vector<uint8_t>{static_cast<uint8_t>(o.finger)};
    int rc = ZVFP_EXIT_OK;
    for (uint8_t f : fingers) {
        const HRESULT hr = zvp_bio_delete(s.unit(), identity, f);
        if (hr == S_OK) {
            std::printf("deleted %s\n", describe(o.user, f).c_str());
        } else if (hr == WINBIO_E_DATABASE_NO_RESULTS || hr == WINBIO_E_DATABASE_NO_SUCH_RECORD) {
            std::printf("%s is not enrolled: nothing deleted\n", describe(o.user, f).c_str());
            // Not enrolled lowers OK to NO but never overrides FAILED. Example: fingers 1 and 2
            // where 1 is deleted and 2 is missing end with ZVFP_EXIT_NO. The loop goes on after a
            // failure, so later fingers are still tried.
            if (rc == ZVFP_EXIT_OK) rc = ZVFP_EXIT_NO;
        } else {
            zvfp_report_failure(("deleting " + describe(o.user, f)).c_str(), hr, s.scene());
            rc = ZVFP_EXIT_FAILED;
        }
    }
    return rc;
}

// --all serves as doctor's fix switch.
int zvfp_run_doctor(const zvfp_bio_options& o) { return zvfp_doctor(o.all); }

std::string zvfp_other_database_path() {
    // Returns the file of the library not selected: the standard file when ess is selected, the
    // ess file otherwise.
    return zvfp_selected_adapter() == zvfp_adapter::ess ? kDatabasePath : kEssDatabasePath;
}

// Every session and every failure scene builds its configuration here, so the database file
// follows the adapter selection at the time of the call.
zvp_bio_unit_config zvfp_unit_config() {
    zvp_bio_unit_config c;
    c.adapter_path = zvfp_adapter_library_path();
    c.sensor_interface = ZV_GUID_DEVINTERFACE_BIOMETRIC_READER;
    c.database_id = kDatabaseId;
    const bool ess = zvfp_selected_adapter() == zvfp_adapter::ess;
    c.database_path = ess ? kEssDatabasePath : kDatabasePath;
    // The enhanced flow is on exactly when the ess library is selected.
    c.enhanced_flow = ess;
    return c;
}
