// The capture data of a completed capture: the framework's capture-data
// header, then a biometric record whose standard block is an ANSI 381
// header and whose vendor block is a finger record followed by the MCU's
// image state. Every multi-byte field is little-endian, the format
// identifier and version number included.
#include <cstring>

#include "zv_capture.h"

namespace {

constexpr uint32_t kRecordHeaderSize = 48;
constexpr uint32_t kRecordHeaderOffset = 32;
constexpr uint32_t kStandardSize = 40;
constexpr uint32_t kStandardOffset = 80;
constexpr uint32_t kVendorOffset = 120;
constexpr uint32_t kFingerRecordSize = 16;
constexpr uint16_t kFormatOwner = 0x001B;
constexpr uint16_t kFormatType = 0x0401;

void put16(uint8_t* out, size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* out, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Record header (offset 52), ANSI 381 header (100), finger record (140).
void fill_record(uint8_t* out, uint32_t vendor_size, const zv_version_info_t& version) {
    std::memset(out + 52, 0, ZV_CAPTURE_STATE_OFFSET - 52);
    put16(out, 92, kFormatOwner);
    put16(out, 94, kFormatType);
    put16(out, 96, kFormatOwner);
    put16(out, 98, kFormatType);

    put64(out, 100, kStandardSize);
    put32(out, 108, 0x46495200u);  // "FIR\0" as a little-endian value
    put32(out, 112, 0x30313000u);  // "010\0"
    put16(out, 116, kFormatOwner);
    put16(out, 118, kFormatType);
    put16(out, 120, 1);   // capture device id
    put16(out, 122, 31);  // image acquisition level
    for (size_t at : {124, 126, 128, 130}) put16(out, at, 508);
    out[132] = 1;  // element count
    out[133] = 2;  // scale units
    out[134] = 8;  // pixel depth

    put32(out, 140, vendor_size);
    put16(out, 144, version.resolution_x);
    put16(out, 146, version.resolution_y);
    out[148] = 2;    // finger position
    out[149] = 1;    // count of views
    out[150] = 1;    // view number
    out[151] = 254;  // image quality
    out[152] = 2;    // impression type
}

}  // namespace

uint32_t zv_FillCaptureData(uint8_t* out, const uint8_t* state, uint32_t length, const zv_version_info_t& version) {
    const uint32_t vendor_size = kFingerRecordSize + length;
    const uint32_t signature_size = 0;
    put32(out, 20, kRecordHeaderSize);
    put32(out, 24, kRecordHeaderOffset);
    put32(out, 28, kStandardSize);
    put32(out, 32, kStandardOffset);
    put32(out, 36, vendor_size);
    put32(out, 40, kVendorOffset);
    put32(out, 44, signature_size);
    put32(out, 48, 0);
    fill_record(out, vendor_size, version);
    if (length) std::memcpy(out + ZV_CAPTURE_STATE_OFFSET, state, length);

    const uint32_t record_size = signature_size + vendor_size + kStandardSize + kRecordHeaderSize + 32;
    const uint32_t payload_size = record_size + static_cast<uint32_t>(ZV_CAPTURE_DATA_HEADER_SIZE);
    put32(out, 0, payload_size);
    put32(out, 4, 0);
    put32(out, 8, ZV_WINBIO_SENSOR_ACCEPT);
    put32(out, 12, 0);
    put32(out, 16, record_size);
    return payload_size;
}
