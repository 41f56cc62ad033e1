// The registry: keys, DWORD / string / binary values. A file store under the
// system root by default (every change rewritten atomically), or an in-memory
// store for tests. Key paths are case-insensitive; the 64-bit view flag is
// accepted and means the only view there is.
#pragma once
#include <cstdint>
#include <string>

enum zvp_reg_hive : uint32_t { ZVP_HKEY_LOCAL_MACHINE = 1, ZVP_HKEY_CURRENT_USER = 2 };
enum : uint32_t { ZVP_REG_NONE = 0, ZVP_REG_SZ = 1, ZVP_REG_BINARY = 3, ZVP_REG_DWORD = 4 };
enum : uint32_t {
    ZVP_KEY_QUERY_VALUE = 0x0001,
    ZVP_KEY_SET_VALUE = 0x0002,
    ZVP_KEY_READ = 0x20019,
    ZVP_KEY_WRITE = 0x20006,
    ZVP_KEY_WOW64_64KEY = 0x0100,
};

struct zvp_reg_key;

// All calls return a system error code: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND
// (no such key or value), ERROR_MORE_DATA (value larger than the buffer; the
// size is set to the needed size), ERROR_ACCESS_DENIED...
int32_t zvp_reg_open_key(zvp_reg_hive hive, const std::string& subkey, uint32_t access, zvp_reg_key** key);
int32_t zvp_reg_create_key(zvp_reg_hive hive, const std::string& subkey, uint32_t access, zvp_reg_key** key);
void zvp_reg_close_key(zvp_reg_key* key);
// Strings are stored with their terminator, as the platform does.
int32_t zvp_reg_query_value(zvp_reg_key* key, const std::string& name, uint32_t* type, void* data, uint32_t* size);
int32_t zvp_reg_set_value(zvp_reg_key* key, const std::string& name, uint32_t type, const void* data, uint32_t size);
int32_t zvp_reg_delete_value(zvp_reg_key* key, const std::string& name);

// Backends: the file store under the system root (default), or memory.
void zvp_reg_use_memory_store(bool on);
// Fault injection for tests: the next open of any key fails with this code (0 clears).
void zvp_reg_fault_next_open(int32_t error);
