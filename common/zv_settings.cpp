// Reader and writer of the 32-bit values under the settings key.
#include "zv_settings.h"

#include <cstring>

#include "zv_log.h"
#include "zvp_registry.h"
#include "zvp_status.h"

int ReadRegKeyValue(const char* subkey, const char* value_name, void* out) {
    zvp_reg_key* key = nullptr;
    const int32_t open = zvp_reg_open_key(ZVP_HKEY_LOCAL_MACHINE, subkey, ZVP_KEY_READ, &key);
    if (open == ERROR_FILE_NOT_FOUND) {
        ZV_LOG_I("RegKey not found.\n");
        return 1;
    }
    if (open != ERROR_SUCCESS) {
        ZV_LOG_E("Error opening key.\n");
        return 1;
    }

    // Read into a buffer of our own, so a failed query leaves out as the
    // caller set it; a value larger than 4 bytes fails with ERROR_MORE_DATA.
    uint8_t data[4] = {};
    uint32_t size = sizeof data;
    uint32_t type = ZVP_REG_NONE;
    const int32_t r = zvp_reg_query_value(key, value_name, &type, data, &size);
    zvp_reg_close_key(key);
    if (r != ERROR_SUCCESS) {
        ZV_LOG_I("RegKey not found(%d)", r);
        return 1;
    }
    memcpy(out, data, size < sizeof data ? size : sizeof data);
    return 0;
}

int WriteRegKeyValue(const char* subkey, const char* value_name, uint32_t value) {
    zvp_reg_key* key = nullptr;
    const int32_t open = zvp_reg_create_key(ZVP_HKEY_LOCAL_MACHINE, subkey, ZVP_KEY_WRITE, &key);
    if (open != ERROR_SUCCESS) {
        ZV_LOG_E("Failed to open or create registry key. (%d)\n", open);
        return 1;
    }
    const int32_t r = zvp_reg_set_value(key, value_name, ZVP_REG_DWORD, &value, sizeof value);
    zvp_reg_close_key(key);
    if (r != ERROR_SUCCESS) {
        ZV_LOG_E("Failed to set registry value. (%d)\n", r);
        return 1;
    }
    return 0;
}
