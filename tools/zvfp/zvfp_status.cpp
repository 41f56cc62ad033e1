/*
 * Shows a reader's state through the driver's public interface. zvfp_run_status brings the driver
 * up against a default virtual reader. It then calls zvfp_print_device_status, which opens the
 * biometric reader interface and sends three fixed-size requests (version, attributes, sensor
 * status). It prints fields read at fixed offsets from each reply. A failed request is reported
 * and the remaining ones still run, and any failure makes the exit code 1.
 */
#include "zvfp_status.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "zv_bringup.h"
#include "zv_fw_image.h"
#include "zv_ioctl.h"
#include "zvfp_names.h"
#include "zvfp_stack.h"
#include "zvp_devctl.h"
#include "zvp_files.h"

namespace {

// p[3] is widened before the 24-bit shift, since shifting the promoted int would overflow when its
// top bit is set.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// A NUL-terminated UTF-16LE field of at most n bytes, as ASCII ('?' beyond).
std::string utf16_field(const uint8_t* p, size_t n) {
    // The i + 1 < n bound drops an odd trailing byte, so a 512-byte field yields at most 256
    // characters.
    std::string s;
    for (size_t i = 0; i + 1 < n; i += 2) {
        const uint16_t c = static_cast<uint16_t>(p[i] | p[i + 1] << 8);
        if (!c) break;
        s += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return s;
}

// A NUL-padded text field of at most n bytes.
std::string text_field(const uint8_t* p, size_t n) {
    // Stops at the first NUL or after n bytes, so a full field without a terminator is still read
    // safely.
    size_t len = 0;
    while (len < n && p[len]) ++len;
    return std::string(reinterpret_cast<const char*>(p), len);
}

// Only 3 and 6 have names. Every other value prints as "none", with the number beside it.
const char* sensor_status_name(uint32_t s) {
    switch (s) {
        case 3:
            return "ready";
        case 6:
            return "failure";
        default:
            return "none";
    }
}

// One synchronous request; prints what failed. (Only the codes of the
// driver's interface header are used here, none of its functions.)
bool ask(zvp_device_handle* h, const char* what, uint32_t code, uint8_t* out, uint32_t size) {
    uint32_t bytes = 0;
    const int32_t err = zvp_device_io_control(h, code, nullptr, 0, out, size, &bytes);
    // A reply shorter than the buffer counts as failure even when the call succeeds, so the fixed
    // offsets are never read from partial data.
    if (err == ERROR_SUCCESS && bytes == size) return true;
    std::fprintf(stderr, "zvfp: %s: request 0x%08X failed: %s, %u bytes; run 'zvfp log on' and again to see why\n",
                 what, code, zvfp_error_text(err).c_str(), bytes);
    return false;
}

}  // namespace

void zvfp_report_bring_up_failure(int32_t status, const std::string& host_error) {
    std::fprintf(stderr,
                 "zvfp: the driver did not bring the reader up: %s%s%s; run 'zvfp log on', then the command again, "
                 "and read the driver's HTML log\n",
                 zvfp_status_text(status).c_str(), host_error.empty() ? "" : ", ", host_error.c_str());
}

int zvfp_print_device_status() {
    zvp_device_handle* h = ZVP_INVALID_DEVICE_HANDLE;
    // Index 0 opens the first instance of the interface.
    const int32_t err = zvp_device_open(ZV_GUID_DEVINTERFACE_BIOMETRIC_READER, 0, &h);
    if (err != ERROR_SUCCESS) {
        std::fprintf(stderr, "zvfp: the driver offers no biometric reader interface: %s\n",
                     zvfp_error_text(err).c_str());
        return 1;
    }
    int rc = 0;
    uint8_t version[384] = {};
    // The version reply is three consecutive 128-byte text fields: driver, firmware, MCU.
    if (ask(h, "version", IOCTL_BIOMETRIC_GET_VERSION, version, sizeof version)) {
        std::printf("driver      : %s\n", text_field(version, 128).c_str());
        std::printf("firmware    : %s\n", text_field(version + 128, 128).c_str());
        const std::string mcu = text_field(version + 256, 128);
        std::printf("mcu         : %s\n", mcu.c_str());
        // The prefix test compares only the first ZV_FW_VERSION_LEN characters of the MCU text
        // against the embedded version.
        const char* embedded = zv_EmbeddedFirmware().version;
        // The driver takes a text that begins with its version as that
        // version (no update); only the whole text equal is the same firmware.
        if (mcu == embedded)
            std::printf("update      : runs the driver's embedded firmware\n");
        else if (mcu.compare(0, ZV_FW_VERSION_LEN, embedded) == 0)
            std::printf("update      : the text begins with the driver's %s but goes on; the driver updates nothing\n",
                        embedded);
        else
            std::printf("update      : the driver carries %s; readers with automatic update take it at bring-up\n",
                        embedded);
    } else {
        // The failure is remembered, and the remaining requests still run.
        rc = 1;
    }
    // Static, so the large reply buffer stays off the stack. It is printed only after a reply that
    // filled it completely.
    static uint8_t attributes[1580];
    if (ask(h, "attributes", IOCTL_BIOMETRIC_GET_ATTRIBUTES, attributes, sizeof attributes)) {
        std::printf("reader      : %s, %s, serial %s, firmware %u.%u\n", utf16_field(attributes + 28, 512).c_str(),
                    utf16_field(attributes + 540, 512).c_str(), utf16_field(attributes + 1052, 512).c_str(),
                    le32(attributes + 1564), le32(attributes + 1568));
    } else {
        rc = 1;
    }
    uint8_t diagnostics[20] = {};
    if (ask(h, "sensor", IOCTL_BIOMETRIC_GET_SENSOR_STATUS, diagnostics, sizeof diagnostics)) {
        // The status is the 32-bit little-endian word at byte 8 of the 20-byte reply.
        const uint32_t status = le32(diagnostics + 8);
        std::printf("sensor      : %s (%u)\n", sensor_status_name(status), status);
    } else {
        rc = 1;
    }
    // The handle is closed before the caller shuts the device down.
    zvp_device_close(h);
    return rc;
}

int zvfp_run_status() {
    std::error_code ec;
    // Errors are ignored here. A root that cannot be created shows up later, when writes into it
    // fail.
    std::filesystem::create_directories(zvp_system_root(), ec);
    zvfp_install();
    zvfp_device dev{vr_config{}};
    NTSTATUS st = dev.bring_up(zvfp_driver_library_path());
    if (!NT_SUCCESS(st)) {
        // The host's own error text is appended when it has one.
        zvfp_report_bring_up_failure(st, dev.host.last_error());
        return 1;
    }
    const int rc = zvfp_print_device_status();
    // An explicit shutdown, so the driver is unloaded before the exit code is returned. The
    // destructor calls it again.
    dev.shut_down();
    return rc;
}
