// Product features, one row per supported USB product id.
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct zv_product_features_t {
    uint16_t pid;
    uint8_t auto_fw;    // automatic firmware check and update at MCU initialisation
    uint8_t ms_wake;    // 0: remote wake follows the display during a capture
    uint8_t atc_en;     // anti-touch control present
    uint8_t led_en;     // LED breathing follows display and capture state
    uint8_t atc_lvl;    // anti-touch status that triggers the delayed disable
    uint8_t leave_fdt;  // deactivation leaves finger-detect off and clears the finger status
    uint8_t sensor;     // sensor type code (1..3)
    uint8_t mcu;        // MCU type code (0..1)
};
#pragma pack(pop)
static_assert(sizeof(zv_product_features_t) == 10);

// First row with this product id, or nullptr.
const zv_product_features_t* zv_FindProductFeatures(uint16_t pid);

// The table's rows, in order (tests).
size_t zv_ProductFeaturesCount();
const zv_product_features_t* zv_ProductFeaturesRow(size_t index);
// Lets ZV_USB_OBJ::Init log the sensor and MCU types of the opened product.
void zv_RegisterProductTypes();
