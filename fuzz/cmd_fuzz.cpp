// Fuzzes the command answers that fill the version block: the firmware
// version text, the algorithm version text and the three sensor parameters,
// each read as a plaintext response outside a session.
//
// Input: flags byte, then transfers [length BE (2)] [bytes] (capped at 1100).
// Flags: bits 0-1 the command (firmware version, algorithm version, sensor
// parameters, MCU workable check), bit 2 frame mode: the harness wraps each
// transfer as a success response (02 | Len | 04 | data | BCC), so the
// answer's content is what the fuzzer explores.
//
// Oracles: every text of the block is NUL-terminated inside its 128 bytes and
// the firmware version is the tail of the MCU text after its last underscore
// (all of it without one); a sensor parameter changes only to the first bytes
// of a success frame that carried it.
#include <cstring>

#include "fuzz_device.h"
#include "vr_frame.h"
#include "zv_cmd_func.h"

namespace {

zv_fuzz_device* g_dev = nullptr;

bool terminated(const char (&text)[ZV_VERSION_TEXT_SIZE]) { return strnlen(text, sizeof text) < sizeof text; }

void check_block(const zv_version_info_t& v) {
    if (!terminated(v.driver_version) || !terminated(v.firmware_version) || !terminated(v.mcu_version) ||
        !terminated(v.algorithm_version))
        std::abort();
    const char* underscore = std::strrchr(v.mcu_version, '_');
    if (std::strcmp(v.firmware_version, underscore ? underscore + 1 : v.mcu_version) != 0) std::abort();
}

// Values the sensor parameters may take: what a success frame with data
// carried as its first byte (or first two, little-endian), or the old value.
bool carried(const zv_fuzz_device& d, uint32_t value, uint32_t old, bool two) {
    if (value == old) return true;
    for (const auto& t : const_cast<vr_reader&>(d.reader).transfers()) {
        if (t.dir != vr_dir::in || t.bytes.size() < 6 || t.bytes[0] != 0x02 || t.bytes[3] != 0x04) continue;
        const uint32_t v = two && t.bytes.size() >= 7 ? t.bytes[4] | t.bytes[5] << 8 : t.bytes[4];
        if (v == value) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dev = new zv_fuzz_device();  // lives for the process: the platform keeps pointers into it
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    zv_fuzz_device& d = *g_dev;
    d.begin();
    zv_cmd_state_reset_for_testing();
    const bool frame = data[0] & 4;
    zv_fuzz_transfers(data, size, 1, 1100, [&](const uint8_t* t, size_t n) {
        std::vector<uint8_t> bytes(t, t + n);
        d.reader.queue_in(frame ? vr_build_response(0x04, bytes) : bytes);
    });
    const zv_version_info_t before = zv_GetVersionBlock();
    switch (data[0] & 3) {
        case 0:
            ZV_CMD_FUNC::zv_GetFwDrvVersion(nullptr, d.usb());
            break;
        case 1:
            ZV_CMD_FUNC::zv_GetAlgoVersion(nullptr, d.usb());
            break;
        case 2:
            ZV_CMD_FUNC::zv_GetSensorParam(nullptr, d.usb());
            break;
        default:
            ZV_CMD_FUNC::zv_CheckMCUWorkable(nullptr, d.usb());
            break;
    }
    const zv_version_info_t v = zv_GetVersionBlock();
    check_block(v);
    if (!carried(d, v.resolution_x, before.resolution_x, false) ||
        !carried(d, v.resolution_y, before.resolution_y, false) || !carried(d, v.sensor_id, before.sensor_id, true))
        std::abort();
    d.end();
    return 0;
}
