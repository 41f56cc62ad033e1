/*
 * Publishes zvfpd's manager, device and, when asked, virtual-reader objects on sd-bus, and turns
 * each call into checks on the caller and the claim before it hands work to zvfpd_reader. A claim
 * ties the device to one bus connection and one user. claim_.act holds the single action in
 * progress. claim_.generation goes up at each claim, drop, stop and finished action, so a status
 * posted through mailbox_ from the worker's callback is dropped once its action is over. The
 * caller's uid comes from the bus's credentials; acting for another user, identifying and touching
 * the virtual reader need uid 0. A claimer that leaves the bus is seen through a NameOwnerChanged
 * match, and its claim is dropped, which stops its action.
 */
#include "zvfpd_service.h"

#include <pwd.h>
#include <strings.h>

#include <cstring>

#include <vector>

#include "zvfp_bio.h"
#include "zvfp_options.h"
#include "zvfpd_names.h"

namespace {

// userdata is the `this` that publish registers with each vtable and that watch_claimer registers
// with the match.
zvfpd_service* self(void* userdata) { return static_cast<zvfpd_service*>(userdata); }

// A finger by its name (right-index-finger ...): 1..10, 0 when unknown.
int finger_by_name(const char* name) {
    // A name passes only if zvfp_finger_from_text gives a nonzero finger and that finger's own
    // name equals the text, case aside; any other spelling the parser might take yields 0.
    const int f = zvfp_finger_from_text(name);
    return f && strcasecmp(zvfp_finger_name(f).c_str(), name) == 0 ? f : 0;
}

// Returns the negative value from sd_bus_error_set, so a handler can `return fail(...)` and sd-bus
// answers with the named error instead of a method return.
int fail(sd_bus_error* e, const char* name, const std::string& text) { return sd_bus_error_set(e, name, text.c_str()); }

// Trampolines: the vtables take plain functions.
#define ZVFPD_METHOD(fn, ...) \
    [](sd_bus_message* m, void* u, sd_bus_error* e) -> int { return self(u)->fn(m, e __VA_OPT__(, ) __VA_ARGS__); }

// The one device there is, at a fixed path, so no lookup or claim is needed.
int get_default_device(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "o", ZVFPD_DEVICE_PATH);
}

// Read on each Get but declared constant, because the daemon's root does not change while it
// serves.
int prop_root(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* u, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", self(u)->root().c_str());
}
int prop_name(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "zerinfp virtual reader");
}
// The number the engine's sample hint gave when the reader was opened; it stays fixed afterwards.
int prop_stages(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* u, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", self(u)->reader().enroll_stages());
}
int prop_scan_type(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "press");
}
// Unlike the other properties, this one is not marked constant: it reports the sensor as it is at
// the time of the Get, a finger down or a touch armed for the next capture.
int prop_present(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* u, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", self(u)->reader().finger_present() ? 1 : 0);
}

// GetDevices and GetDefaultDevice both answer with the single device path, so a client may use
// either.
const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetDevices", "", "ao", ZVFPD_METHOD(get_devices), SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetDefaultDevice", "", "o", get_default_device, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("system_root", "s", prop_root, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// Properties are spelled with '_' (num_enroll_stages): a D-Bus member name
// allows no '-', and sd-bus holds properties to that rule.
const sd_bus_vtable kDeviceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Claim", "s", "", ZVFPD_METHOD(claim), SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Release", "", "", ZVFPD_METHOD(release), SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EnrollStart", "s", "", ZVFPD_METHOD(enroll_start), SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EnrollStop", "", "", ZVFPD_METHOD(stop, zvfpd_service::action::enroll), SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("VerifyStart", "s", "", ZVFPD_METHOD(verify_start), SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("VerifyStop", "", "", ZVFPD_METHOD(stop, zvfpd_service::action::verify), SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("IdentifyStart", "", "", ZVFPD_METHOD(identify_start), SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("IdentifyStop", "", "", ZVFPD_METHOD(stop, zvfpd_service::action::identify),
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListEnrolledFingers", "s", "as", ZVFPD_METHOD(list), SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListEnrollments", "", "a(ss)", ZVFPD_METHOD(list_all), SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("DeleteEnrolledFinger", "s", "", ZVFPD_METHOD(remove, false), SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("DeleteEnrolledFingers", "", "", ZVFPD_METHOD(remove, true), SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("EnrollStatus", "sb", 0),
    SD_BUS_SIGNAL("VerifyStatus", "sb", 0),
    SD_BUS_SIGNAL("IdentifyStatus", "sbss", 0),
    SD_BUS_PROPERTY("name", "s", prop_name, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("num_enroll_stages", "i", prop_stages, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("scan_type", "s", prop_scan_type, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("finger_present", "b", prop_present, 0, 0),
    SD_BUS_VTABLE_END,
};

// Added only when publish is called with virtual_reader; its methods still check for uid 0
// themselves.
const sd_bus_vtable kVirtualVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Touch", "ss", "", ZVFPD_METHOD(touch), SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Lift", "", "", ZVFPD_METHOD(lift), SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// A connection left the bus. Only the bus itself may say so: any client
// can send this signal straight to the daemon, and the library's match on
// the sender's name lets it through (it cannot tell which names a sender
// owns), so a forged one would end another user's claim.
int on_name_owner_changed(sd_bus_message* m, void* u, sd_bus_error*) {
    // The bus daemon's own name is the only sender accepted here.
    const char* sender = sd_bus_message_get_sender(m);
    if (!sender || std::strcmp(sender, "org.freedesktop.DBus") != 0) return 0;
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    // An empty new owner means the name lost its owner, which is how a claimer that disconnects
    // shows up; a non-empty one is a handover and is ignored.
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0 || !name || !new_owner || *new_owner) return 0;
    self(u)->claimer_gone(name);
    return 0;
}

}  // namespace

// Releasing the slots takes the objects off the bus and drops the claimer watch; a slot that was
// never filled is null, and unref leaves it null.
zvfpd_service::~zvfpd_service() {
    for (sd_bus_slot*& s : slots_) s = sd_bus_slot_unref(s);
    gone_slot_ = sd_bus_slot_unref(gone_slot_);
}

// Stops at the first failure; slots filled before it stay registered until the destructor releases
// them.
bool zvfpd_service::publish(bool virtual_reader, std::string* why) {
    int r =
        sd_bus_add_object_vtable(bus_, &slots_[0], ZVFPD_MANAGER_PATH, ZVFPD_MANAGER_INTERFACE, kManagerVtable, this);
    if (r >= 0)
        r = sd_bus_add_object_vtable(bus_, &slots_[1], ZVFPD_DEVICE_PATH, ZVFPD_DEVICE_INTERFACE, kDeviceVtable, this);
    if (r >= 0 && virtual_reader)
        r = sd_bus_add_object_vtable(bus_, &slots_[2], ZVFPD_DEVICE_PATH, ZVFPD_VIRTUAL_INTERFACE, kVirtualVtable,
                                     this);
    if (r < 0) *why = std::string("cannot add the bus objects: ") + strerror(-r);
    return r >= 0;
}

// An array with one element, the device path, built by hand because it is an array rather than a
// plain value.
int zvfpd_service::get_devices(sd_bus_message* m, sd_bus_error*) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "ao", 1, ZVFPD_DEVICE_PATH);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

// The passwd buffer has a fixed 16384 bytes; an entry larger than that makes getpwuid_r fail, and
// that is reported as NoSuchUser, the same as a uid with no account or a name zvfp_valid_user
// rejects.
bool zvfpd_service::caller(sd_bus_message* m, sd_bus_error* e, uid_t* uid, std::string* name) {
    sd_bus_creds* creds = nullptr;
    // The bus daemon vouches for the uid (it read the socket's peer
    // credentials); a value the client wrote into the message is not used.
    int r = sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID, &creds);
    if (r >= 0) r = sd_bus_creds_get_euid(creds, uid);
    sd_bus_creds_unref(creds);
    if (r < 0) {
        fail(e, ZVFPD_E_PERMISSION_DENIED, "the caller's credentials are unknown");
        return false;
    }
    passwd pw{}, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !zvfp_valid_user(found->pw_name)) {
        fail(e, ZVFPD_E_NO_SUCH_USER, "the caller's uid " + std::to_string(*uid) + " has no account");
        return false;
    }
    *name = found->pw_name;
    return true;
}

// For example, uid 1000 whose account is alice: "" or "alice" gives alice; "bob" is refused with
// PermissionDenied. Root asking for "bob" gets bob if the name is valid, with no check that the
// account exists.
bool zvfpd_service::user_for(sd_bus_message* m, sd_bus_error* e, const std::string& requested, std::string* user,
                             uid_t* uid) {
    std::string own;
    if (!caller(m, e, uid, &own)) return false;
    if (requested.empty() || requested == own) {
        *user = own;
        return true;
    }
    if (*uid != 0) {
        fail(e, ZVFPD_E_PERMISSION_DENIED, "only root may act for another user ('" + requested + "')");
        return false;
    }
    if (!zvfp_valid_user(requested)) {
        fail(e, ZVFPD_E_NO_SUCH_USER, "'" + requested + "' is not a user name");
        return false;
    }
    *user = requested;
    return true;
}

int zvfpd_service::read_user(sd_bus_message* m, sd_bus_error* e, std::string* user, uid_t* uid) {
    const char* requested = nullptr;
    const int r = sd_bus_message_read(m, "s", &requested);
    if (r < 0) return r;
    // On a refusal user_for has already set the named error in e, so the -EPERM only marks the
    // call as failed.
    return user_for(m, e, requested, user, uid) ? 0 : -EPERM;
}

bool zvfpd_service::is_claimer(sd_bus_message* m, sd_bus_error* e) {
    // Compares the message's unique sender name, so only the connection that claimed is accepted,
    // not another one of the same user.
    if (claim_.held && claim_.owner == sd_bus_message_get_sender(m)) return true;
    fail(e, ZVFPD_E_CLAIM_DEVICE, claim_.held ? "the device is claimed by another client" : "claim the device first");
    return false;
}

int zvfpd_service::claim(sd_bus_message* m, sd_bus_error* e) {
    std::string user;
    uid_t uid = 0;
    const int r = read_user(m, e, &user, &uid);
    if (r < 0) return r;
    // Refused even when the claimer itself asks again; it has to Release first.
    if (claim_.held) return fail(e, ZVFPD_E_ALREADY_IN_USE, "the device is claimed by another client");
    // The claim lasts while the claimer stays on the bus.
    if (!watch_claimer(sd_bus_message_get_sender(m))) return fail(e, ZVFPD_E_INTERNAL, "cannot watch the claimer");
    claim_.held = true;
    claim_.owner = sd_bus_message_get_sender(m);
    claim_.user = user;
    claim_.uid = uid;
    claim_.act = action::none;
    // Any status still queued from before this claim no longer matches, and send_status drops it.
    ++claim_.generation;
    return sd_bus_reply_method_return(m, "");
}

// Safe to call when nothing is claimed. The new generation makes every status still in flight from
// the ended action stale.
void zvfpd_service::drop_claim() {
    if (!claim_.held) return;
    // An action in progress ends; an enrollment is discarded by its job.
    if (claim_.act != action::none) reader_.stop();
    claim_ = claim_state{false, "", "", 0, action::none, claim_.generation + 1};
    gone_slot_ = sd_bus_slot_unref(gone_slot_);
}

void zvfpd_service::claimer_gone(const std::string& name) {
    if (claim_.held && claim_.owner == name) drop_claim();
}

bool zvfpd_service::watch_claimer(const std::string& owner) {
    // Only one claimer is watched at a time, so an earlier match is released first.
    gone_slot_ = sd_bus_slot_unref(gone_slot_);
    const std::string match =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='" +
        owner + "'";
    // arg0 limits the match to this owner's name, so the bus does not deliver every client's
    // departure.
    int r = sd_bus_add_match(bus_, &gone_slot_, match.c_str(), on_name_owner_changed, this);
    // It may have left before the watch was in place.
    sd_bus_message* reply = nullptr;
    int present = 0;
    // Asked only after the match exists: a name that leaves between the two steps either shows up
    // here as absent or arrives later as a signal.
    if (r >= 0)
        r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s", owner.c_str());
    if (r >= 0) r = sd_bus_message_read(reply, "b", &present);
    sd_bus_message_unref(reply);
    if (r >= 0 && present) return true;
    // With no owner or a failed step the claim is not taken, and the watch would only be left
    // waiting.
    gone_slot_ = sd_bus_slot_unref(gone_slot_);
    return false;
}

int zvfpd_service::release(sd_bus_message* m, sd_bus_error* e) {
    if (!is_claimer(m, e)) return -EPERM;
    drop_claim();
    return sd_bus_reply_method_return(m, "");
}

void zvfpd_service::send_status(const char* signal, uint64_t generation, const zvfpd_touch_status& s) {
    // A status whose generation is older than the claim's belongs to a stopped or replaced action,
    // or to a released claim.
    if (!claim_.held || generation != claim_.generation) return;  // a stopped action's last word
    // The final status frees the claim for a new action and bumps the generation, so nothing this
    // job posts afterwards is sent.
    if (s.done) {
        claim_.act = action::none;
        ++claim_.generation;
    }
    sd_bus_message* msg = nullptr;
    int r = sd_bus_message_new_signal(bus_, &msg, ZVFPD_DEVICE_PATH, ZVFPD_DEVICE_INTERFACE, signal);
    // Only the claimer hears how its touches went.
    if (r >= 0) r = sd_bus_message_set_destination(msg, claim_.owner.c_str());
    if (r >= 0) r = sd_bus_message_append(msg, "sb", s.result.c_str(), s.done ? 1 : 0);
    // IdentifyStatus also carries who matched and which finger; a finger of 0 is sent as "".
    if (r >= 0 && std::string(signal) == "IdentifyStatus")
        r = sd_bus_message_append(msg, "ss", s.user.c_str(), s.finger ? zvfp_finger_name(s.finger).c_str() : "");
    if (r >= 0) sd_bus_send(bus_, msg, nullptr);
    sd_bus_message_unref(msg);
}

// The generation is captured when the action starts, and the returned callback does not touch
// claim_ itself; it only posts send_status to mailbox_.
zvfpd_reader::status_fn zvfpd_service::status_sender(const char* signal) {
    const uint64_t generation = claim_.generation;
    return [this, signal, generation](const zvfpd_touch_status& s) {
        mailbox_.post([this, signal, generation, s] { send_status(signal, generation, s); });
    };
}

int zvfpd_service::enroll_start(sd_bus_message* m, sd_bus_error* e) {
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "s", &name);
    if (r < 0) return r;
    if (!is_claimer(m, e)) return -EPERM;
    const int finger = finger_by_name(name);
    if (!finger) return fail(e, ZVFPD_E_INVALID_FINGERNAME, std::string("no finger is called '") + name + "'");
    if (claim_.act != action::none) return fail(e, ZVFPD_E_ALREADY_IN_USE, "another action is in progress");
    // The check runs against the cache, so an enrollment already on the reader is refused before a
    // job is queued.
    for (int f : reader_.enrolled(claim_.user))
        if (f == finger) return fail(e, ZVFPD_E_ALREADY_ENROLLED, zvfp_finger_name(f) + " is already enrolled");
    claim_.act = action::enroll;
    reader_.enroll(claim_.user, finger, status_sender("EnrollStatus"));
    return sd_bus_reply_method_return(m, "");
}

int zvfpd_service::verify_start(sd_bus_message* m, sd_bus_error* e) {
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "s", &name);
    if (r < 0) return r;
    if (!is_claimer(m, e)) return -EPERM;
    // Both "" and "any" mean any finger and become 0, which run_verify treats as identify followed
    // by an identity comparison.
    const bool any = !*name || std::string(name) == ZVFPD_ANY_FINGER;
    const int finger = any ? 0 : finger_by_name(name);
    if (!any && !finger) return fail(e, ZVFPD_E_INVALID_FINGERNAME, std::string("no finger is called '") + name + "'");
    if (claim_.act != action::none) return fail(e, ZVFPD_E_ALREADY_IN_USE, "another action is in progress");
    const std::vector<int> enrolled = reader_.enrolled(claim_.user);
    // For example, enrolled {2, 7}: "any" is found because the list is not empty, finger 7 is
    // found by the loop, and finger 3 gives NoEnrolledPrints.
    bool found = any && !enrolled.empty();
    for (int f : enrolled) found = found || f == finger;
    if (!found) return fail(e, ZVFPD_E_NO_ENROLLED_PRINTS, claim_.user + " has no such finger enrolled");
    claim_.act = action::verify;
    reader_.verify(claim_.user, finger, status_sender("VerifyStatus"));
    return sd_bus_reply_method_return(m, "");
}

int zvfpd_service::identify_start(sd_bus_message* m, sd_bus_error* e) {
    if (!is_claimer(m, e)) return -EPERM;
    // Identify names whoever touched: root's only.
    if (claim_.uid != 0) return fail(e, ZVFPD_E_PERMISSION_DENIED, "only root may identify");
    if (claim_.act != action::none) return fail(e, ZVFPD_E_ALREADY_IN_USE, "another action is in progress");
    claim_.act = action::identify;
    reader_.identify(status_sender("IdentifyStatus"));
    return sd_bus_reply_method_return(m, "");
}

int zvfpd_service::stop(sd_bus_message* m, sd_bus_error* e, action which) {
    if (!is_claimer(m, e)) return -EPERM;
    // The Stop method has to name the running action; for example, EnrollStop during a verify is
    // refused with NoActionInProgress.
    if (claim_.act != which) return fail(e, ZVFPD_E_NO_ACTION, "that action is not in progress");
    reader_.stop();
    claim_.act = action::none;
    ++claim_.generation;
    return sd_bus_reply_method_return(m, "");
}

int zvfpd_service::list(sd_bus_message* m, sd_bus_error* e) {
    std::string user;
    uid_t uid = 0;
    int r = read_user(m, e, &user, &uid);
    if (r < 0) return r;
    const std::vector<int> fingers = reader_.enrolled(user);
    // A user with no fingers gets the named error rather than an empty array.
    if (fingers.empty()) return fail(e, ZVFPD_E_NO_ENROLLED_PRINTS, user + " has no enrolled fingers");
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "s");
    for (int f : fingers)
        if (r >= 0) r = sd_bus_message_append(reply, "s", zvfp_finger_name(f).c_str());
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

// Every enrollment for root; a user's own for anyone else.
int zvfpd_service::list_all(sd_bus_message* m, sd_bus_error* e) {
    uid_t uid = 0;
    std::string own;
    if (!caller(m, e, &uid, &own)) return -EPERM;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ss)");
    // The cache order is kept; root sees every entry, and anyone else sees only entries under
    // their own account name.
    for (const auto& [user, finger] : reader_.enrollments())
        if (r >= 0 && (uid == 0 || user == own))
            r = sd_bus_message_append(reply, "(ss)", user.c_str(), zvfp_finger_name(finger).c_str());
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int zvfpd_service::remove(sd_bus_message* m, sd_bus_error* e, bool all) {
    // DeleteEnrolledFingers takes no argument, so name stays "" and finger becomes 0, which tells
    // reader_.remove to delete every finger.
    const char* name = "";
    if (!all) {
        int r = sd_bus_message_read(m, "s", &name);
        if (r < 0) return r;
    }
    if (!is_claimer(m, e)) return -EPERM;
    const int finger = all ? 0 : finger_by_name(name);
    if (!all && !finger) return fail(e, ZVFPD_E_INVALID_FINGERNAME, std::string("no finger is called '") + name + "'");
    if (claim_.act != action::none) return fail(e, ZVFPD_E_ALREADY_IN_USE, "another action is in progress");
    bool present = false;
    const std::vector<int> enrolled = reader_.enrolled(claim_.user);
    // With all, any enrolled finger is enough; otherwise the named finger has to be among them.
    for (int f : enrolled) present = present || all || f == finger;
    if (!present) return fail(e, ZVFPD_E_NO_ENROLLED_PRINTS, claim_.user + " has no such finger enrolled");
    std::string why;
    bool busy = false;
    // The reader's busy flag, set while a job holds the unit, becomes AlreadyInUse; any other
    // failure becomes Internal with the reader's text.
    if (!reader_.remove(claim_.user, finger, &why, &busy))
        return fail(e, busy ? ZVFPD_E_ALREADY_IN_USE : ZVFPD_E_INTERNAL, why);
    return sd_bus_reply_method_return(m, "");
}

int zvfpd_service::touch(sd_bus_message* m, sd_bus_error* e) {
    const char* finger = nullptr;
    const char* quality = nullptr;
    int r = sd_bus_message_read(m, "ss", &finger, &quality);
    if (r < 0) return r;
    uid_t uid = 0;
    std::string own;
    if (!caller(m, e, &uid, &own)) return -EPERM;
    // A virtual finger's name is all it takes to match it: only root may
    // place one, or any user could log in as another.
    if (uid != 0) return fail(e, ZVFPD_E_PERMISSION_DENIED, "only root may touch the virtual reader");
    // The reader refuses a quality other than "", good, too-short, too-fast or smudged, and it
    // refuses the touch when no device is open.
    if (!reader_.touch(finger, quality))
        return fail(e, ZVFPD_E_INVALID_FINGERNAME,
                    "a finger name of 1 to 255 bytes and a quality (good, too-short, too-fast, smudged) are needed");
    return sd_bus_reply_method_return(m, "");
}

int zvfpd_service::lift(sd_bus_message* m, sd_bus_error* e) {
    uid_t uid = 0;
    std::string own;
    if (!caller(m, e, &uid, &own)) return -EPERM;
    if (uid != 0) return fail(e, ZVFPD_E_PERMISSION_DENIED, "only root may touch the virtual reader");
    reader_.lift();
    return sd_bus_reply_method_return(m, "");
}
