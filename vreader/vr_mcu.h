// The MCU's own command vocabulary, installed into a vr_reader as command
// handlers: version and algorithm texts, sensor parameters, the workable
// check, sensor initial and finger-detect mode, finger status, anti-touch,
// LED, image state, templates with the realm statuses, the USB event ring
// and USB status, and the secure device connection (vr_connect). The
// handlers answer plaintext and encrypted commands alike (the reader's secure
// layer hands decrypted commands to the same handlers).
//
// The version text (0x30) stays the reader's own answer from vr_config
// (app_version / boot_version); command 0x32 moves vr_config::in_bootloader,
// and the bootloader (vr_bootloader, installed last) makes each switch a
// restart of the MCU and takes the firmware download.
//
// Threads: handlers run with the reader's lock held. Change the state only
// between exchanges; read it after them.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vr_bootloader.h"
#include "vr_connect.h"
#include "vr_reader.h"

struct vr_mcu_event {
    uint16_t seq;
    uint8_t event;
    uint8_t arg0;
    uint32_t arg1;
    uint32_t arg2;
};

// A plausible version-1 status record: flags 1..11 set, counters small.
std::array<uint8_t, 30> vr_mcu_usb_status();

struct vr_mcu_state {
    std::string algo_version = "ZV_ALGO_3.2.1";
    uint8_t resolution_x = 80;
    uint8_t resolution_y = 64;
    uint16_t sensor_id = 0x5A21;                   // sent little-endian
    std::vector<uint8_t> workable = {0x55, 0xAA};  // answer to 0x34

    bool sensor_initialised = false;
    uint8_t fdt_mode = 0;         // last 71 m: 02 on, 04 off
    bool finger_present = false;  // 0x80 02 01; cleared by 0x82 78
    uint32_t finger_clears = 0;

    uint8_t atc_value = 0;              // last accepted 01 01 v (0 enabled, 1 disabled)
    std::optional<uint8_t> atc_echo;    // answer to 01 01 v instead of v
    uint8_t atc_status = 0;             // answer to 02 01
    uint8_t led_breathing = 0;          // last 03 06 b
    std::optional<uint32_t> led_width;  // last 03 06 02 w (big-endian)
    std::vector<uint8_t> image_state = {0x00, 0x00};

    uint8_t template_count = 0;
    // When set, 0xAD answers this status (0x51, 0x52, 0x0A...) with no data.
    std::optional<uint8_t> has_templates_status;

    std::vector<vr_mcu_event> ring;  // the event ring, oldest first
    uint8_t ring_chunk = 10;         // events per chunk answer
    // The chunk at this offset starts one seq too far (a lost event).
    std::optional<uint8_t> ring_gap_at_offset;
    uint32_t ring_clears = 0;

    std::array<uint8_t, 30> usb_status = vr_mcu_usb_status();  // the 0x42 06 answer as sent
    // Firmware before the USB diagnostics: 0x42 answers "invalid cmd" (0x09).
    bool old_firmware = false;

    std::vector<uint8_t> bootloader_requests;  // every 0x32 mode
};

// n events with consecutive seqs from first_seq (16-bit wrap-around).
std::vector<vr_mcu_event> vr_mcu_make_ring(size_t n, uint16_t first_seq = 1);

class vr_mcu {
public:
    // Installs the handlers into `reader`; both must outlive every exchange.
    explicit vr_mcu(vr_reader& reader, vr_mcu_state state = {});
    vr_mcu(const vr_mcu&) = delete;
    vr_mcu& operator=(const vr_mcu&) = delete;

    vr_mcu_state& state() { return state_; }
    vr_bootloader& bootloader() { return *boot_; }
    // The secure device connection (0xA0, 0xA1), sensor type 1 by default.
    vr_connect& connect() { return *connect_; }

private:
    vr_answer on_sensor_query(const vr_command& c);  // 0x80
    vr_answer on_sensor_set(const vr_command& c);    // 0x82
    vr_answer on_control(const vr_command& c);       // 0x37
    vr_answer on_usb_diag(const vr_command& c);      // 0x42
    vr_answer ring_chunk(uint8_t offset) const;

    vr_reader& reader_;
    vr_mcu_state state_;
    std::optional<vr_connect> connect_;
    std::optional<vr_bootloader> boot_;  // made after the handlers it wraps
};
