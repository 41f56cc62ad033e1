// zvfp: the fingerprint stack against the virtual reader, from the command line.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "zv_mcu_status.h"
#include "zv_probe.h"
#include "zv_transport_shared.h"
#include "zvfp_stack.h"
#include "zvp_files.h"

namespace {

void print_hex(const char* label, const std::vector<uint8_t>& bytes) {
    std::printf("%s", label);
    for (uint8_t b : bytes) std::printf(" %02X", b);
    std::printf("\n");
}

// Brings the reader up, sends the version probe in plaintext and prints the
// reader's answer.
int run_demo(bool bootloader) {
    std::error_code ec;
    std::filesystem::create_directories(zvp_system_root(), ec);
    std::printf("system root : %s\n", zvp_system_root().c_str());
    zvfp_install_and_start_log();

    vr_config config;
    config.in_bootloader = bootloader;
    int rc = 0;
    {
        zvfp_link link(config);
        NTSTATUS st = link.open();
        std::printf("usb open    : VID 0x%04X PID 0x%04X, status 0x%08X\n", link.usb.m_Vid, link.usb.m_Pid,
                    static_cast<uint32_t>(st));
        if (!NT_SUCCESS(st)) {
            rc = 1;
        } else {
            char version[128] = {};
            uint32_t got = 0;
            st = ProbeMcuVersionPlaintext(&link.usb, version, sizeof version, &got);
            for (const auto& t : link.reader.transfers())
                print_hex(t.dir == vr_dir::out ? "wire out    :" : "wire in     :", t.bytes);
            if (NT_SUCCESS(st)) {
                std::printf("version     : %s (%s)\n", version, bootloader ? "bootloader" : "application");
            } else {
                std::printf("version     : probe failed, status 0x%08X, MCU says '%s'\n", static_cast<uint32_t>(st),
                            zv_GetMcuStatusText(zv_GetLastCommandStatus()));
                rc = 1;
            }
        }
    }
    zvfp_stop_log();
    std::string log = zvfp_driver_log_path();
    std::printf("html log    : %s\n", log.empty() ? "(none written)" : log.c_str());
    return rc;
}

void usage() {
    std::fprintf(stderr,
                 "usage: zvfp demo [--bootloader]\n"
                 "  demo   bring the virtual reader up and probe its firmware version\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "demo";
    if (cmd == "demo") {
        bool bootloader = argc > 2 && std::strcmp(argv[2], "--bootloader") == 0;
        return run_demo(bootloader);
    }
    usage();
    return 2;
}
