// The built-in product table. Rows follow the column meanings of
// zv_product_features_t: flags are 0 or 1, sensor codes 1..3, MCU codes 0..1.
// 0x0E01 is the virtual reader's default product id: no firmware image to
// update from, anti-touch and LED present.
#include <iterator>

#include "zv_product_features.h"
#include "zv_usb_obj.h"

namespace {

// clang-format off
constexpr zv_product_features_t kProductFeatures[] = {
    //  PID    auto_fw ms_wake atc_en led_en atc_lvl leave_fdt sensor mcu
    {0x0E01,   0,      0,      1,     1,     1,      0,        1,     1},
    {0x0E02,   1,      0,      1,     1,     1,      0,        1,     1},
    {0x0E03,   1,      1,      0,     0,     0,      1,        2,     0},
    {0x0E04,   1,      0,      0,     1,     0,      0,        2,     0},
    {0x0E05,   1,      1,      1,     0,     2,      1,        3,     1},
    {0x0E06,   1,      0,      1,     1,     2,      0,        3,     1},
    {0x0E07,   0,      1,      0,     0,     0,      1,        1,     0},
    {0x0E08,   1,      0,      1,     0,     1,      0,        1,     1},
    {0x0E10,   1,      0,      1,     1,     1,      1,        2,     1},
    {0x0E11,   1,      1,      0,     1,     0,      0,        2,     1},
    {0x0E12,   1,      0,      1,     1,     2,      0,        3,     1},
    {0x0E20,   0,      0,      0,     0,     0,      0,        1,     0},
    {0x0E21,   1,      1,      1,     1,     1,      1,        3,     1},
    {0x0E22,   1,      0,      0,     0,     0,      1,        2,     0},
};
// clang-format on
static_assert(std::size(kProductFeatures) == 14);

void product_types(uint16_t pid, uint8_t* sensor_type, uint8_t* mcu_type) {
    const zv_product_features_t* f = zv_FindProductFeatures(pid);
    if (sensor_type) *sensor_type = f ? f->sensor : 0;
    if (mcu_type) *mcu_type = f ? f->mcu : 0;
}

}  // namespace

const zv_product_features_t* zv_FindProductFeatures(uint16_t pid) {
    for (const auto& row : kProductFeatures)
        if (row.pid == pid) return &row;
    return nullptr;
}

size_t zv_ProductFeaturesCount() { return std::size(kProductFeatures); }
const zv_product_features_t* zv_ProductFeaturesRow(size_t index) {
    return index < std::size(kProductFeatures) ? &kProductFeatures[index] : nullptr;
}

void zv_RegisterProductTypes() { zv_SetProductTypesLookup(&product_types); }
