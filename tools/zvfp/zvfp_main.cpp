// zvfp: the fingerprint stack against the virtual reader, from the command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zvfp_args.h"
#include "zvfp_bio.h"
#include "zvfp_daemon.h"
#include "zvfp_names.h"
#include "zvfp_options.h"
#include "zvfp_root.h"
#include "zvfp_root_lock.h"
#include "zvfp_stack.h"
#include "zvfp_status.h"
#include "zvp_files.h"

#ifndef ZVFP_VERSION
#define ZVFP_VERSION "0"
#endif

namespace {

using daemon_ptr = std::unique_ptr<zvfp_daemon, void (*)(zvfp_daemon*)>;
// A fingerprint command as zvfpd runs it; null for a command that needs the
// reader itself.
using through_daemon = std::function<int(zvfp_daemon&)>;

// Picks the system root and proves it can be written before anything runs.
// A root zvfpd serves needs neither: the command goes through the daemon.
bool set_up_root(bool changes, daemon_ptr* daemon) {
    std::string why;
    const std::string root = zvfp_choose_root(&why);
    if (root.empty() || !zvfp_prepare_root(root, changes, &why)) {
        // The system's daemon keeps its root to itself (root's, 0700).
        if (!root.empty() && (*daemon = zvfp_daemon_for_root(root))) {
            zvp_set_system_root(root);
            return true;
        }
        std::fprintf(stderr,
                     "zvfp: cannot use the system root '%s': %s\n"
                     "Fix the folder (or free space on its disk), or set ZV_SYSTEM_ROOT to another folder.\n",
                     root.c_str(), why.c_str());
        return false;
    }
    zvp_set_system_root(root);
    return true;
}

// One command per system root at a time (the lock is dropped when the
// process ends, however it ends). Returns 0 when held, else the exit code.
// When zvfpd takes the root while this command waits (it starts as the
// command before this one ends), the wait ends with *daemon set and the lock
// not held: the command then goes through the daemon, as it would have had
// the daemon held the root from the start.
int lock_root(zvfp_root_lock& lock, bool wait, daemon_ptr* daemon) {
    const std::string root = zvp_system_root();
    std::string why;
    pid_t holder = 0;
    auto waiting = [&](pid_t pid) {
        std::fprintf(stderr, "zvfp: waiting for another zvfp command on this system root (%s%s) to finish...\n",
                     root.c_str(), pid ? (", process " + std::to_string(pid)).c_str() : "");
    };
    // While the lock stays busy the bus is asked at most once a second (one
    // short round trip; none when no daemon owns the name). Not only about a
    // new holder: zvfpd takes the lock before it owns its bus name, so the
    // holder this command started waiting on may be a daemon still starting.
    auto last_asked = std::chrono::steady_clock::now();
    auto keep_waiting = [&](pid_t pid) {
        const auto now = std::chrono::steady_clock::now();
        if (pid == 0 || now - last_asked < std::chrono::seconds(1)) return true;
        last_asked = now;
        *daemon = zvfp_daemon_for_root(root);
        return !*daemon;
    };
    switch (lock.acquire(root, wait, waiting, &holder, &why, keep_waiting)) {
        case zvfp_lock_result::acquired:
            return 0;
        case zvfp_lock_result::busy:
            if (*daemon) return 0;
            std::fprintf(stderr,
                         "zvfp: the reader is busy: another zvfp command%s is using the system root '%s'; "
                         "run this one again when it has finished, or without --no-wait to wait for it\n",
                         holder ? (" (process " + std::to_string(holder) + ")").c_str() : "", root.c_str());
            return ZVFP_EXIT_BUSY;
        case zvfp_lock_result::failed:
            break;
    }
    std::fprintf(stderr, "zvfp: %s\nCheck that the system root is writable.\n", why.c_str());
    return ZVFP_EXIT_FAILED;
}

// Runs a command whose options were checked: sets up the system root, takes
// its lock for the rest of the process, prunes old logs, then runs it. When
// zvfpd holds the lock for this root, the command goes through the daemon
// instead (`remote`), or says why it cannot.
template <typename Command>
int in_root(const zvfp_parsed& p, Command&& command, const through_daemon& remote = nullptr) {
    daemon_ptr daemon(nullptr, nullptr);
    if (!set_up_root(p.command->changes, &daemon)) return ZVFP_EXIT_FAILED;
    static zvfp_root_lock lock;  // held until the process ends
    if (!daemon) {
        pid_t holder = 0;
        std::string why;
        // Only a busy root can be the daemon's: the direct path asks no bus.
        if (lock.acquire(zvp_system_root(), false, nullptr, &holder, &why) == zvfp_lock_result::busy)
            daemon = zvfp_daemon_for_root(zvp_system_root());
    }
    if (!daemon && !lock.held())
        if (const int rc = lock_root(lock, !p.has("--no-wait"), &daemon)) return rc;
    if (daemon) return remote ? remote(*daemon) : zvfp_daemon_owns_reader(p.command->name, zvp_system_root());
    zvfp_prune_logs(kZvfpLogDaysKept);
    return command();
}

// A product whose driver row turns automatic firmware update on.
constexpr uint16_t kAutoUpdateProduct = 0x0E02;

// Loads the driver library into a driver host, brings a device up against
// the virtual reader and reports what the driver made of it. With
// reader_firmware the reader runs that application on a product with
// automatic update, so an older one is updated before the report.
int run_demo(bool bootloader, const std::string& reader_firmware) {
    std::printf("system root : %s\n", zvp_system_root().c_str());
    zvfp_install();

    vr_config config;
    config.in_bootloader = bootloader;
    if (!reader_firmware.empty()) {
        config.pid = kAutoUpdateProduct;
        config.app_version = reader_firmware;
        std::printf("reader      : application %s%s, product 0x%04X (automatic firmware update)\n",
                    reader_firmware.c_str(), bootloader ? " kept while its bootloader runs" : "", config.pid);
    }
    int rc = 0;
    {
        zvfp_device dev(config);
        const std::string library = zvfp_driver_library_path();
        std::printf("driver lib  : %s\n", library.c_str());
        const auto t0 = std::chrono::steady_clock::now();
        NTSTATUS st = dev.bring_up(library);
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::printf("bring-up    : %s in %.1f ms\n", zvfp_status_text(st).c_str(), ms);
        if (bootloader)
            std::printf(
                "mode        : bootloader - the reader waits for a firmware download and refuses "
                "fingerprint commands until application firmware runs\n");
        if (!reader_firmware.empty()) {
            const vr_boot_state& b = dev.mcu.bootloader().state();
            std::printf("update      : %u firmware download%s, %zu restart%s of the reader; it runs %s\n", b.completed,
                        b.completed == 1 ? "" : "s", dev.restarts, dev.restarts == 1 ? "" : "s",
                        dev.reader.config().in_bootloader ? "its bootloader"
                                                          : ("application " + dev.reader.config().app_version).c_str());
        }
        if (!NT_SUCCESS(st)) {
            zvfp_report_bring_up_failure(st, dev.host.last_error());
            rc = ZVFP_EXIT_FAILED;
        } else {
            if (zvfp_print_device_status() != 0) rc = ZVFP_EXIT_FAILED;
        }
        dev.shut_down();  // the driver closes its log on unload
    }
    std::string log = zvfp_driver_log_path();
    std::printf("html log    : %s\n", log.empty() ? "(none written)" : log.c_str());
    return rc;
}

int usage_error(const std::string& what) {
    std::fprintf(stderr, "zvfp: %s\nRun 'zvfp --help' for the commands and their options.\n", what.c_str());
    return ZVFP_EXIT_USAGE;
}

int demo_command(const zvfp_parsed& p) {
    const std::string firmware = p.value("--reader-firmware");
    if (p.has("--reader-firmware") &&
        (firmware.empty() || firmware.size() > 100 ||
         firmware.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-") !=
             std::string::npos))
        return usage_error(
            "--reader-firmware takes a version text of 1 to 100 letters, digits, '_', '.' or '-', "
            "such as KX5833_APP_KX4210_A78A_USB_DEC_SV0.1_6600");
    return in_root(p, [&] { return run_demo(p.has("--bootloader"), firmware); });
}

// The fingerprint commands' options, checked: false (after a message) for a
// usage error. A user, when needed and not given, is the caller's account.
// --adapter: false (after a message) for a library zvfp does not know.
bool select_adapter(const zvfp_parsed& p) {
    const std::string a = p.value("--adapter");
    if (!p.has("--adapter") || a == "moc") return true;
    if (a == "ess") {
        zvfp_select_adapter(zvfp_adapter::ess);
        return true;
    }
    usage_error("--adapter takes 'moc' (the standard library) or 'ess' (enhanced sign-in security), not '" + a + "'");
    return false;
}

bool bio_options(const zvfp_parsed& p, bool need_user, bool need_finger, zvfp_bio_options* o) {
    if (!select_adapter(p)) return false;
    o->user = p.value("--user");
    o->touch = p.value("--touch");
    o->all = p.has("--all");
    if (p.has("--user") && !zvfp_valid_user(o->user)) {
        usage_error("'" + o->user + "' is not a user name (1 to 64 printable characters)");
        return false;
    }
    if (need_user && o->user.empty()) {
        o->user = zvfp_caller_user();
        if (!zvfp_valid_user(o->user)) {
            usage_error(std::string("'") + p.command->name + "' needs --user NAME (the caller's user name is unknown)");
            return false;
        }
    }
    // The reader keeps at most this many bytes of a finger's name: a longer
    // one would be cut and could become another finger.
    if (o->touch.size() > kZvfpMaxTouchName) {
        usage_error("--touch takes a finger name of at most " + std::to_string(kZvfpMaxTouchName) + " bytes, not " +
                    std::to_string(o->touch.size()));
        return false;
    }
    if (p.has("--finger")) {
        const std::string f = p.value("--finger");
        o->finger = zvfp_finger_from_text(f);
        if (!o->finger) {
            usage_error("--finger takes a finger name (" + zvfp_finger_names() + ") or its number 1 to 10, not '" + f +
                        "'");
            return false;
        }
    }
    if (need_finger && !o->finger) {
        usage_error(std::string("'") + p.command->name +
                    "' needs --finger FINGER (a name such as right-index-finger, " + "or 1 to 10)");
        return false;
    }
    if (p.has("--quality")) {
        std::string list = p.value("--quality");
        for (size_t at = 0; at <= list.size();) {
            size_t comma = list.find(',', at);
            if (comma == std::string::npos) comma = list.size();
            o->qualities.push_back(list.substr(at, comma - at));
            at = comma + 1;
        }
        for (const std::string& q : o->qualities)
            if (!zvfp_valid_quality(q)) {
                usage_error("unknown touch quality '" + q + "' (good, too-short, too-fast, smudged)");
                return false;
            }
    }
    return true;
}

int enroll_command(const zvfp_parsed& p) {
    zvfp_bio_options o;
    if (!bio_options(p, true, true, &o)) return ZVFP_EXIT_USAGE;
    return in_root(
        p, [&] { return zvfp_run_enroll(o); }, [&](zvfp_daemon& d) { return zvfp_daemon_enroll(d, o); });
}
int identify_command(const zvfp_parsed& p) {
    zvfp_bio_options o;
    if (!bio_options(p, false, false, &o)) return ZVFP_EXIT_USAGE;
    if (o.touch.empty()) return usage_error("'identify' needs --touch FINGER: the virtual finger the reader sees");
    o.sleep = p.has("--sleep");
    // A sleep needs the reader itself: when zvfpd owns it, say so instead.
    through_daemon remote = nullptr;
    if (!o.sleep) remote = [&](zvfp_daemon& d) { return zvfp_daemon_identify(d, o); };
    return in_root(
        p, [&] { return zvfp_run_identify(o); }, remote);
}
int verify_command(const zvfp_parsed& p) {
    zvfp_bio_options o;
    if (!bio_options(p, true, false, &o)) return ZVFP_EXIT_USAGE;
    return in_root(
        p, [&] { return zvfp_run_verify(o); }, [&](zvfp_daemon& d) { return zvfp_daemon_verify(d, o); });
}
int list_command(const zvfp_parsed& p) {
    zvfp_bio_options o;
    if (!bio_options(p, false, false, &o)) return ZVFP_EXIT_USAGE;
    return in_root(
        p, [&] { return zvfp_run_list(o); }, [&](zvfp_daemon& d) { return zvfp_daemon_list(d, o); });
}
int delete_command(const zvfp_parsed& p) {
    zvfp_bio_options o;
    if (!bio_options(p, true, false, &o)) return ZVFP_EXIT_USAGE;
    if (o.all == (o.finger != 0)) return usage_error("'delete' needs either --finger FINGER or --all");
    return in_root(
        p, [&] { return zvfp_run_delete(o); }, [&](zvfp_daemon& d) { return zvfp_daemon_delete(d, o); });
}
int doctor_command(const zvfp_parsed& p) {
    zvfp_bio_options o;
    if (!select_adapter(p)) return ZVFP_EXIT_USAGE;
    o.all = p.has("--fix");
    return in_root(p, [&] { return zvfp_run_doctor(o); });
}
int status_command(const zvfp_parsed& p) {
    return in_root(p, [] { return zvfp_run_status() ? ZVFP_EXIT_FAILED : ZVFP_EXIT_OK; });
}

// `zvfp touch NAME`: a virtual finger for whatever waits on zvfpd (a login,
// another zvfp command); a direct command places its own touches.
int touch_command(const zvfp_parsed& p) {
    if (p.operands.empty()) return usage_error("'touch' needs the virtual finger's name, such as alice-2");
    const std::string quality = p.value("--quality");
    if (p.has("--quality") && !zvfp_valid_quality(quality))
        return usage_error("unknown touch quality '" + quality + "' (good, too-short, too-fast, smudged)");
    std::string why;
    const std::string root = zvfp_choose_root(&why);
    daemon_ptr daemon = root.empty() ? daemon_ptr(nullptr, nullptr) : zvfp_daemon_for_root(root);
    if (!daemon) {
        std::fprintf(stderr,
                     "zvfp: no zvfpd serves the system root '%s': 'touch' places a finger for a login or command "
                     "waiting on the daemon (a direct command places its own: --touch)\n",
                     root.c_str());
        return ZVFP_EXIT_FAILED;
    }
    return zvfp_daemon_touch(*daemon, p.operands[0], quality);
}

// `zvfp log [on|off]`: shows or sets the HTML log switch of every deliverable.
int log_switch(const std::string& want) {
    const std::string dir = zvp_map_path("C:\\zerinova\\Logs");
    if (!want.empty()) {
        if (!zvfp_set_file_log(want == "on")) {
            std::fprintf(stderr,
                         "zvfp: the log switch could not be saved in the settings (%s/registry): check that the "
                         "folder is writable and the disk not full, then run 'zvfp log %s' again\n",
                         zvp_system_root().c_str(), want.c_str());
            return ZVFP_EXIT_FAILED;
        }
    }
    if (zvfp_file_log_on())
        std::printf("log: on, HTML files in %s/<yyyymmdd>/; day folders older than %d days are removed\n", dir.c_str(),
                    kZvfpLogDaysKept);
    else
        std::printf("log: off (turn it on with 'zvfp log on')\n");
    return ZVFP_EXIT_OK;
}

int log_command(const zvfp_parsed& p) {
    const std::string want = p.operands.empty() ? "" : p.operands[0];
    if (!want.empty() && want != "on" && want != "off")
        return usage_error("'log' takes 'on' or 'off', not '" + want + "'");
    return in_root(p, [&] { return log_switch(want); });
}

// Every command that brings the reader up also takes this option.
std::vector<zvfp_option> with_no_wait(std::vector<zvfp_option> own) {
    own.push_back({"--no-wait", "exit at once (code 4) if another zvfp command is using this system root"});
    return own;
}

// Every fingerprint command also chooses the adapter library.
std::vector<zvfp_option> fingerprint(std::vector<zvfp_option> own) {
    own.push_back({"--adapter",
                   "the adapter library: moc (standard, the default) or ess (enhanced sign-in security); each "
                   "keeps its own database",
                   "LIBRARY"});
    return with_no_wait(std::move(own));
}

// Every command: one row each.
const std::vector<zvfp_command>& commands() {
    static const std::vector<zvfp_command> kCommands = {
        {"demo", "load the driver, bring a device up against the virtual reader and report it", "", 0,
         with_no_wait({{"--bootloader", "the reader answers as its bootloader, waiting for a firmware download"},
                       {"--reader-firmware",
                        "the reader runs this application (an older one: watch the driver update it)", "VERSION"}}),
         demo_command},
        {"status", "ask the driver for its version, sensor attributes and sensor status", "", 0, with_no_wait({}),
         status_command},
        {"enroll", "enroll a finger of a user, one touch at a time", "", 0,
         fingerprint({{"--user", "the user to enroll (default: you)", "NAME"},
                      {"--finger", "which finger: right-thumb .. left-little-finger, or 1 to 10", "FINGER"},
                      {"--touch", "the virtual finger the reader sees (default NAME-N)", "FINGER"},
                      {"--quality", "image of each touch in turn: good, too-short, too-fast, smudged", "LIST"}}),
         enroll_command, true},
        {"identify", "say who touched the reader: NAME FINGER, or no match (exit 1)", "", 0,
         fingerprint({{"--touch", "the virtual finger the reader sees", "FINGER"},
                      {"--sleep", "the system sleeps and resumes first: watch the driver renew its session"}}),
         identify_command},
        {"verify", "check a touch against one user (and finger): match, or no match (exit 1)", "", 0,
         fingerprint({{"--user", "the user to check (default: you)", "NAME"},
                      {"--finger", "only this finger (name or 1 to 10)", "FINGER"},
                      {"--touch", "the virtual finger the reader sees (default NAME-N, NAME-1)", "FINGER"}}),
         verify_command},
        {"list", "list the enrolled fingers", "", 0, fingerprint({{"--user", "only this user's", "NAME"}}),
         list_command},
        {"delete", "delete one enrolled finger of a user, or all of them (on the reader too)", "", 0,
         fingerprint({{"--user", "whose enrollment (default: you)", "NAME"},
                      {"--finger", "which finger (name or 1 to 10)", "FINGER"},
                      {"--all", "every finger"}}),
         delete_command, true},
        {"doctor",
         "show the host's records beside the reader's templates, and exactly what start-up will do about a mismatch",
         "", 0,
         fingerprint(
             {{"--fix", "let start-up settle what it can, then clear a reader whose templates no record names"}}),
         doctor_command},
        {"touch",
         "place a virtual finger on the reader zvfpd owns, for a login or command waiting on it",
         "NAME",
         1,
         {{"--quality", "the touch's image: good, too-short, too-fast, smudged", "QUALITY"}},
         touch_command},
        {"log", "show the HTML log switch, or turn it on or off for every later command", "[on|off]", 1,
         with_no_wait({}), log_command},
    };
    return kCommands;
}

void print_help(const zvfp_command* one) {
    if (one) {
        std::fputs(zvfp_usage(commands(), one).c_str(), stdout);
        return;
    }
    std::printf("zvfp %s: the zerinfp fingerprint stack (driver and virtual reader) from the command line\n\n",
                ZVFP_VERSION);
    std::fputs(zvfp_usage(commands(), nullptr).c_str(), stdout);
    std::fputs(
        "\nsystem root:\n"
        "  Settings, sealing keys, the reader's state and the HTML logs are kept in\n"
        "  $ZV_SYSTEM_ROOT when it is set, else in $XDG_STATE_HOME/zerinfp\n"
        "  (~/.local/state/zerinfp when XDG_STATE_HOME is not set). The folder is\n"
        "  created when missing and must be writable.\n"
        "\nfingers:\n"
        "  right-thumb (1), right-index-finger (2), right-middle-finger (3),\n"
        "  right-ring-finger (4), right-little-finger (5), left-thumb (6),\n"
        "  left-index-finger (7), left-middle-finger (8), left-ring-finger (9),\n"
        "  left-little-finger (10)\n"
        "\none command at a time:\n"
        "  A command holds the system root's lock until it ends; a second command\n"
        "  on the same root waits for it (saying so on stderr), or with --no-wait\n"
        "  exits at once with status 4. While zvfpd serves the root, enroll, verify,\n"
        "  identify, list and delete go through it (touch places a finger for them)\n"
        "  and the commands that need the reader itself exit with status 4.\n"
        "\nlogs:\n"
        "  The HTML logs are off unless 'zvfp log on' turned them on; zvfp removes\n"
        "  their day folders older than 7 days.\n"
        "\nexit status:\n"
        "  0 success\n"
        "  1 a well-formed \"no\": no match, not enrolled, already enrolled\n"
        "  2 a usage error (unknown command or option, a bad value); nothing was done\n"
        "  3 a failure: the system root, a file or the reader (stderr says which and what to do)\n"
        "  4 busy: --no-wait and another zvfp command is using the system root\n",
        stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const zvfp_parsed p = zvfp_parse(argc, argv, commands());
    switch (p.action) {
        case zvfp_action::help:
            print_help(p.command);
            return 0;
        case zvfp_action::version:
            std::printf("zvfp %s\n", ZVFP_VERSION);
            return 0;
        case zvfp_action::error:
            // With no arguments at all the usage is the answer; otherwise the
            // one thing that was wrong, and where to look.
            std::fprintf(stderr, "zvfp: %s\n", p.error.c_str());
            if (argc < 2) std::fputs(zvfp_usage(commands(), nullptr).c_str(), stderr);
            std::fputs("Run 'zvfp --help' for the commands and their options.\n", stderr);
            return ZVFP_EXIT_USAGE;
        case zvfp_action::run:
            break;
    }
    return p.command->run(p);
}
