// The firmware packets: pure builders over the embedded container.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "zv_fw_update.h"

namespace {

// Version text longer than 48 bytes is cut; shorter text keeps the zero padding from the memset.
constexpr size_t kVersionField = 48;
constexpr char kTag[] = "zv_FirmwareUpdat";  // 16 characters, sent without a terminator
// Offsets: the tag at 2+48=50, the length at 66 and the CRC at 70; 70+4+56=130 is checked against
// the packet size below.
constexpr size_t kTagAt = 2 + kVersionField;
constexpr size_t kLengthAt = kTagAt + 16;
constexpr size_t kCrcAt = kLengthAt + 4;
static_assert(sizeof kTag - 1 == 16);
static_assert(kCrcAt + 4 + 56 == ZV_FW_BEGIN_PACKET_SIZE);

// Most significant byte first, e.g. 211656 becomes 00 03 3A C8.
void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

// For 211656 bytes: the rest is 712, so there are (211656-712)/1024=206 data packets. For 2048 the
// rest is 0, so the final packet takes a whole 1024 and there is 1 data packet. An empty image
// gives {0, 0}.
zv_fw_layout zv_FwLayout(size_t image_size) {
    if (image_size == 0) return {0, 0};
    const size_t rest = image_size % ZV_FW_PACKET_DATA_SIZE;
    const size_t final_size = rest ? rest : ZV_FW_PACKET_DATA_SIZE;
    return {static_cast<uint32_t>((image_size - final_size) / ZV_FW_PACKET_DATA_SIZE),
            static_cast<uint32_t>(final_size)};
}

uint32_t zv_FwImageCrc32(const zv_fw_container& fw) {
    // zlib takes at most 4 GiB per call; the image is far below.
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, fw.image, static_cast<uInt>(fw.image_size));
    return static_cast<uint32_t>(crc);
}

size_t zv_FwBuildBeginPacket(const zv_fw_container& fw, uint32_t crc, uint8_t* out) {
    // Zeroing first fills the version padding and the trailing 56 bytes; out must hold at least
    // 130 bytes.
    std::memset(out, 0, ZV_FW_BEGIN_PACKET_SIZE);
    out[0] = ZV_FW_PACKET_BEGIN;
    out[1] = 0x00;
    std::memcpy(out + 2, fw.version, std::min(std::strlen(fw.version), kVersionField));
    std::memcpy(out + kTagAt, kTag, 16);
    put_be32(out + kLengthAt, static_cast<uint32_t>(fw.image_size));
    put_be32(out + kCrcAt, crc);
    return ZV_FW_BEGIN_PACKET_SIZE;
}

size_t zv_FwBuildDataPacket(const zv_fw_container& fw, uint32_t number, uint8_t* out) {
    out[0] = ZV_FW_PACKET_DATA;
    // Only the low byte goes on the wire, e.g. 206 becomes 0xCE; numbers start at 1, so image
    // offset (number-1)*1024.
    out[1] = static_cast<uint8_t>(number);
    std::memcpy(out + 2, fw.image + static_cast<size_t>(number - 1) * ZV_FW_PACKET_DATA_SIZE, ZV_FW_PACKET_DATA_SIZE);
    return 2 + ZV_FW_PACKET_DATA_SIZE;
}

size_t zv_FwBuildFinalPacket(const zv_fw_container& fw, uint8_t* out) {
    const zv_fw_layout l = zv_FwLayout(fw.image_size);
    out[0] = ZV_FW_PACKET_FINAL;
    // Numbered one past the last data packet (206+1=0xCF), it carries the image's last final_size
    // bytes.
    out[1] = static_cast<uint8_t>(l.data_packets + 1);
    std::memcpy(out + 2, fw.image + fw.image_size - l.final_size, l.final_size);
    return 2 + l.final_size;
}
