#include "zvfp_bio.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "zv_bringup.h"
#include "zvfp_doctor.h"
#include "zvfp_stack.h"
#include "zvfp_users.h"
#include "zvp_bio_unit.h"
#include "zvp_clock.h"

namespace {

constexpr WINBIO_UUID kDatabaseId = {0x2F4E9C31, 0x5A17, 0x4B6D, {0x9E, 0x2C, 0x71, 0x0D, 0x3A, 0x88, 0x45, 0x19}};
constexpr const char* kDatabasePath = "C:\\zerinova\\WinBioDatabase\\zvfp-unit.dat";
constexpr int kMaxEnrollTouches = 40;

struct hr_name {
    HRESULT hr;
    const char* name;
};
constexpr hr_name kResults[] = {
    {S_OK, "S_OK"},
    {WINBIO_I_MORE_DATA, "WINBIO_I_MORE_DATA"},
    {E_POINTER, "E_POINTER"},
    {E_INVALIDARG, "E_INVALIDARG"},
    {WINBIO_E_UNKNOWN_ID, "WINBIO_E_UNKNOWN_ID"},
    {WINBIO_E_NO_MATCH, "WINBIO_E_NO_MATCH"},
    {WINBIO_E_BAD_CAPTURE, "WINBIO_E_BAD_CAPTURE"},
    {WINBIO_E_INVALID_DEVICE_STATE, "WINBIO_E_INVALID_DEVICE_STATE"},
    {WINBIO_E_DATABASE_FULL, "WINBIO_E_DATABASE_FULL"},
    {WINBIO_E_DUPLICATE_ENROLLMENT, "WINBIO_E_DUPLICATE_ENROLLMENT"},
    {WINBIO_E_DATABASE_CORRUPTED, "WINBIO_E_DATABASE_CORRUPTED"},
    {WINBIO_E_DATABASE_NO_RESULTS, "WINBIO_E_DATABASE_NO_RESULTS"},
    {WINBIO_E_DATABASE_CANT_CREATE, "WINBIO_E_DATABASE_CANT_CREATE"},
    {WINBIO_E_DATABASE_CANT_OPEN, "WINBIO_E_DATABASE_CANT_OPEN"},
    {WINBIO_E_DATABASE_CANT_FIND, "WINBIO_E_DATABASE_CANT_FIND"},
    {WINBIO_E_DATABASE_READ_ERROR, "WINBIO_E_DATABASE_READ_ERROR"},
    {WINBIO_E_DATABASE_WRITE_ERROR, "WINBIO_E_DATABASE_WRITE_ERROR"},
    {WINBIO_E_DATABASE_NO_SUCH_RECORD, "WINBIO_E_DATABASE_NO_SUCH_RECORD"},
    {WINBIO_E_CONFIGURATION_FAILURE, "WINBIO_E_CONFIGURATION_FAILURE"},
};

std::string result_text(HRESULT hr) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(hr));
    for (const hr_name& r : kResults)
        if (r.hr == hr) return std::string(r.name) + " (" + hex + ")";
    return hex;
}

std::optional<vr_quality> quality_of(const std::string& s) {
    if (s == "good") return vr_quality::good;
    if (s == "too-short") return vr_quality::too_short;
    if (s == "too-fast") return vr_quality::too_fast;
    if (s == "smudged") return vr_quality::smudged;
    return std::nullopt;
}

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
    bio_session(std::string touch_name, std::vector<std::string> qualities)
        : touch_(std::move(touch_name)), qualities_(std::move(qualities)) {}
    ~bio_session() {
        if (unit_) zvp_bio_unit_close(unit_);
        if (device_) device_->shut_down();
        report_.print();  // what start-up repaired, after the command's own output
    }

    // Brings everything up; prints why on failure.
    bool open(bool inspect_only = false) {
        zvfp_install();
        device_.emplace(vr_config{});
        NTSTATUS st = device_->bring_up(zvfp_driver_library_path());
        if (!NT_SUCCESS(st)) {
            std::fprintf(stderr, "zvfp: the driver did not bring the reader up (status 0x%08X)\n",
                         static_cast<uint32_t>(st));
            return false;
        }
        zvp_bio_unit_config c = zvfp_unit_config();
        c.during_capture = [this](WINBIO_BIR_PURPOSE) { place_next(); };
        c.inspect_only = inspect_only;
        if (!inspect_only) report_.forecast(c);
        HRESULT hr = zvp_bio_unit_open(c, &unit_);
        if (FAILED(hr)) {
            std::fprintf(stderr, "zvfp: the biometric unit did not open: %s\n", result_text(hr).c_str());
            unit_ = nullptr;
            return false;
        }
        if (!inspect_only) report_.confirm(unit_);
        return true;
    }
    zvp_bio_unit* unit() { return unit_; }
    zvfp_device& device() { return *device_; }
    void lift() { device_->touch.lift(); }
    size_t sample_hint() {
        size_t hint = 0;
        PWINBIO_PIPELINE p = zvp_bio_unit_pipeline(unit_);
        p->EngineInterface->QuerySampleHint(p, &hint);
        return hint;
    }

private:
    // The finger comes down once the driver's capture polls for it (a touch
    // before that would be cleared as a stale one).
    void place_next() {
        vr_quality q = vr_quality::good;
        if (touches_ < qualities_.size()) q = *quality_of(qualities_[touches_]);
        ++touches_;
        device_->touch.lift();
        const uint32_t polls = device_->touch.view().status_queries;
        for (int i = 0; i < 500 && device_->touch.view().status_queries == polls; ++i) zvp_sleep_ms(2);
        device_->touch.place(touch_, q);
    }

    std::string touch_;
    std::vector<std::string> qualities_;
    size_t touches_ = 0;
    std::optional<zvfp_device> device_;
    zvp_bio_unit* unit_ = nullptr;
    zvfp_startup_report report_;
};

std::string default_touch(const zvfp_bio_options& o) {
    if (!o.touch.empty()) return o.touch;
    return o.user + "-" + std::to_string(o.finger ? o.finger : 1);
}

std::string describe(const WINBIO_IDENTITY& id, uint8_t subfactor) {
    std::optional<std::string> name = zvfp_user_of(id);
    return (name ? *name : zvfp_sid_text(id)) + " finger " + std::to_string(subfactor);
}

}  // namespace

bool zvfp_valid_user(const std::string& name) {
    if (name.empty() || name.size() > 64 || name.front() == ' ' || name.back() == ' ') return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

int zvfp_run_enroll(const zvfp_bio_options& o) {
    for (const std::string& q : o.qualities)
        if (!quality_of(q)) {
            std::fprintf(stderr, "zvfp: unknown touch quality '%s' (good, too-short, too-fast, smudged)\n", q.c_str());
            return 2;
        }
    bio_session s(default_touch(o), o.qualities);
    if (!s.open()) return 3;
    const WINBIO_IDENTITY identity = zvfp_identity_of(o.user);
    const auto subfactor = static_cast<WINBIO_BIOMETRIC_SUBTYPE>(o.finger);
    HRESULT hr = zvp_bio_enroll_begin(s.unit(), subfactor);
    if (FAILED(hr)) {
        std::fprintf(stderr, "zvfp: the reader refused to start an enrollment: %s\n", result_text(hr).c_str());
        return 1;
    }
    const size_t needed = s.sample_hint();
    size_t accepted = 0;
    for (int attempt = 0; attempt < kMaxEnrollTouches; ++attempt) {
        zvp_bio_touch t;
        hr = zvp_bio_enroll_capture(s.unit(), &t);
        s.lift();
        if (hr == WINBIO_I_MORE_DATA || hr == S_OK) {
            ++accepted;
            if (needed)
                std::printf("touch %zu/%zu: accepted\n", accepted, needed);
            else
                std::printf("touch %zu: accepted\n", accepted);
            if (hr == S_OK) break;
        } else if (hr == WINBIO_E_BAD_CAPTURE) {
            std::printf("%s\n", reject_text(t.reject_detail));
        } else if (hr == WINBIO_E_DUPLICATE_ENROLLMENT) {
            std::printf("this finger is already enrolled: enrollment cancelled\n");
            return 1;
        } else {
            std::fprintf(stderr, "zvfp: capture failed: %s\n", result_text(hr).c_str());
            zvp_bio_enroll_discard(s.unit());
            return 3;
        }
    }
    if (hr != S_OK) {
        std::fprintf(stderr, "zvfp: enrollment did not complete after %d touches\n", kMaxEnrollTouches);
        zvp_bio_enroll_discard(s.unit());
        return 1;
    }
    if (!zvfp_remember_user(o.user)) std::fprintf(stderr, "zvfp: warning: could not record the user name\n");
    hr = zvp_bio_enroll_commit(s.unit(), identity, subfactor);
    if (hr == WINBIO_E_DUPLICATE_ENROLLMENT) {
        std::printf("already enrolled: %s finger %d (or this finger belongs to another enrollment)\n", o.user.c_str(),
                    o.finger);
        return 1;
    }
    if (FAILED(hr)) {
        std::fprintf(stderr, "zvfp: the enrollment could not be saved: %s\n", result_text(hr).c_str());
        return 3;
    }
    std::printf("enrolled %s finger %d\n", o.user.c_str(), o.finger);
    return 0;
}

int zvfp_run_identify(const zvfp_bio_options& o) {
    bio_session s(o.touch, {});
    if (!s.open()) return 3;
    WINBIO_IDENTITY id{};
    WINBIO_BIOMETRIC_SUBTYPE subfactor = 0;
    zvp_bio_touch t;
    HRESULT hr = zvp_bio_identify(s.unit(), &id, &subfactor, &t);
    if (hr == S_OK) {
        std::printf("%s\n", describe(id, subfactor).c_str());
        return 0;
    }
    if (hr == WINBIO_E_UNKNOWN_ID) {
        std::printf("no match\n");
        return 1;
    }
    if (hr == WINBIO_E_BAD_CAPTURE) {
        std::printf("%s\n", reject_text(t.reject_detail));
        return 1;
    }
    std::fprintf(stderr, "zvfp: identify failed: %s\n", result_text(hr).c_str());
    return 3;
}

int zvfp_run_verify(const zvfp_bio_options& o) {
    bio_session s(default_touch(o), {});
    if (!s.open()) return 3;
    const WINBIO_IDENTITY identity = zvfp_identity_of(o.user);
    zvp_bio_touch t;
    bool match = false;
    HRESULT hr;
    if (o.finger) {
        hr = zvp_bio_verify(s.unit(), identity, static_cast<WINBIO_BIOMETRIC_SUBTYPE>(o.finger), &match, &t);
        if (hr == WINBIO_E_NO_MATCH) hr = S_OK;
    } else {
        // Any finger of the user: identify, then compare the identity.
        WINBIO_IDENTITY id{};
        WINBIO_BIOMETRIC_SUBTYPE subfactor = 0;
        hr = zvp_bio_identify(s.unit(), &id, &subfactor, &t);
        match = hr == S_OK && std::memcmp(&id, &identity, sizeof(id)) == 0;
        if (hr == WINBIO_E_UNKNOWN_ID) hr = S_OK;
    }
    if (hr == WINBIO_E_BAD_CAPTURE) {
        std::printf("%s\n", reject_text(t.reject_detail));
        return 1;
    }
    if (FAILED(hr)) {
        std::fprintf(stderr, "zvfp: verify failed: %s\n", result_text(hr).c_str());
        return 3;
    }
    std::printf("%s\n", match ? "match" : "no match");
    return match ? 0 : 1;
}

int zvfp_run_list(const zvfp_bio_options& o) {
    bio_session s("", {});
    if (!s.open()) return 3;
    std::vector<zvp_bio_record> records;
    HRESULT hr = zvp_bio_enumerate(s.unit(), &records);
    if (FAILED(hr) && hr != WINBIO_E_DATABASE_NO_RESULTS) {
        std::fprintf(stderr, "zvfp: list failed: %s\n", result_text(hr).c_str());
        return 3;
    }
    const WINBIO_IDENTITY wanted = zvfp_identity_of(o.user);
    size_t shown = 0;
    for (const zvp_bio_record& r : records) {
        if (!o.user.empty() && std::memcmp(&r.identity, &wanted, sizeof(wanted)) != 0) continue;
        std::printf("%s\n", describe(r.identity, r.subfactor).c_str());
        ++shown;
    }
    if (shown == 0) std::printf("no enrollments\n");
    return 0;
}

int zvfp_run_delete(const zvfp_bio_options& o) {
    bio_session s("", {});
    if (!s.open()) return 3;
    const WINBIO_IDENTITY identity = zvfp_identity_of(o.user);
    std::vector<uint8_t> fingers;
    if (o.all) {
        std::vector<zvp_bio_record> records;
        zvp_bio_enumerate(s.unit(), &records);
        for (const zvp_bio_record& r : records)
            if (std::memcmp(&r.identity, &identity, sizeof(identity)) == 0) fingers.push_back(r.subfactor);
    } else {
        fingers.push_back(static_cast<uint8_t>(o.finger));
    }
    if (fingers.empty()) {
        std::printf("no enrollments of %s\n", o.user.c_str());
        return 1;
    }
    int rc = 0;
    for (uint8_t f : fingers) {
        HRESULT hr = zvp_bio_delete(s.unit(), identity, f);
        if (hr == S_OK) {
            std::printf("deleted %s finger %d\n", o.user.c_str(), f);
        } else if (hr == WINBIO_E_DATABASE_NO_RESULTS) {
            std::printf("%s finger %d is not enrolled\n", o.user.c_str(), f);
            rc = rc ? rc : 1;
        } else {
            std::fprintf(stderr, "zvfp: delete of finger %d failed: %s\n", f, result_text(hr).c_str());
            rc = 3;
        }
    }
    return rc;
}

int zvfp_run_doctor(const zvfp_bio_options& o) { return zvfp_doctor(o.all); }

zvp_bio_unit_config zvfp_unit_config() {
    zvp_bio_unit_config c;
    c.adapter_path = zvfp_adapter_library_path();
    c.sensor_interface = ZV_GUID_DEVINTERFACE_BIOMETRIC_READER;
    c.database_id = kDatabaseId;
    c.database_path = kDatabasePath;
    return c;
}
