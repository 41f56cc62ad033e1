/*
 * Emulates the MCU bootloader on top of a vr_reader: the constructor replaces the reader's
 * handlers for the switch (0x32), verification (0x39) and packet (0x33) commands, and the handlers
 * share one vr_boot_state. A download has to run in a fixed order: a verification block, then a
 * begin packet that reads the image header and marks the download pending, then numbered packets
 * appended strictly in sequence, ending with a final packet whose image must match both the
 * header's CRC-32 and the block's SHA-256 before the application version changes. Switching modes
 * restarts the MCU, which wipes the RAM part of the state. Leaving the bootloader rolls back a
 * pending download, or is refused when no application exists. Faults are armed in vr_boot_faults,
 * and most of them are used once and then cleared.
 */
#include "vr_bootloader.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>

namespace {

// kTagAt works out to 2 + 48 = 50: the tag follows the two-byte head and the version field. The
// length is then at 66 and the CRC at 70, and kBeginSize of 130 leaves room for both.
constexpr uint8_t kArgsError = 0x05;
constexpr uint8_t kCmdSwitch = 0x32;
constexpr uint8_t kCmdPacket = 0x33;
constexpr uint8_t kCmdVerify = 0x39;
constexpr size_t kVerifyBlockSize = 544;
constexpr size_t kDigestSize = 32;
constexpr size_t kBeginSize = 130;
constexpr size_t kChunk = 1024;
constexpr size_t kVersionField = 48;
constexpr char kTag[] = "zv_FirmwareUpdat";
constexpr size_t kTagAt = 2 + kVersionField;
// 255 * 1024 = 261120 bytes: 254 full data packets plus a 1024-byte final packet, numbered 1..255,
// which fits the one-byte number.
constexpr uint32_t kMaxImage = 255 * kChunk;  // packet numbers are 8-bit

// Reads four bytes big-endian; for example 00 00 08 0A gives 2058.
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// A block shorter than 32 bytes fails before any hashing. Only the block's first 32 bytes are
// compared, so the rest of the 544 is ignored.
bool digest_matches(const std::vector<uint8_t>& image, const std::vector<uint8_t>& block) {
    uint8_t d[kDigestSize];
    unsigned int n = 0;
    return block.size() >= kDigestSize && EVP_Digest(image.data(), image.size(), d, &n, EVP_sha256(), nullptr) == 1 &&
           n == kDigestSize && std::memcmp(d, block.data(), kDigestSize) == 0;
}

uint32_t crc_of(const std::vector<uint8_t>& image) {
    // The seed crc32(0, Z_NULL, 0) gives zlib's standard CRC-32 initial value.
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), image.data(), static_cast<uInt>(image.size())));
}

vr_answer ok(uint8_t kind, uint8_t number) { return {VR_STATUS_SUCCESS, {kind, number}}; }

}  // namespace

// The previously installed 0x32 handler must be fetched before on_command replaces it, so
// on_switch can still forward to it. The lambdas capture this, which is why copying is deleted.
vr_bootloader::vr_bootloader(vr_reader& reader) : reader_(reader) {
    forward_switch_ = reader_.command_handler(kCmdSwitch);
    reader_.on_command(kCmdSwitch, [this](const vr_command& c) { return on_switch(c); });
    reader_.on_command(kCmdVerify, [this](const vr_command& c) { return on_verify(c); });
    reader_.on_command(kCmdPacket, [this](const vr_command& c) { return on_packet(c); });
}

// Records the status in state_.refusals, then answers it with no data.
vr_answer vr_bootloader::refuse(uint8_t status) {
    state_.refusals.push_back(status);
    return {status, {}};
}

// Clears only the RAM part of the download. download_pending models flash and survives here.
// shrink_to_fit frees the up to 255 KiB that on_begin reserved.
void vr_bootloader::forget_download() {
    state_.verified = false;
    state_.verify_block.clear();
    state_.begun = false;
    state_.image_version.clear();
    state_.image_length = 0;
    state_.image_crc = 0;
    state_.image.clear();
    state_.image.shrink_to_fit();
    state_.next_packet = 1;
}

// The MCU restarts once its answer is out: RAM is gone, the device leaves the
// bus and enumerates again.
void vr_bootloader::restart() {
    forget_download();
    ++state_.restarts;
    reader_.restart_after_answer();
}

void vr_bootloader::power_restore() {
    reader_.discard_in();  // what was in flight died with the power
    state_.powered = true;
    reader_.faults().stop_answering = false;
    vr_config& config = reader_.config();
    config.in_bootloader = state_.download_pending || config.app_version.empty();
    forget_download();
    ++state_.restarts;
    reader_.request_reenumeration();  // the device appears on the bus
}

// With no forwarded handler, a one-byte payload of 1 enters the bootloader and any other byte
// leaves it. Any other payload length gets kArgsError.
vr_answer vr_bootloader::on_switch(const vr_command& c) {
    vr_config& config = reader_.config();
    const bool was_boot = config.in_bootloader;
    vr_answer a;
    if (forward_switch_) {
        a = forward_switch_(c);
    } else if (c.payload.size() == 1) {
        config.in_bootloader = c.payload[0] == 1;
    } else {
        a = {kArgsError, {}};
    }
    // A failed switch, or one that did not carry exactly one byte, is answered as it is, with no
    // restart.
    if (a.status != VR_STATUS_SUCCESS || c.payload.size() != 1) return a;
    // Entering from the application restarts the MCU, which drops any RAM download state.
    if (!was_boot && config.in_bootloader) {
        restart();
        return a;
    }
    // If the mode did not change (the application stays the application, or the bootloader stays
    // the bootloader), there is no restart.
    if (!was_boot || config.in_bootloader) return a;
    // Leaving the bootloader.
    if (config.app_version.empty() && !state_.download_pending) {
        config.in_bootloader = true;
        return refuse(VR_STATUS_FW_NO_IMAGE);
    }
    const bool roll_back = state_.download_pending;
    if (roll_back) {
        // The half-written image is dropped; the application kept as backup runs.
        state_.download_pending = false;
        ++state_.rollbacks;
    }
    restart();
    // restart() only schedules the restart for after the answer, so building the refusal
    // afterwards is still what the host reads.
    return roll_back ? refuse(VR_STATUS_FW_ROLLED_BACK) : a;
}

vr_answer vr_bootloader::on_verify(const vr_command& c) {
    // A wrong-sized block is refused without forgetting the download in progress. An accepted
    // block discards it, so any verification starts over from the begin packet. download_pending
    // is left as it was.
    if (!reader_.config().in_bootloader) return refuse(VR_STATUS_INVALID_CMD);
    if (faults_.refuse_verification) {
        const uint8_t status = *faults_.refuse_verification;
        faults_.refuse_verification.reset();
        forget_download();
        return refuse(status);
    }
    if (c.payload.size() != kVerifyBlockSize) return refuse(kArgsError);
    forget_download();
    state_.verified = true;
    state_.verify_block = c.payload;
    return ok(kCmdVerify, 0);
}

vr_answer vr_bootloader::on_packet(const vr_command& c) {
    if (!reader_.config().in_bootloader) return refuse(VR_STATUS_INVALID_CMD);
    const std::vector<uint8_t>& p = c.payload;
    // The size is checked before p[1] is read by either branch.
    if (p.size() < 2) return refuse(kArgsError);
    switch (p[0]) {
        case 0x01:
            return on_begin(p);
        case 0x02:
            return on_numbered(p, false);
        case 0x04:
            return on_numbered(p, true);
        default:
            return refuse(kArgsError);
    }
}

vr_answer vr_bootloader::on_begin(const std::vector<uint8_t>& p) {
    if (!state_.verified) return refuse(VR_STATUS_FW_NO_SESSION);
    // The checks run in order: no verification gives 0x42, then the size, the 00 second byte and
    // the tag. A second begin without a new verification resets the image and the packet counter.
    if (p.size() != kBeginSize || p[1] != 0 || std::memcmp(p.data() + kTagAt, kTag, 16) != 0) return refuse(kArgsError);
    const uint32_t length = be32(p.data() + kTagAt + 16);
    if (length == 0 || length > kMaxImage) return refuse(kArgsError);
    const char* text = reinterpret_cast<const char*>(p.data() + 2);
    // The version stops at the first NUL, or after 48 bytes when there is none.
    state_.image_version.assign(text, strnlen(text, kVersionField));
    state_.image_length = length;
    state_.image_crc = be32(p.data() + kTagAt + 20);
    state_.image.clear();
    state_.image.reserve(length);
    state_.next_packet = 1;
    state_.begun = true;
    // From here the application region is being rewritten.
    state_.download_pending = true;
    return ok(0x01, 0);
}

vr_answer vr_bootloader::on_numbered(const std::vector<uint8_t>& p, bool final) {
    if (!state_.begun) return refuse(VR_STATUS_FW_NO_SESSION);
    const uint8_t number = p[1];
    // The cast compares numbers modulo 256, and a repeated or skipped number gets 0x40.
    if (number != static_cast<uint8_t>(state_.next_packet)) return refuse(VR_STATUS_FW_SEQUENCE);
    const size_t chunk = p.size() - 2;
    const size_t rest = state_.image_length - state_.image.size();
    // The final packet carries the rest (1 to 1024 bytes); data packets a
    // full chunk that leaves something for it.
    if (final ? chunk != rest : (chunk != kChunk || rest <= kChunk)) return refuse(kArgsError);
    // Checked before appending, so the packet is not programmed and next_packet does not move.
    // download_pending stays set, so power_restore boots into the bootloader.
    if (faults_.power_lost_at_packet == number) {
        faults_.power_lost_at_packet = 0;
        state_.powered = false;
        reader_.faults().stop_answering = true;
        ++reader_.faults().drop_answer;  // no answer leaves a reader without power
        return {VR_STATUS_SUCCESS, {}};
    }
    state_.image.insert(state_.image.end(), p.begin() + 2, p.end());
    if (faults_.bad_crc) {
        faults_.bad_crc = false;
        // Flips the low bit of this packet's first byte, so the CRC check at the final packet
        // fails.
        state_.image[state_.image.size() - chunk] ^= 0x01;
    }
    ++state_.packets;
    ++state_.next_packet;
    // The packet is already programmed and counted, so resending the same number after the lost
    // answer gets 0x40.
    if (faults_.lose_answer_at_packet == number) {
        faults_.lose_answer_at_packet = 0;
        ++reader_.faults().drop_answer;
    }
    return final ? finish_image(number) : ok(0x02, number);
}

vr_answer vr_bootloader::finish_image(uint8_t number) {
    // The pending mark is cleared on both outcomes. Either way the RAM is forgotten, so the next
    // download needs a new verification.
    state_.download_pending = false;
    if (crc_of(state_.image) != state_.image_crc || !digest_matches(state_.image, state_.verify_block)) {
        ++state_.rollbacks;
        forget_download();
        return refuse(VR_STATUS_FW_ROLLED_BACK);
    }
    // claim_without_flashing is never cleared, so it applies to every final packet.
    if (!faults_.claim_without_flashing) reader_.config().app_version = state_.image_version;
    ++state_.completed;
    forget_download();
    return ok(0x04, number);
}
