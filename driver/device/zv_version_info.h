// Version information of the reader, kept process-wide and copied into the
// device context by the MCU initialisation.
#pragma once
#include <cstdint>

constexpr const char* ZV_DRIVER_VERSION = "5.7.9901.7653";
constexpr size_t ZV_VERSION_TEXT_SIZE = 128;

struct zv_version_info_t {
    char driver_version[ZV_VERSION_TEXT_SIZE];
    char firmware_version[ZV_VERSION_TEXT_SIZE];  // after the last underscore of the MCU's text
    char mcu_version[ZV_VERSION_TEXT_SIZE];       // the MCU's full text ("Encrypt version")
    char algorithm_version[ZV_VERSION_TEXT_SIZE];
    uint8_t resolution_x;
    uint8_t resolution_y;
    uint16_t sensor_id;  // as the MCU sends it, little-endian
};
static_assert(sizeof(zv_version_info_t) == 516);
