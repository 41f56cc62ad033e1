// The MCU's bootloader: the firmware download and the switch between the
// application and the bootloader, installed into a vr_reader (vr_mcu does it
// for every reader with an MCU).
//
// Commands (plaintext; the bootloader knows no session):
// - 0x39 verification block (544 bytes): accepted, or refused with a status.
// - 0x33 packets: begin (01 00, version text, "zv_FirmwareUpdat", image
//   length and CRC-32, both big-endian), data (02, number, 1024 bytes),
//   final (04, number, the rest). Numbers count from 1 with no gap (0x40
//   otherwise); lengths must fit (0x05); packets without a verification and a
//   begin get 0x42. After the final packet the image must match the begin
//   packet's CRC-32 and the verification block's SHA-256, else the download
//   is rolled back (0x43) and the application stays what it was. A whole
//   image is flashed: the application becomes the begin packet's version.
//   Every accepted step answers two bytes: the packet kind and its number.
// - 0x32 01 / 00: enter / leave the bootloader. A switch restarts the MCU
//   once its answer has been read: the device leaves the USB bus (transfers
//   fail) until the bus enumerates it again (vr_reader::restart_after_answer). Leaving with a download begun
//   and not completed rolls it back (0x43: the application kept as backup
//   runs); a reader without any application stays in its bootloader (0x44).
//
// Flash and RAM: the application's version (vr_config::app_version) and the
// mark of a pending download survive restarts and power loss; a download in
// progress does not. Powered up with a pending download, the MCU boots into
// its bootloader, so an interrupted download leaves no half-written image
// running and the next bring-up downloads again.
//
// Threads: the handlers run with the reader's lock held. Arm faults and read
// the state between exchanges.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vr_reader.h"

constexpr uint8_t VR_STATUS_FW_SEQUENCE = 0x40;     // packet number out of order
constexpr uint8_t VR_STATUS_FW_NO_SESSION = 0x42;   // packet without verification and begin
constexpr uint8_t VR_STATUS_FW_ROLLED_BACK = 0x43;  // new image failed its check; backup kept
constexpr uint8_t VR_STATUS_FW_NO_IMAGE = 0x44;     // neither a new image nor a backup

// Faults of the download, each applied once and then cleared. Packets are
// named by number: 1..206 the data packets, 207 the final one.
struct vr_boot_faults {
    std::optional<uint8_t> refuse_verification;  // the block is answered with this status
    uint32_t lose_answer_at_packet = 0;          // programmed, but its answer never reaches the host
    uint32_t power_lost_at_packet = 0;           // power goes as it arrives: not programmed, nothing answers
    bool bad_crc = false;                        // one byte programmed wrong: the final check fails
    // Stays set: every final packet is answered as done, yet nothing is
    // flashed (the application stays what it was).
    bool claim_without_flashing = false;
};

struct vr_boot_state {
    // Flash.
    bool download_pending = false;  // begun, neither completed nor rolled back
    // The download in progress (RAM).
    bool verified = false;
    std::vector<uint8_t> verify_block;
    bool begun = false;
    std::string image_version;
    uint32_t image_length = 0;
    uint32_t image_crc = 0;
    std::vector<uint8_t> image;  // programmed so far
    uint32_t next_packet = 1;
    // Record.
    bool powered = true;
    uint32_t restarts = 0;   // each one a re-enumeration
    uint32_t packets = 0;    // numbered packets programmed, every download
    uint32_t completed = 0;  // downloads that flashed a whole image
    uint32_t rollbacks = 0;
    std::vector<uint8_t> refusals;  // every non-success status answered, in order
};

class vr_bootloader {
public:
    // Installs 0x33 and 0x39, and 0x32 around the handler installed before
    // (which still runs, for its bookkeeping). Both must outlive every exchange.
    explicit vr_bootloader(vr_reader& reader);
    vr_bootloader(const vr_bootloader&) = delete;
    vr_bootloader& operator=(const vr_bootloader&) = delete;

    vr_boot_faults& faults() { return faults_; }
    vr_boot_state& state() { return state_; }

    // Power comes back after a loss: the MCU boots (into its bootloader while
    // a download is pending, or when it has no application) and enumerates.
    void power_restore();

private:
    vr_answer on_switch(const vr_command& c);  // 0x32
    vr_answer on_verify(const vr_command& c);  // 0x39
    vr_answer on_packet(const vr_command& c);  // 0x33
    vr_answer on_begin(const std::vector<uint8_t>& p);
    vr_answer on_numbered(const std::vector<uint8_t>& p, bool final);
    vr_answer finish_image(uint8_t number);
    vr_answer refuse(uint8_t status);
    void restart();
    void forget_download();

    vr_reader& reader_;
    vr_reader::handler forward_switch_;
    vr_boot_faults faults_;
    vr_boot_state state_;
};
