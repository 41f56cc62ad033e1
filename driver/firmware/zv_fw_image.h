// The MCU application firmware the driver carries: the image, the version
// text it reports once running, and the verification block sent to the
// bootloader ahead of it. Constant data compiled in at build time and never
// modified; the driver sends it unchanged and never decodes it.
//
// The build carries a stand-in of the release data with the release sizes,
// made by zv_fwgen (deterministic: the same bytes in every build).
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t ZV_FW_IMAGE_SIZE = 211656;  // 206 packets of 1024 bytes and one of 712
constexpr size_t ZV_FW_VERSION_LEN = 41;
constexpr size_t ZV_FW_VERIFY_DIGEST_SIZE = 32;      // the verification block: this value,
constexpr size_t ZV_FW_VERIFY_SIGNATURE_SIZE = 512;  // then this one
constexpr size_t ZV_FW_VERIFY_BLOCK_SIZE = ZV_FW_VERIFY_DIGEST_SIZE + ZV_FW_VERIFY_SIGNATURE_SIZE;  // 544

struct zv_fw_container {
    const uint8_t* image;  // ZV_FW_IMAGE_SIZE bytes
    size_t image_size;
    const char* version;          // ZV_FW_VERSION_LEN characters, NUL-terminated
    const uint8_t* verify_block;  // ZV_FW_VERIFY_BLOCK_SIZE bytes
    size_t verify_block_size;
};

// The embedded firmware (defined in the generated source).
const zv_fw_container& zv_EmbeddedFirmware();
