// zvfp: the fingerprint stack against the virtual reader, from the command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zvfp_args.h"
#include "zvfp_bio.h"
#include "zvfp_names.h"
#include "zvfp_root.h"
#include "zvfp_stack.h"
#include "zvfp_status.h"
#include "zvp_files.h"

#ifndef ZVFP_VERSION
#define ZVFP_VERSION "0"
#endif

namespace {

// Loads the driver library into a driver host, brings a device up against
// the virtual reader and reports what the driver made of it.
int run_demo(bool bootloader) {
    std::printf("system root : %s\n", zvp_system_root().c_str());
    zvfp_install();

    vr_config config;
    config.in_bootloader = bootloader;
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
        if (!NT_SUCCESS(st)) {
            if (!dev.host.last_error().empty()) std::printf("host        : %s\n", dev.host.last_error().c_str());
            rc = 1;
        } else {
            if (zvfp_print_device_status() != 0) rc = 1;
        }
        dev.shut_down();  // the driver closes its log on unload
    }
    std::string log = zvfp_driver_log_path();
    std::printf("html log    : %s\n", log.empty() ? "(none written)" : log.c_str());
    return rc;
}

int demo_command(const zvfp_parsed& p) { return run_demo(p.has("--bootloader")); }

int usage_error(const std::string& what) {
    std::fprintf(stderr, "zvfp: %s\nRun 'zvfp --help' for the commands and their options.\n", what.c_str());
    return 2;
}

// The fingerprint commands' options, checked: false (after a message) for a
// usage error.
bool bio_options(const zvfp_parsed& p, bool need_user, bool need_finger, zvfp_bio_options* o) {
    o->user = p.value("--user");
    o->touch = p.value("--touch");
    o->all = p.has("--all");
    if (p.has("--user") && !zvfp_valid_user(o->user)) {
        usage_error("'" + o->user + "' is not a user name (1 to 64 printable characters)");
        return false;
    }
    if (need_user && o->user.empty()) {
        usage_error(std::string("'") + p.command->name + "' needs --user NAME");
        return false;
    }
    if (p.has("--finger")) {
        const std::string f = p.value("--finger");
        char* end = nullptr;
        const long n = std::strtol(f.c_str(), &end, 10);
        if (f.empty() || *end || n < 1 || n > 10) {
            usage_error("--finger takes a finger number from 1 to 10, not '" + f + "'");
            return false;
        }
        o->finger = static_cast<int>(n);
    }
    if (need_finger && !o->finger) {
        usage_error(std::string("'") + p.command->name + "' needs --finger N (1 to 10)");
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
    }
    return true;
}

int enroll_command(const zvfp_parsed& p) {
    zvfp_bio_options o;
    return bio_options(p, true, true, &o) ? zvfp_run_enroll(o) : 2;
}
int identify_command(const zvfp_parsed& p) {
    zvfp_bio_options o;
    if (!bio_options(p, false, false, &o)) return 2;
    if (o.touch.empty()) return usage_error("'identify' needs --touch FINGER: the virtual finger the reader sees");
    return zvfp_run_identify(o);
}
int verify_command(const zvfp_parsed& p) {
    zvfp_bio_options o;
    return bio_options(p, true, false, &o) ? zvfp_run_verify(o) : 2;
}
int list_command(const zvfp_parsed& p) {
    zvfp_bio_options o;
    return bio_options(p, false, false, &o) ? zvfp_run_list(o) : 2;
}
int delete_command(const zvfp_parsed& p) {
    zvfp_bio_options o;
    if (!bio_options(p, true, false, &o)) return 2;
    if (o.all == (o.finger != 0)) return usage_error("'delete' needs either --finger N or --all");
    return zvfp_run_delete(o);
}
int doctor_command(const zvfp_parsed& p) {
    zvfp_bio_options o;
    o.all = p.has("--fix");
    return zvfp_run_doctor(o);
}
int status_command(const zvfp_parsed&) { return zvfp_run_status(); }

// Every command: one row each.
const std::vector<zvfp_command>& commands() {
    static const std::vector<zvfp_command> kCommands = {
        {"demo",
         "load the driver, bring a device up against the virtual reader and report it",
         "",
         0,
         {{"--bootloader", "the reader answers as its bootloader, waiting for a firmware download"}},
         demo_command},
        {"status", "ask the driver for its version, sensor attributes and sensor status", "", 0, {}, status_command},
        {"enroll",
         "enroll a finger of a user, one touch at a time",
         "",
         0,
         {{"--user", "the user to enroll", "NAME"},
          {"--finger", "which finger, 1 to 10", "N"},
          {"--touch", "the virtual finger the reader sees (default NAME-N)", "FINGER"},
          {"--quality", "image of each touch in turn: good, too-short, too-fast, smudged", "LIST"}},
         enroll_command},
        {"identify",
         "say who touched the reader: NAME finger N, or no match (exit 1)",
         "",
         0,
         {{"--touch", "the virtual finger the reader sees", "FINGER"}},
         identify_command},
        {"verify",
         "check a touch against one user (and finger): match, or no match (exit 1)",
         "",
         0,
         {{"--user", "the user to check", "NAME"},
          {"--finger", "only this finger, 1 to 10", "N"},
          {"--touch", "the virtual finger the reader sees (default NAME-N, NAME-1)", "FINGER"}},
         verify_command},
        {"list", "list the enrolled fingers", "", 0, {{"--user", "only this user's", "NAME"}}, list_command},
        {"delete",
         "delete one enrolled finger of a user, or all of them (on the reader too)",
         "",
         0,
         {{"--user", "whose enrollment", "NAME"},
          {"--finger", "which finger, 1 to 10", "N"},
          {"--all", "every finger"}},
         delete_command},
        {"doctor",
         "show the host's records beside the reader's templates, and exactly what start-up will do about a "
         "mismatch",
         "",
         0,
         {{"--fix", "let start-up settle what it can, then clear a reader whose templates no record names"}},
         doctor_command},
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
        "\nexit status:\n"
        "  0 success, 1 the command failed or the system root cannot be used,\n"
        "  2 a usage error (unknown command or option)\n",
        stdout);
}

// Picks the system root and proves it can be written before anything runs.
bool set_up_root() {
    std::string why;
    const std::string root = zvfp_choose_root(&why);
    if (root.empty() || !zvfp_prepare_root(root, &why)) {
        std::fprintf(stderr, "zvfp: cannot use the system root '%s': %s\n", root.c_str(), why.c_str());
        return false;
    }
    zvp_set_system_root(root);
    return true;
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
            return 2;
        case zvfp_action::run:
            break;
    }
    if (!set_up_root()) return 1;
    return p.command->run(p);
}
