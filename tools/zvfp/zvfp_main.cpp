// zvfp: the fingerprint stack against the virtual reader, from the command line.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "zvfp_stack.h"
#include "zvfp_status.h"
#include "zvp_files.h"

namespace {

// Loads the driver library into a driver host, brings a device up against
// the virtual reader and reports what the driver made of it.
int run_demo(bool bootloader) {
    std::error_code ec;
    std::filesystem::create_directories(zvp_system_root(), ec);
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
        std::printf("bring-up    : status 0x%08X in %.1f ms (%s)\n", static_cast<uint32_t>(st), ms,
                    bootloader ? "bootloader" : "application");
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

void usage() {
    std::fprintf(stderr,
                 "usage: zvfp demo [--bootloader] | zvfp status\n"
                 "  demo   load the driver, bring a device up against the virtual reader and report it\n"
                 "  status ask the driver for its version, sensor attributes and sensor status\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "demo";
    if (cmd == "demo") {
        bool bootloader = argc > 2 && std::strcmp(argv[2], "--bootloader") == 0;
        return run_demo(bootloader);
    }
    if (cmd == "status") return zvfp_run_status();
    usage();
    return 2;
}
