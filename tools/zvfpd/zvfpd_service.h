// zvfpd's objects on the bus: the manager (devices, the default one) and
// the reader's device object (claim, enroll, verify, identify, list,
// delete, status signals, properties), plus the virtual reader's touch
// interface. Every call is authorised from the caller's credentials as the
// bus reports them: a caller acts for its own user only, root for any user;
// a refusal is a named error and changes nothing.
#pragma once
#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>

#include "zvfpd_mailbox.h"
#include "zvfpd_reader.h"

class zvfpd_service {
public:
    zvfpd_service(sd_bus* bus, zvfpd_reader& reader, zvfpd_mailbox& mailbox, std::string root)
        : bus_(bus), reader_(reader), mailbox_(mailbox), root_(std::move(root)) {}
    zvfpd_service(const zvfpd_service&) = delete;
    zvfpd_service& operator=(const zvfpd_service&) = delete;
    ~zvfpd_service();

    // Adds the objects (and the touch interface when `virtual_reader`).
    bool publish(bool virtual_reader, std::string* why);

    enum class action { none, enroll, verify, identify };
    struct claim_state {
        bool held = false;
        std::string owner;  // the claimer's unique bus name
        std::string user;   // whose fingers
        uid_t uid = 0;      // the claimer's uid
        action act = action::none;
        uint64_t generation = 0;  // statuses of an earlier claim or action are dropped
    };

    // Handlers (the vtables call these through static trampolines).
    int get_devices(sd_bus_message* m, sd_bus_error* e);
    int claim(sd_bus_message* m, sd_bus_error* e);
    int release(sd_bus_message* m, sd_bus_error* e);
    int enroll_start(sd_bus_message* m, sd_bus_error* e);
    int verify_start(sd_bus_message* m, sd_bus_error* e);
    int identify_start(sd_bus_message* m, sd_bus_error* e);
    int stop(sd_bus_message* m, sd_bus_error* e, action which);
    int list(sd_bus_message* m, sd_bus_error* e);
    int list_all(sd_bus_message* m, sd_bus_error* e);
    int remove(sd_bus_message* m, sd_bus_error* e, bool all);
    int touch(sd_bus_message* m, sd_bus_error* e);
    int lift(sd_bus_message* m, sd_bus_error* e);

    zvfpd_reader& reader() { return reader_; }
    const std::string& root() const { return root_; }
    // The claimer is gone from the bus: its action stops, an enrollment is
    // discarded, the device is free.
    void drop_claim();
    // `name` left the bus (the bus says so): the claim ends if it was its.
    void claimer_gone(const std::string& name);

private:
    // The caller's uid and user name; false with a named error.
    bool caller(sd_bus_message* m, sd_bus_error* e, uid_t* uid, std::string* name);
    // The user a call may act for: `requested`, or the caller's own when
    // empty; another user's only for root.
    bool user_for(sd_bus_message* m, sd_bus_error* e, const std::string& requested, std::string* user, uid_t* uid);
    // Reads the call's user-name argument and resolves it with user_for: 0,
    // or the negative errno the method returns (a named error set on -EPERM).
    int read_user(sd_bus_message* m, sd_bus_error* e, std::string* user, uid_t* uid);
    // The caller holds the claim; else a named error.
    bool is_claimer(sd_bus_message* m, sd_bus_error* e);
    // Watches for `owner` leaving the bus; false when it already has.
    bool watch_claimer(const std::string& owner);
    // A status from the worker, delivered to the claimer on the bus thread.
    zvfpd_reader::status_fn status_sender(const char* signal);
    void send_status(const char* signal, uint64_t generation, const zvfpd_touch_status& s);

    sd_bus* bus_;
    zvfpd_reader& reader_;
    zvfpd_mailbox& mailbox_;
    std::string root_;
    claim_state claim_;
    sd_bus_slot* gone_slot_ = nullptr;  // the claimer's leaving
    sd_bus_slot* slots_[3] = {};
};
