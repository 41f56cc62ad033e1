/*
 * Forwards the fingerprint commands to a running zvfpd over sd-bus and prints what a direct
 * command would print. `zvfp_daemon_for_root` builds a `zvfp_daemon` and keeps it only when
 * `connect` finds a daemon that serves the same system root. Each command follows the same order:
 * claim the reader, start an action with `call`, let a `toucher` place a virtual touch, then read
 * the outcome with `next_status`. `next_status` pumps the bus until `on_signal` has queued a
 * status from the daemon's unique name, or until `on_owner` has set `gone_` because that name left
 * the bus. Daemon error names are turned into the exit codes from zvfp_options.h.
 */
#include "zvfp_daemon.h"

#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "zvfp_options.h"
#include "zvfpd_names.h"

class zvfp_daemon {
public:
    ~zvfp_daemon() { sd_bus_flush_close_unref(bus_); }

    // Returns true only when a daemon owns the well-known name, serves a folder equivalent to
    // `root`, and its unique name resolved. On false the factory drops the object, so the caller
    // runs the stack itself.
    bool connect(const std::string& root) {
        const char* address = std::getenv(ZVFPD_BUS_ADDRESS_ENV);
        int r;
        // An empty variable counts as unset, so the system bus is used.
        if (address && *address) {
            r = sd_bus_new(&bus_);
            if (r >= 0) r = sd_bus_set_address(bus_, address);
            if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
            if (r >= 0) r = sd_bus_start(bus_);
        } else {
            r = sd_bus_open_system(&bus_);
        }
        if (r < 0) return false;
        // Asked without starting it: the bus would otherwise activate zvfpd
        // for a root a direct command is using.
        sd_bus_message* reply = nullptr;
        int running = 0;
        r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s", ZVFPD_BUS_NAME);
        if (r >= 0) r = sd_bus_message_read(reply, "b", &running);
        sd_bus_message_unref(reply);
        // A failed query and a name with no owner are treated alike: there is no daemon to use.
        if (r < 0 || !running) return false;
        char* served = nullptr;
        r = sd_bus_get_property_string(bus_, ZVFPD_BUS_NAME, ZVFPD_MANAGER_PATH, ZVFPD_MANAGER_INTERFACE, "system_root",
                                       nullptr, &served);
        // The comparison uses filesystem identity, so two spellings of one folder match. A served
        // path that cannot be resolved counts as a different root.
        const bool same = r >= 0 && served && same_folder(served, root);
        std::free(served);
        if (!same || !resolve_daemon()) return false;
        // The match admits only the daemon's unique name on the device path and interface, with
        // any member; `on_signal` then keeps only status members.
        sd_bus_match_signal(bus_, nullptr, daemon_.c_str(), ZVFPD_DEVICE_PATH, ZVFPD_DEVICE_INTERFACE, nullptr,
                            on_signal, this);
        // A daemon that dies mid-action sends no last status: its name
        // leaving the bus ends the wait.
        sd_bus_match_signal(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameOwnerChanged", on_owner, this);
        return true;
    }

    // A device call; "" on success, else the error's name (its text in *text).
    std::string call(const char* member, const char* arg = nullptr, sd_bus_message** reply = nullptr,
                     std::string* text = nullptr) {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        sd_bus_message* m = nullptr;
        // With `arg` the method gets one string; otherwise it is called with no arguments.
        const int r = arg ? sd_bus_call_method(bus_, ZVFPD_BUS_NAME, ZVFPD_DEVICE_PATH, ZVFPD_DEVICE_INTERFACE, member,
                                               &e, &m, "s", arg)
                          : sd_bus_call_method(bus_, ZVFPD_BUS_NAME, ZVFPD_DEVICE_PATH, ZVFPD_DEVICE_INTERFACE, member,
                                               &e, &m, "");
        // "" means success. A failure the library gave no error name for reads as "failed", so
        // callers can still tell that it failed.
        std::string name = r < 0 ? (e.name ? e.name : "failed") : "";
        if (text) *text = e.message ? e.message : "";
        // When `reply` is asked for, the caller owns the message and must unref it, as list and
        // delete do.
        if (reply)
            *reply = m;
        else
            sd_bus_message_unref(m);
        sd_bus_error_free(&e);
        return name;
    }
    // Stays 0 when the property cannot be read. Enroll treats 0 as an unknown total and prints the
    // touch number alone.
    int enroll_stages() {
        int32_t n = 0;
        sd_bus_get_property_trivial(bus_, ZVFPD_BUS_NAME, ZVFPD_DEVICE_PATH, ZVFPD_DEVICE_INTERFACE,
                                    "num_enroll_stages", nullptr, 'i', &n);
        return n;
    }
    // Goes to the virtual-reader interface rather than the device one. The result is "" on success
    // or the error name, as with `call`.
    std::string touch(const std::string& finger, const std::string& quality) {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call_method(bus_, ZVFPD_BUS_NAME, ZVFPD_DEVICE_PATH, ZVFPD_VIRTUAL_INTERFACE, "Touch", &e,
                                         nullptr, "ss", finger.c_str(), quality.c_str());
        std::string name = r < 0 ? (e.name ? e.name : "failed") : "";
        sd_bus_error_free(&e);
        return name;
    }
    // The next status signal's result (identify: *user and *finger too);
    // "" when the daemon or the bus went away.
    std::string next_status(bool* done, std::string* user = nullptr, std::string* finger = nullptr) {
        // Queued statuses are handed out before `gone_` is checked, so statuses that arrived
        // before the daemon left are still returned. `sd_bus_process` dispatches one message at a
        // time and may run the two handlers. A positive result means more may be pending, so the
        // loop goes round again; only an idle bus blocks in `sd_bus_wait`.
        while (statuses_.empty()) {
            if (gone_) return "";
            const int r = sd_bus_process(bus_, nullptr);
            if (r < 0) return "";
            if (r > 0) continue;
            if (sd_bus_wait(bus_, UINT64_MAX) < 0) return "";
        }
        // First in, first out: statuses come back in the order the daemon sent them.
        status s = statuses_.front();
        statuses_.erase(statuses_.begin());
        *done = s.done;
        if (user) *user = s.user;
        if (finger) *finger = s.finger;
        return s.result;
    }

private:
    // One queued status signal; `user` and `finger` are filled only for IdentifyStatus.
    struct status {
        std::string result, user, finger;
        bool done = false;
    };
    // The daemon's unique name. Any client may send a signal straight to
    // this connection, and a match on the well-known name does not stop it
    // (the library cannot tell which names a sender owns), so statuses
    // count only from this name.
    bool resolve_daemon() {
        sd_bus_message* reply = nullptr;
        const char* owner = nullptr;
        int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetNameOwner", nullptr, &reply, "s", ZVFPD_BUS_NAME);
        if (r >= 0) r = sd_bus_message_read(reply, "s", &owner);
        // `owner` points into the reply, so it is copied into `daemon_` before the reply is
        // released.
        if (r >= 0 && owner) daemon_ = owner;
        sd_bus_message_unref(reply);
        return !daemon_.empty();
    }
    static int on_owner(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* d = static_cast<zvfp_daemon*>(self);
        // The bus itself says who left; a client cannot send under its name.
        const char* sender = sd_bus_message_get_sender(m);
        if (!sender || std::strcmp(sender, "org.freedesktop.DBus") != 0) return 0;
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        // NameOwnerChanged arrives for every name. Only the one whose old owner is the daemon's
        // unique name ends the wait. A restarted daemon gets a new unique name and does not clear
        // `gone_`.
        if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) >= 0 && old_owner && d->daemon_ == old_owner)
            d->gone_ = true;
        return 0;
    }
    static bool same_folder(const std::string& a, const std::string& b) {
        std::error_code ec1, ec2;
        // An error from the lookup counts as not the same folder.
        return std::filesystem::equivalent(a, b, ec1) && !ec1 && !ec2;
    }
    static int on_signal(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* d = static_cast<zvfp_daemon*>(self);
        const char* sender = sd_bus_message_get_sender(m);
        if (!sender || d->daemon_ != sender) return 0;  // not the daemon's word
        const char* member = sd_bus_message_get_member(m);
        // Any member whose name contains "Status" is read as a result string and a done flag. Only
        // IdentifyStatus is read further for a user and a finger.
        if (!member || std::string(member).find("Status") == std::string::npos) return 0;
        status s;
        const char *result = nullptr, *user = nullptr, *finger = nullptr;
        int done = 0;
        if (sd_bus_message_read(m, "sb", &result, &done) < 0) return 0;
        // If the extra strings cannot be read, the status is still queued with an empty user and
        // finger.
        if (std::string(member) == "IdentifyStatus" && sd_bus_message_read(m, "ss", &user, &finger) >= 0) {
            s.user = user;
            s.finger = finger;
        }
        s.result = result;
        s.done = done;
        d->statuses_.push_back(s);
        return 0;
    }

    sd_bus* bus_ = nullptr;
    std::string daemon_;
    bool gone_ = false;
    std::vector<status> statuses_;
};

std::unique_ptr<zvfp_daemon, void (*)(zvfp_daemon*)> zvfp_daemon_for_root(const std::string& root) {
    // The deleter is a function pointer defined here, where the class is complete, so code that
    // sees only the forward declaration can still destroy it.
    auto d = std::unique_ptr<zvfp_daemon, void (*)(zvfp_daemon*)>(new zvfp_daemon, [](zvfp_daemon* p) { delete p; });
    // After a failed connect the pointer becomes null; the destructor still closes whatever bus
    // was opened.
    if (!d->connect(root)) d.reset();
    return d;
}

namespace {

std::string default_touch(const zvfp_bio_options& o) {
    if (!o.touch.empty()) return o.touch;
    // An explicit `--touch` wins. Otherwise the name is "user-finger", with finger 0 read as 1:
    // user alice, finger 0 gives "alice-1".
    return o.user + "-" + std::to_string(o.finger ? o.finger : 1);
}

// The daemon's words for a touch it could not use, as zvfp says them.
const char* retry_text(const std::string& status) {
    // Matched by suffix, so the same problem under any status prefix gets the same text; anything
    // unknown gets the generic text.
    if (status.ends_with("-swipe-too-short")) return "too short: lift and touch again";
    if (status.ends_with("-retry-scan")) return "poor image: lift and touch again";
    if (status.ends_with("-finger-not-centered")) return "not centred: move your finger and touch again";
    return "not usable: lift and touch again";
}

int refused(const std::string& error, const std::string& text) {
    std::fprintf(stderr, "zvfp: zvfpd refused: %s (%s)\n", text.c_str(), error.c_str());
    // Only "already in use" becomes the busy exit code; every other refusal is a plain failure.
    return error == ZVFPD_E_ALREADY_IN_USE ? ZVFP_EXIT_BUSY : ZVFP_EXIT_FAILED;
}

// Claims the reader for `user`; 0, or the exit code after a message.
int claim(zvfp_daemon& d, const std::string& user) {
    std::string text;
    const std::string e = d.call("Claim", user.c_str(), nullptr, &text);
    return e.empty() ? 0 : refused(e, text);
}

// Places the next virtual touch as a direct command does; when the daemon
// refuses (only root may touch), a person or `zvfp touch` must.
class toucher {
public:
    toucher(zvfp_daemon& d, std::string finger, std::vector<std::string> qualities)
        : d_(d), finger_(std::move(finger)), qualities_(std::move(qualities)) {}
    void next() {
        if (by_hand_) return;
        // Qualities are used one per touch, in order, then "good" for the rest: with {"poor"} the
        // first touch is poor and the second good.
        const std::string q = n_ < qualities_.size() ? qualities_[n_] : "good";
        ++n_;
        // After the first refused touch, `by_hand_` makes every later `next` a no-op, so the
        // prompt is printed once.
        if (d_.touch(finger_, q).empty()) return;
        by_hand_ = true;
        std::printf("place your finger on the reader (the virtual reader: 'sudo zvfp touch %s')\n", finger_.c_str());
        std::fflush(stdout);
    }

private:
    zvfp_daemon& d_;
    std::string finger_;
    std::vector<std::string> qualities_;
    size_t n_ = 0;
    bool by_hand_ = false;
};

std::string describe(const std::string& user, int finger) { return user + " " + zvfp_finger_name(finger); }

}  // namespace

// The daemon runs the same enrollment as a direct command (the same touches
// until the engine has a template, one commit); see zvfpd_reader.cpp for
// what a crash between the reader and the database leaves.
int zvfp_daemon_enroll(zvfp_daemon& d, const zvfp_bio_options& o) {
    if (const int rc = claim(d, o.user)) return rc;
    std::string text;
    const std::string e = d.call("EnrollStart", zvfp_finger_name(o.finger).c_str(), nullptr, &text);
    // An existing enrollment of this finger is a "no", not a failure, and comes with the delete
    // command to run first.
    if (e == ZVFPD_E_ALREADY_ENROLLED) {
        std::printf(
            "already enrolled: %s; delete it first ('zvfp delete --user %s --finger %s') to enroll it "
            "again\n",
            describe(o.user, o.finger).c_str(), o.user.c_str(), zvfp_finger_name(o.finger).c_str());
        return ZVFP_EXIT_NO;
    }
    if (!e.empty()) return refused(e, text);
    toucher t(d, default_touch(o), o.qualities);
    // Read after EnrollStart succeeded, for the "n/total" progress text.
    const int stages = d.enroll_stages();
    size_t accepted = 0;
    // Each round places one touch and consumes one status. Accepted stages count up until
    // "enroll-completed"; a duplicate cancels; a status that is not final asks for another touch.
    for (;;) {
        t.next();
        bool done = false;
        const std::string s = d.next_status(&done);
        if (s == "enroll-stage-passed" || s == "enroll-completed") {
            if (stages > 0)
                std::printf("touch %zu/%d: accepted\n", ++accepted, stages);
            else
                std::printf("touch %zu: accepted\n", ++accepted);
            if (s == "enroll-completed") {
                std::printf("enrolled %s\n", describe(o.user, o.finger).c_str());
                return ZVFP_EXIT_OK;
            }
        } else if (s == "enroll-duplicate") {
            std::printf("this finger is already enrolled (as another user or finger): enrollment cancelled\n");
            return ZVFP_EXIT_NO;
        } else if (!done && !s.empty()) {
            std::printf("%s\n", retry_text(s));
        } else {
            std::fprintf(stderr, "zvfp: the enrollment failed in zvfpd (%s); see its log\n",
                         s.empty() ? "the daemon went away" : s.c_str());
            return ZVFP_EXIT_FAILED;
        }
        std::fflush(stdout);
    }
}

int zvfp_daemon_verify(zvfp_daemon& d, const zvfp_bio_options& o) {
    if (const int rc = claim(d, o.user)) return rc;
    std::string text;
    const std::string e =
        d.call("VerifyStart", o.finger ? zvfp_finger_name(o.finger).c_str() : ZVFPD_ANY_FINGER, nullptr, &text);
    // Nothing (or not that finger) enrolled: a direct verify answers "no match".
    if (e == ZVFPD_E_NO_ENROLLED_PRINTS) {
        std::printf("no match\n");
        return ZVFP_EXIT_NO;
    }
    if (!e.empty()) return refused(e, text);
    toucher t(d, default_touch(o), {});
    t.next();
    bool done = false;
    const std::string s = d.next_status(&done);
    if (s == "verify-match" || s == "verify-no-match") {
        std::printf("%s\n", s == "verify-match" ? "match" : "no match");
        return s == "verify-match" ? ZVFP_EXIT_OK : ZVFP_EXIT_NO;
    }
    if (!done && !s.empty()) {
        // One touch per command, as a direct verify does.
        std::printf("%s\n", retry_text(s));
        return ZVFP_EXIT_NO;
    }
    std::fprintf(stderr, "zvfp: verify failed in zvfpd (%s); see its log\n", s.empty() ? "it went away" : s.c_str());
    return ZVFP_EXIT_FAILED;
}

int zvfp_daemon_identify(zvfp_daemon& d, const zvfp_bio_options& o) {
    // Identify claims with an empty user, since it does not know who will touch.
    if (const int rc = claim(d, "")) return rc;
    std::string text;
    if (const std::string e = d.call("IdentifyStart", nullptr, nullptr, &text); !e.empty()) return refused(e, text);
    // Unlike enroll and verify, the touch name is used as given, with no default built from the
    // user.
    toucher t(d, o.touch, {});
    t.next();
    bool done = false;
    std::string user, finger;
    const std::string s = d.next_status(&done, &user, &finger);
    // A match comes back as "verify-match", carrying the user and finger from the IdentifyStatus
    // signal.
    if (s == "verify-match") {
        std::printf("%s %s\n", user.c_str(), finger.c_str());
        return ZVFP_EXIT_OK;
    }
    if (s == "verify-no-match") {
        std::printf("no match\n");
        return ZVFP_EXIT_NO;
    }
    if (!done && !s.empty()) {
        std::printf("%s\n", retry_text(s));
        return ZVFP_EXIT_NO;
    }
    std::fprintf(stderr, "zvfp: identify failed in zvfpd (%s); see its log\n", s.empty() ? "it went away" : s.c_str());
    return ZVFP_EXIT_FAILED;
}

// List needs no claim. The `--user` filter is applied here, on the client; an empty user shows
// every enrollment.
int zvfp_daemon_list(zvfp_daemon& d, const zvfp_bio_options& o) {
    sd_bus_message* reply = nullptr;
    std::string text;
    const std::string e = d.call("ListEnrollments", nullptr, &reply, &text);
    if (!e.empty()) return refused(e, text);
    size_t shown = 0;
    const char *user = nullptr, *finger = nullptr;
    // If the array cannot be entered, nothing is shown and the output is "no enrollments" with a
    // success code.
    if (sd_bus_message_enter_container(reply, 'a', "(ss)") >= 0)
        while (sd_bus_message_read(reply, "(ss)", &user, &finger) > 0)
            if (o.user.empty() || o.user == user) {
                std::printf("%s %s\n", user, finger);
                ++shown;
            }
    sd_bus_message_unref(reply);
    if (shown == 0) std::printf("no enrollments\n");
    return ZVFP_EXIT_OK;
}

int zvfp_daemon_delete(zvfp_daemon& d, const zvfp_bio_options& o) {
    if (const int rc = claim(d, o.user)) return rc;
    std::vector<int> fingers;
    if (o.all) {
        sd_bus_message* reply = nullptr;
        // If the finger list cannot be fetched, it counts as no enrolled fingers, so the command
        // reports "nothing deleted".
        if (d.call("ListEnrolledFingers", o.user.c_str(), &reply).empty()) {
            const char* name = nullptr;
            if (sd_bus_message_enter_container(reply, 'a', "s") >= 0)
                while (sd_bus_message_read(reply, "s", &name) > 0) fingers.push_back(zvfp_finger_from_text(name));
        }
        sd_bus_message_unref(reply);
        if (fingers.empty()) {
            std::printf("%s has no enrolled fingers: nothing deleted\n", o.user.c_str());
            return ZVFP_EXIT_NO;
        }
    } else {
        fingers.push_back(o.finger);
    }
    // Every finger is tried, even after a failure. "Not enrolled" lowers rc to "no" only while it
    // is still OK, and a refusal overwrites rc. With fingers 1, 2, 3 where 1 is deleted, 2 is not
    // enrolled and 3 is refused as busy, the result is the busy code.
    int rc = ZVFP_EXIT_OK;
    for (int f : fingers) {
        std::string text;
        const std::string e = d.call("DeleteEnrolledFinger", zvfp_finger_name(f).c_str(), nullptr, &text);
        if (e.empty()) {
            std::printf("deleted %s\n", describe(o.user, f).c_str());
        } else if (e == ZVFPD_E_NO_ENROLLED_PRINTS) {
            std::printf("%s is not enrolled: nothing deleted\n", describe(o.user, f).c_str());
            if (rc == ZVFP_EXIT_OK) rc = ZVFP_EXIT_NO;
        } else {
            rc = refused(e, text);
        }
    }
    return rc;
}

int zvfp_daemon_touch(zvfp_daemon& d, const std::string& finger, const std::string& quality) {
    // An empty quality means a good touch.
    const std::string e = d.touch(finger, quality.empty() ? "good" : quality);
    if (e.empty()) return ZVFP_EXIT_OK;
    if (e == ZVFPD_E_PERMISSION_DENIED)
        std::fprintf(stderr, "zvfp: only root may touch the virtual reader through zvfpd (try sudo)\n");
    else
        std::fprintf(stderr, "zvfp: zvfpd refused the touch (%s)\n", e.c_str());
    // An invalid finger name is a usage error; permission denied and every other refusal count as
    // failures.
    return e == ZVFPD_E_INVALID_FINGERNAME ? ZVFP_EXIT_USAGE : ZVFP_EXIT_FAILED;
}

int zvfp_daemon_owns_reader(const char* command, const std::string& root) {
    std::fprintf(stderr,
                 "zvfp: zvfpd owns the reader of the system root '%s'; '%s' needs the reader itself: stop the "
                 "daemon ('systemctl stop zvfpd') to run it\n",
                 root.c_str(), command);
    // Always the busy code, as for a reader held by another command.
    return ZVFP_EXIT_BUSY;
}
