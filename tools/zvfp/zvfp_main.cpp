// zvfp: the fingerprint stack against the virtual reader, from the command line.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "zv_device_context.h"
#include "zvfp_stack.h"
#include "zvp_files.h"

namespace {

const char* session_state_name(uint32_t s) {
    static const char* const kNames[] = {"IDLE", "KEX_PENDING", "KC_PENDING", "ACTIVE", "TEARDOWN"};
    return s < 5 ? kNames[s] : "UNKNOWN";
}

const char* sensor_status_name(int32_t s) {
    switch (s) {
        case ZV_SENSOR_STATUS_READY:
            return "ready";
        case ZV_SENSOR_STATUS_FAILURE:
            return "failure";
        default:
            return "none";
    }
}

// The device context is the driver's; the framework keeps it with the device
// and the host reads it for this report only (until the driver answers a
// status request of its own).
void print_device(zvp_wdf_device* device) {
    auto* ctx = static_cast<DEVICE_CONTEXT*>(zvp_wdf_device_context(device));
    if (!ctx) return;
    const zv_version_info_t& v = ctx->m_VersionInfo;
    std::printf("driver      : %s\n", v.driver_version);
    std::printf("mcu         : %s\n", v.mcu_version);
    std::printf("firmware    : %s\n", v.firmware_version);
    std::printf("algorithm   : %s\n", v.algorithm_version);
    std::printf("resolution  : %u x %u, sensor id 0x%04X\n", v.resolution_x, v.resolution_y, v.sensor_id);
    const int32_t status = ctx->m_SensorStatus.load();
    std::printf("sensor      : m_SensorStatus %d (%s)%s\n", status, sensor_status_name(status),
                ctx->m_BootloaderMode.load() ? ", bootloader mode" : "");
    uint32_t state;
    {
        std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
        state = ctx->m_Session.state;
    }
    std::printf("session     : %s\n", session_state_name(state));
}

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
            print_device(dev.device);
        }
        dev.shut_down();  // the driver closes its log on unload
    }
    std::string log = zvfp_driver_log_path();
    std::printf("html log    : %s\n", log.empty() ? "(none written)" : log.c_str());
    return rc;
}

void usage() {
    std::fprintf(stderr,
                 "usage: zvfp demo [--bootloader]\n"
                 "  demo   load the driver, bring a device up against the virtual reader and report it\n");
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
