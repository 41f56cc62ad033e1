// Firmware update from the embedded image: the packets the MCU's bootloader
// takes (command 0x33 after the verification block of 0x39), the download,
// and the two ways in: MCU initialisation after a handshake
// (ZV_CMD_FUNC::zv_FirmwareUpdate) and bring-up of a reader found in its
// bootloader (zv_FirmwareUpdateInBootloader).
//
// Packets, each the payload of one command 0x33 (plaintext in the bootloader):
//   begin  130 bytes: 01 00 | version text, NUL-padded (48) | "zv_FirmwareUpdat"
//                     | image length (BE32) | CRC-32 of the image (BE32) | 56 zeros
//   data  1026 bytes: 02 | number (1, 2, ...) | 1024 image bytes in order
//   final  2 + rest:  04 | number (one past the last data packet) | the rest
#pragma once
#include <cstddef>
#include <cstdint>

#include "zv_fw_image.h"
#include "zvp_status.h"

class ZV_USB_OBJ;
struct DEVICE_CONTEXT;

constexpr size_t ZV_FW_BEGIN_PACKET_SIZE = 130;
constexpr size_t ZV_FW_PACKET_DATA_SIZE = 1024;
constexpr size_t ZV_FW_PACKET_BUFFER_SIZE = 1027;  // the largest packet, 1026 bytes, and a spare byte
constexpr uint8_t ZV_FW_PACKET_BEGIN = 0x01;
constexpr uint8_t ZV_FW_PACKET_DATA = 0x02;
constexpr uint8_t ZV_FW_PACKET_FINAL = 0x04;

// How an image divides into packets: full 1024-byte data packets, then a
// final packet of the rest (a whole 1024 bytes when the size divides evenly).
struct zv_fw_layout {
    uint32_t data_packets;
    uint32_t final_size;
};
zv_fw_layout zv_FwLayout(size_t image_size);
// The reflected CRC-32 (zlib's) of the image.
uint32_t zv_FwImageCrc32(const zv_fw_container& fw);

// Packet builders; each writes into out (ZV_FW_PACKET_BUFFER_SIZE bytes) and
// returns the packet's length. `number` counts data packets from 1.
size_t zv_FwBuildBeginPacket(const zv_fw_container& fw, uint32_t crc, uint8_t* out);
size_t zv_FwBuildDataPacket(const zv_fw_container& fw, uint32_t number, uint8_t* out);
size_t zv_FwBuildFinalPacket(const zv_fw_container& fw, uint8_t* out);

// zv_FirmwareUpdate against a given MCU version text: 0 nothing done, 1 the
// MCU was sent into its bootloader or the download completed and the MCU
// left the bootloader, STATUS_INTERNAL_ERROR for an MCU of another chip, the
// first failing status of the download (or of leaving the bootloader after
// it) otherwise. bootloader_probed: the version probe already found the
// bootloader ("IAP"), so the text is not read for "APP".
NTSTATUS zv_FirmwareUpdateFromVersion(const char* mcu_version, ZV_USB_OBJ* usb, bool bootloader_probed = false);

// The download to a bootloader (of `fw`, the embedded container outside
// tests): the verification block, the begin, data and final packets, then
// leaving the bootloader, all under the command lock. `packet` is a
// ZV_FW_PACKET_BUFFER_SIZE-byte work buffer. 1 when the image went down whole
// and the MCU left the bootloader; otherwise the first failing status (a
// failed step still tells the MCU to leave the bootloader).
NTSTATUS zv_FwDownload(ZV_USB_OBJ* usb, const zv_fw_container& fw, uint8_t* packet);

// After three downloads in this process without an application reporting
// the embedded version since, an application of another version is left
// running (0, with a warning) instead of being sent into a bootloader that
// keeps refusing the image, or keeps answering without flashing it; the
// embedded version seen running starts the count again. Tests:
// zv_FwResetForTesting() clears the count.
void zv_FwResetForTesting();

// The product updates itself: its features row has auto_fw and the setting
// FwCheckByPass is 0 or absent.
bool zv_AutoFirmwareUpdateWanted(const DEVICE_CONTEXT* ctx);

// Bring-up of a reader whose version probe found the bootloader: when the
// product updates itself, the download runs now with the probe's text (a
// bootloader has no session, so MCU initialisation never runs for it), and
// the MCU restarts into the new application, which comes back as a new
// device. Returns what the update returned, 0 when it did not run.
NTSTATUS zv_FirmwareUpdateInBootloader(DEVICE_CONTEXT* ctx);

// Leaves the bootloader: command 0x32 with 00 as a plaintext frame (the
// bootloader knows no session), its status checked. The MCU restarts, so any
// session is torn down and left IDLE, as with zv_SetBootloader. Returns the
// write's or the read's failure, else success.
NTSTATUS zv_LeaveBootloader(ZV_USB_OBJ* usb);
