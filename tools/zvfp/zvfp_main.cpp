// zvfp: the fingerprint stack against the virtual reader, from the command line.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "zvfp_args.h"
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
