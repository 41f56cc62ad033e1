// pam_zvfp: an `auth` module that asks zvfpd to verify the user's finger.
//
// Arguments: max-tries=N (no-match touches before failing, default 3),
// timeout=SECONDS (the longest the module waits, decimals allowed, default
// 30), address=BUS (a bus other than the system bus; tests; never taken
// from the environment).
//
// Results: PAM_SUCCESS on a match; PAM_AUTH_ERR after max-tries no-matches;
// PAM_AUTHINFO_UNAVAIL when the daemon is not running, the user has no
// finger enrolled, the reader is claimed by someone else, or the time-out
// passed, so a stack with "sufficient" falls through to the password.
// Every bus call and wait is bounded by what is left of the time-out.
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zvfpd_names.h"

namespace {

struct settings {
    int max_tries = 3;
    uint64_t timeout_us = 30 * 1000000ull;
    std::string address;
    bool debug = false;
};

uint64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

settings parse(pam_handle_t* pamh, int argc, const char** argv) {
    settings s;
    // No bus address from the environment: su and sudo run the stack with
    // the environment of the user who started them, who could then answer
    // in the daemon's place. The system bus, or the stack's own address=.
    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strncmp(a, "max-tries=", 10) == 0) {
            char* end = nullptr;
            const long n = std::strtol(a + 10, &end, 10);
            if (end != a + 10 && !*end && n >= 1 && n <= 100) s.max_tries = static_cast<int>(n);
        } else if (std::strncmp(a, "timeout=", 8) == 0) {
            char* end = nullptr;
            const double t = std::strtod(a + 8, &end);
            if (end != a + 8 && !*end && t > 0 && t <= 3600) s.timeout_us = static_cast<uint64_t>(t * 1e6);
        } else if (std::strncmp(a, "address=", 8) == 0) {
            s.address = a + 8;
        } else if (std::strcmp(a, "debug") == 0) {
            s.debug = true;
        } else {
            pam_syslog(pamh, LOG_WARNING, "unknown argument '%s'", a);
        }
    }
    return s;
}

void say(pam_handle_t* pamh, int style, const char* text) {
    const pam_conv* conv = nullptr;
    if (pam_get_item(pamh, PAM_CONV, reinterpret_cast<const void**>(&conv)) != PAM_SUCCESS || !conv || !conv->conv)
        return;
    pam_message msg{style, text};
    const pam_message* msgs[1] = {&msg};
    pam_response* resp = nullptr;
    conv->conv(1, msgs, &resp, conv->appdata_ptr);
    if (resp) {
        if (resp->resp) {
            explicit_bzero(resp->resp, std::strlen(resp->resp));
            std::free(resp->resp);
        }
        std::free(resp);
    }
}

// One verification through the daemon, on a connection of its own.
class verification {
public:
    verification(pam_handle_t* pamh, const settings& s) : pamh_(pamh), s_(s), deadline_(now_us() + s.timeout_us) {}
    ~verification() {
        sd_bus_slot_unref(status_slot_);
        sd_bus_slot_unref(owner_slot_);
        // Closing the connection releases the claim (the daemon watches the
        // claimer); nothing here waits for it.
        sd_bus_close_unref(bus_);
    }

    int run(const char* user);

private:
    uint64_t left() const {
        const uint64_t n = now_us();
        return n >= deadline_ ? 0 : deadline_ - n;
    }
    bool connect();
    // Waits, bounded by the time left, until the bus has authenticated the
    // connection and answered its hello.
    bool wait_ready();
    // A method call on the device, bounded by the time left; false with the
    // error's name in error_name_.
    bool call(const char* member, const char* types, const char* arg);
    static int on_status(sd_bus_message* m, void* self, sd_bus_error*);
    static int on_owner(sd_bus_message* m, void* self, sd_bus_error*);
    // Waits for the daemon's status of the verification; "" on time-out.
    std::string wait_status();

    pam_handle_t* pamh_;
    const settings& s_;
    uint64_t deadline_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* status_slot_ = nullptr;
    sd_bus_slot* owner_slot_ = nullptr;
    std::string daemon_;  // the daemon's unique name: statuses from no one else count
    std::string error_name_;
    std::string status_;
    bool done_ = false;
    bool daemon_gone_ = false;
};

bool verification::connect() {
    int r;
    if (s_.address.empty()) {
        r = sd_bus_open_system(&bus_);
    } else {
        r = sd_bus_new(&bus_);
        if (r >= 0) r = sd_bus_set_address(bus_, s_.address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
        if (r >= 0) r = sd_bus_start(bus_);
    }
    if (r < 0 || !wait_ready()) return false;
    sd_bus_set_method_call_timeout(bus_, left() ? left() : 1);
    const char* owner = nullptr;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", nullptr, &reply, "s", ZVFPD_BUS_NAME);
    if (r >= 0 && sd_bus_message_read(reply, "s", &owner) >= 0 && owner) daemon_ = owner;
    sd_bus_message_unref(reply);
    if (daemon_.empty()) return false;
    r = sd_bus_match_signal(bus_, &status_slot_, nullptr, ZVFPD_DEVICE_PATH, ZVFPD_DEVICE_INTERFACE, "VerifyStatus",
                            on_status, this);
    if (r >= 0)
        r = sd_bus_match_signal(bus_, &owner_slot_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameOwnerChanged", on_owner, this);
    return r >= 0;
}

// The library finishes authenticating and saying hello inside the first
// call, under limits of its own (90 s and 25 s): a bus daemon that takes the
// connection and never answers would hold the login that long.
bool verification::wait_ready() {
    for (;;) {
        int r = sd_bus_is_ready(bus_);
        if (r != 0) return r > 0;
        r = sd_bus_process(bus_, nullptr);
        if (r < 0) return false;
        if (r > 0) continue;
        const uint64_t budget = left();
        if (!budget || sd_bus_wait(bus_, budget) < 0) return false;
    }
}

bool verification::call(const char* member, const char* types, const char* arg) {
    const uint64_t budget = left();
    if (!budget) {
        error_name_ = "timeout";
        return false;
    }
    sd_bus_set_method_call_timeout(bus_, budget);
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = *types ? sd_bus_call_method(bus_, daemon_.c_str(), ZVFPD_DEVICE_PATH, ZVFPD_DEVICE_INTERFACE, member,
                                              &e, &reply, types, arg)
                         : sd_bus_call_method(bus_, daemon_.c_str(), ZVFPD_DEVICE_PATH, ZVFPD_DEVICE_INTERFACE, member,
                                              &e, &reply, "");
    if (r < 0) error_name_ = e.name ? e.name : "failed";
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
    return r >= 0;
}

int verification::on_status(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* v = static_cast<verification*>(self);
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender || v->daemon_ != sender) return 0;  // not the daemon's word
    const char* result = nullptr;
    int done = 0;
    if (sd_bus_message_read(m, "sb", &result, &done) < 0) return 0;
    v->status_ = result;
    v->done_ = done;
    return 0;
}

int verification::on_owner(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* v = static_cast<verification*>(self);
    // The bus itself says who left; a client cannot send under its name.
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender || std::strcmp(sender, "org.freedesktop.DBus") != 0) return 0;
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) >= 0 && name &&
        std::strcmp(name, ZVFPD_BUS_NAME) == 0 && old_owner && v->daemon_ == old_owner)
        v->daemon_gone_ = true;
    return 0;
}

std::string verification::wait_status() {
    status_.clear();
    while (status_.empty() && !daemon_gone_) {
        int r;
        while ((r = sd_bus_process(bus_, nullptr)) > 0 && status_.empty() && !daemon_gone_) {
        }
        if (r < 0) return "gone";
        if (!status_.empty() || daemon_gone_) break;
        const uint64_t budget = left();
        if (!budget) return "";
        if (sd_bus_wait(bus_, budget) < 0) return "gone";
    }
    return daemon_gone_ ? "gone" : status_;
}

int verification::run(const char* user) {
    // A step that failed because the time ran out says so, whichever step it
    // was (a loaded machine can spend the whole time-out connecting).
    auto unavailable = [this] {
        if (!left()) say(pamh_, PAM_ERROR_MSG, "Fingerprint verification timed out");
        return PAM_AUTHINFO_UNAVAIL;
    };
    if (!connect()) {
        if (s_.debug) pam_syslog(pamh_, LOG_DEBUG, "zvfpd is not running");
        return unavailable();
    }
    // Nothing enrolled, or the reader claimed by another client: the
    // stack goes on to its next method.
    if (!call("Claim", "s", user)) {
        if (s_.debug) pam_syslog(pamh_, LOG_DEBUG, "claim failed: %s", error_name_.c_str());
        return unavailable();
    }
    for (int tries = 0; tries < s_.max_tries;) {
        if (!call("VerifyStart", "s", ZVFPD_ANY_FINGER)) return unavailable();
        say(pamh_, PAM_TEXT_INFO, "Place your finger on the reader");
        for (;;) {
            const std::string st = wait_status();
            if (st.empty()) return unavailable();
            if (st == "gone" || st == "verify-unknown-error" || st == "verify-disconnected")
                return PAM_AUTHINFO_UNAVAIL;
            if (st == "verify-match") return PAM_SUCCESS;
            if (st == "verify-no-match") break;
            // A touch the reader could not use: the verification goes on.
            say(pamh_, PAM_TEXT_INFO,
                st == "verify-swipe-too-short"       ? "Touch was too short, try again"
                : st == "verify-finger-not-centered" ? "Center your finger on the reader and try again"
                                                     : "Lift your finger and try again");
        }
        if (++tries < s_.max_tries) say(pamh_, PAM_ERROR_MSG, "Finger not recognised, try again");
    }
    return PAM_AUTH_ERR;
}

}  // namespace

extern "C" {

PAM_EXTERN __attribute__((visibility("default"))) int pam_sm_authenticate(pam_handle_t* pamh, int, int argc,
                                                                          const char** argv) {
    const settings s = parse(pamh, argc, argv);
    const char* user = nullptr;
    if (pam_get_user(pamh, &user, nullptr) != PAM_SUCCESS || !user || !*user) return PAM_USER_UNKNOWN;
    verification v(pamh, s);
    const int rc = v.run(user);
    if (s.debug) pam_syslog(pamh, LOG_DEBUG, "result for %s: %s", user, pam_strerror(pamh, rc));
    return rc;
}

PAM_EXTERN __attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t*, int, int, const char**) {
    return PAM_SUCCESS;
}

}  // extern "C"
