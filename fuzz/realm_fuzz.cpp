// Fuzzes the sealed realm blob: zv_RealmProvision reads the registry value
// that the input supplies, unseals it and derives the realm key.
//
// Input: flags byte. Bits 0-1 the value: 0 missing, 1 the rest as a binary
// value, 2 the rest after a type byte as a value of that type, 3 seal mode:
// [position BE (2)] [xor] [secret]: the harness seals the secret as the realm
// does and XORs one byte of the blob (xor 0 leaves it whole).
//
// Oracles: provisioning succeeds exactly when the value is missing (a new
// secret is then stored) or is a binary blob of at most 4096 bytes that
// unseals to a 32-byte secret, and the key is then the one derived from that
// secret; on failure the key is all zero and an existing value is unchanged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zv_realm.h"
#include "zvp_dataprotect.h"
#include "zvp_registry.h"
#include "zvp_status.h"
#include "zvp_testing.h"

namespace {

constexpr char16_t kDescription[] = u"fuzz";  // any description unseals

void write_machine_key(const std::string& dir) {
    uint8_t file[8 + 16 + 32] = {'Z', 'V', 'P', 'K', 1, ZVP_SCOPE_MACHINE};
    for (size_t i = 8; i < sizeof file; ++i) file[i] = static_cast<uint8_t>(i * 11);
    const int fd = open((dir + "/machine.key").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, file, sizeof file) != static_cast<ssize_t>(sizeof file)) std::abort();
    close(fd);
}

bool read_value(uint32_t* type, std::vector<uint8_t>* bytes) {
    zvp_reg_key* key = nullptr;
    if (zvp_reg_open_key(ZVP_HKEY_LOCAL_MACHINE, ZV_REALM_KEY_PATH, ZVP_KEY_READ, &key) != ERROR_SUCCESS) std::abort();
    uint32_t size = 0;
    int32_t rc = zvp_reg_query_value(key, ZV_REALM_VALUE_NAME, type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
        bytes->assign(size, 0);
        rc = zvp_reg_query_value(key, ZV_REALM_VALUE_NAME, type, bytes->data(), &size);
    }
    zvp_reg_close_key(key);
    return rc == ERROR_SUCCESS;
}

// What unsealing the value gives, judged apart from the realm code.
bool secret_of(uint32_t type, const std::vector<uint8_t>& value, std::vector<uint8_t>* secret) {
    return type == ZVP_REG_BINARY && value.size() <= ZV_REALM_SEALED_MAX &&
           zvp_unprotect(ZVP_SCOPE_MACHINE, value.data(), static_cast<uint32_t>(value.size()), kZvRealmEntropy,
                         sizeof kZvRealmEntropy, secret) == ERROR_SUCCESS &&
           secret->size() == ZV_REALM_SECRET_LEN;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static zvp_test_environment env;  // in-memory registry; the sealing key lives in the root
    const std::string dir = env.root() + "/protect";
    if (mkdir(dir.c_str(), 0700) != 0) std::abort();
    write_machine_key(dir);
    zvp_reg_key* key = nullptr;
    if (zvp_reg_create_key(ZVP_HKEY_LOCAL_MACHINE, ZV_REALM_KEY_PATH, ZVP_KEY_WRITE, &key) != ERROR_SUCCESS)
        std::abort();
    zvp_reg_close_key(key);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint32_t mode = data[0] & 3;
    uint32_t type = ZVP_REG_BINARY;
    std::vector<uint8_t> value;
    if (mode == 1) {
        value.assign(data + 1, data + size);
    } else if (mode == 2) {
        if (size < 2) return 0;
        type = data[1];
        value.assign(data + 2, data + size);
    } else if (mode == 3) {
        if (size < 4) return 0;
        if (zvp_protect(ZVP_SCOPE_MACHINE, data + 4, static_cast<uint32_t>(size - 4), kZvRealmEntropy,
                        sizeof kZvRealmEntropy, kDescription, &value) != ERROR_SUCCESS)
            std::abort();
        value[(static_cast<size_t>(data[1]) << 8 | data[2]) % value.size()] ^= data[3];
    }
    zvp_reg_key* key = nullptr;
    if (zvp_reg_open_key(ZVP_HKEY_LOCAL_MACHINE, ZV_REALM_KEY_PATH, ZVP_KEY_WRITE, &key) != ERROR_SUCCESS) std::abort();
    zvp_reg_delete_value(key, ZV_REALM_VALUE_NAME);
    if (mode != 0 && zvp_reg_set_value(key, ZV_REALM_VALUE_NAME, type, value.data(),
                                       static_cast<uint32_t>(value.size())) != ERROR_SUCCESS)
        std::abort();
    zvp_reg_close_key(key);

    uint8_t realm[ZV_REALM_KEY_LEN];
    const bool ok = NT_SUCCESS(zv_RealmProvision(realm));
    uint32_t after_type = 0;
    std::vector<uint8_t> after, secret;
    const bool stored = read_value(&after_type, &after);
    uint8_t expected[ZV_REALM_KEY_LEN] = {};
    if (mode == 0) {
        // A new secret, sealed and stored, from which the key came.
        if (!ok || !stored || !secret_of(after_type, after, &secret)) std::abort();
    } else {
        if (!stored || after_type != type || after != value) std::abort();
        if (ok != secret_of(type, value, &secret)) std::abort();
    }
    if (ok && !NT_SUCCESS(zv_RealmDeriveKey(secret.data(), expected))) std::abort();
    if (std::memcmp(realm, expected, sizeof realm) != 0) std::abort();
    return 0;
}
