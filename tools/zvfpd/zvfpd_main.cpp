// zvfpd: owns the reader of one system root for its whole life and serves
// it on D-Bus, so logins (the PAM module), zvfp and desktop tools share it.
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-event.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "zvfp_root.h"
#include "zvfp_root_lock.h"
#include "zvfpd_mailbox.h"
#include "zvfpd_names.h"
#include "zvfpd_reader.h"
#include "zvfpd_service.h"
#include "zvp_files.h"

namespace {

constexpr const char* kDefaultRoot = "/var/lib/zerinfp";

struct options {
    std::string address;  // "" : the system bus
    std::string root;
    bool virtual_touch = true;
};

void print_usage(FILE* to) {
    std::fprintf(to,
                 "usage: zvfpd [--address BUS-ADDRESS] [--root FOLDER]\n"
                 "  --address  the bus to serve on (default: $" ZVFPD_BUS_ADDRESS_ENV
                 ", else the system bus)\n"
                 "  --root     the system root whose reader it owns (default: $ZV_SYSTEM_ROOT, else %s)\n"
                 "It serves until SIGTERM; systemd runs it as zvfpd.service.\n",
                 kDefaultRoot);
}

int usage(const char* what) {
    std::fprintf(stderr, "zvfpd: %s\n", what);
    print_usage(stderr);
    return 2;
}

bool parse(int argc, char** argv, options* o) {
    if (const char* a = std::getenv(ZVFPD_BUS_ADDRESS_ENV)) o->address = a;
    if (const char* r = std::getenv("ZV_SYSTEM_ROOT"); r && *r) o->root = r;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--address" || arg == "--root") && i + 1 < argc)
            (arg == "--address" ? o->address : o->root) = argv[++i];
        else
            return false;
    }
    if (o->root.empty()) o->root = kDefaultRoot;
    // Clients compare roots: one spelling for one folder.
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(o->root), ec);
    if (!ec) o->root = canonical.string();
    return true;
}

int open_bus(const std::string& address, sd_bus** bus) {
    if (address.empty()) return sd_bus_open_system(bus);
    int r = sd_bus_new(bus);
    if (r >= 0) r = sd_bus_set_address(*bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(*bus, 1);
    if (r >= 0) r = sd_bus_start(*bus);
    return r;
}

int on_signal(sd_event_source* s, const signalfd_siginfo*, void*) {
    return sd_event_exit(sd_event_source_get_event(s), 0);
}

// Runs until SIGTERM or SIGINT, then ends the action in progress (an
// enrollment is discarded, a commit under way completes) and closes the
// reader before the root's lock goes with the process.
int serve(const options& o, sd_bus* bus) {
    zvfpd_reader reader;
    std::string why;
    if (!reader.open(&why)) {
        std::fprintf(stderr, "zvfpd: %s\n", why.c_str());
        return 1;
    }
    sd_event* event = nullptr;
    sd_event_default(&event);
    zvfpd_mailbox mailbox;
    int rc = 1;
    {
        zvfpd_service service(bus, reader, mailbox, o.root);
        int r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
        if (r >= 0 && mailbox.attach(event) && service.publish(o.virtual_touch, &why)) {
            sd_event_add_signal(event, nullptr, SIGTERM, on_signal, nullptr);
            sd_event_add_signal(event, nullptr, SIGINT, on_signal, nullptr);
            r = sd_bus_request_name(bus, ZVFPD_BUS_NAME, 0);
            if (r < 0) {
                std::fprintf(stderr, "zvfpd: cannot own the bus name %s: %s\n", ZVFPD_BUS_NAME, std::strerror(-r));
            } else {
                std::printf("zvfpd: serving the reader of %s as %s\n", o.root.c_str(), ZVFPD_BUS_NAME);
                std::fflush(stdout);
                sd_notify(0, "READY=1");
                rc = sd_event_loop(event) < 0 ? 1 : 0;
                sd_notify(0, "STOPPING=1");
                sd_bus_release_name(bus, ZVFPD_BUS_NAME);
                sd_bus_flush(bus);
            }
        } else {
            std::fprintf(stderr, "zvfpd: cannot serve on the bus: %s\n", why.empty() ? "event loop" : why.c_str());
        }
        reader.close();  // before the service: a job's last status is dropped
        sd_bus_detach_event(bus);
    }
    sd_event_unref(event);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        print_usage(stdout);
        return 0;
    }
    if (!parse(argc, argv, &o)) return usage("unknown or incomplete option");
    // The signals are taken by the event loop; every thread started later
    // inherits the block.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);

    std::string why;
    if (!zvfp_prepare_root(o.root, true, &why)) {
        std::fprintf(stderr, "zvfpd: cannot use the system root '%s': %s\n", o.root.c_str(), why.c_str());
        return 1;
    }
    zvp_set_system_root(o.root);
    // The root's reader has one owner: while zvfpd runs, zvfp commands go
    // through it (one already waiting for this lock notices within about a
    // second, once the daemon owns its bus name).
    zvfp_root_lock lock;
    pid_t holder = 0;
    switch (lock.acquire(o.root, false, nullptr, &holder, &why)) {
        case zvfp_lock_result::acquired:
            break;
        case zvfp_lock_result::busy:
            std::fprintf(stderr, "zvfpd: the system root '%s' is in use by process %d (a zvfp command or a zvfpd)\n",
                         o.root.c_str(), static_cast<int>(holder));
            return 1;
        case zvfp_lock_result::failed:
            std::fprintf(stderr, "zvfpd: %s\n", why.c_str());
            return 1;
    }
    sd_bus* bus = nullptr;
    const int r = open_bus(o.address, &bus);
    if (r < 0) {
        std::fprintf(stderr, "zvfpd: cannot connect to the bus%s%s: %s\n", o.address.empty() ? "" : " ",
                     o.address.c_str(), std::strerror(-r));
        return 1;
    }
    const int rc = serve(o, bus);
    sd_bus_flush_close_unref(bus);
    return rc;
}
