// Realm provisioning: registry value, machine-scope sealing, key derivation.
#include "zv_realm.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "zv_crypto.h"
#include "zv_log.h"
#include "zv_scope_exit.h"
#include "zvp_dataprotect.h"
#include "zvp_registry.h"

namespace {

// The HMAC message for every realm key, so changing any byte of it changes the key derived from
// every secret already stored on a machine.
constexpr char kRealmLabel[] = "KX4210-Windows-realm-v1";  // 23 bytes, no terminator used
// Only handed to the sealing call as its description; unsealing does not take it.
constexpr char16_t kDescription[] = u"ZvWindowsRealm";

// Maps registry results to statuses: a missing key or path becomes STATUS_OBJECT_NAME_NOT_FOUND,
// and every other failure becomes STATUS_ACCESS_DENIED, which provisioning returns without writing
// anything. The key is only opened, never created, so a missing key stays missing.
NTSTATUS open_realm_key(uint32_t access, zvp_reg_key** key) {
    int32_t rc = zvp_reg_open_key(ZVP_HKEY_LOCAL_MACHINE, ZV_REALM_KEY_PATH, access | ZVP_KEY_WOW64_64KEY, key);
    if (rc == ERROR_SUCCESS) return STATUS_SUCCESS;
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return STATUS_OBJECT_NAME_NOT_FOUND;
    return STATUS_ACCESS_DENIED;
}

// Copies a platform result out only when it fits, and wipes the platform's
// buffer on every path.
NTSTATUS copy_out(std::vector<uint8_t>& result, uint8_t* out, uint32_t cap, uint32_t* out_len) {
    // Runs on both returns, so a result too large for out is still wiped and cleared.
    zv_scope_exit wipe([&] {
        if (!result.empty()) OPENSSL_cleanse(result.data(), result.size());
        result.clear();
    });
    // On this path out and *out_len are left as they were; both callers zero *out_len first.
    if (result.size() > cap) return STATUS_BUFFER_TOO_SMALL;
    if (!result.empty()) std::memcpy(out, result.data(), result.size());
    *out_len = static_cast<uint32_t>(result.size());
    return STATUS_SUCCESS;
}

// Steps 2 and 3 of provisioning once the read has decided which applies. buf
// holds the sealed value (read, or written for a new secret).
NTSTATUS provision_new(uint8_t* buf, uint8_t* secret, uint8_t* key) {
    // The order is random, seal, write, derive. A key is produced only after the sealed secret has
    // been stored, so a failed write never leaves a key that the next bring-up could not
    // reproduce. If the realm key is missing, the write fails with STATUS_OBJECT_NAME_NOT_FOUND.
    if (zvp_random(secret, ZV_REALM_SECRET_LEN) != ERROR_SUCCESS) return STATUS_UNSUCCESSFUL;
    uint32_t len = 0;
    NTSTATUS st = zv_RealmSeal(secret, ZV_REALM_SECRET_LEN, buf, ZV_REALM_SEALED_MAX, &len);
    if (NT_SUCCESS(st)) st = zv_RealmWriteSealedSecret(buf, len);
    if (NT_SUCCESS(st)) st = zv_RealmDeriveKey(secret, key);
    return st;
}

NTSTATUS provision_existing(const uint8_t* buf, uint32_t len, uint8_t* secret, uint8_t* key) {
    uint32_t secret_len = 0;
    NTSTATUS st = zv_RealmUnseal(buf, len, secret, ZV_REALM_SEALED_MAX, &secret_len);
    if (!NT_SUCCESS(st)) return st;
    // The length must be exactly ZV_REALM_SECRET_LEN: a blob that unseals to 31 or 33 bytes is
    // rejected rather than truncated or padded.
    if (secret_len != ZV_REALM_SECRET_LEN) return STATUS_UNSUCCESSFUL;
    return zv_RealmDeriveKey(secret, key);
}

}  // namespace

NTSTATUS zv_RealmReadSealedSecret(uint8_t* buf, uint32_t size, uint32_t* out_len) {
    if (!buf || !out_len) return STATUS_INVALID_PARAMETER;
    *out_len = 0;
    zvp_reg_key* key = nullptr;
    NTSTATUS st = open_realm_key(ZVP_KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(st)) return st;
    // len goes in as the buffer's capacity and comes back as the value's size.
    uint32_t type = ZVP_REG_NONE, len = size;
    int32_t rc = zvp_reg_query_value(key, ZV_REALM_VALUE_NAME, &type, buf, &len);
    zvp_reg_close_key(key);
    if (rc == ERROR_FILE_NOT_FOUND) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (rc == ERROR_MORE_DATA) return STATUS_BUFFER_TOO_SMALL;
    // The type check follows the size check, so an oversized value of any type reports
    // STATUS_BUFFER_TOO_SMALL, while a string that fits reports STATUS_UNSUCCESSFUL.
    if (rc != ERROR_SUCCESS || type != ZVP_REG_BINARY) return STATUS_UNSUCCESSFUL;
    *out_len = len;
    return STATUS_SUCCESS;
}

NTSTATUS zv_RealmWriteSealedSecret(const uint8_t* blob, uint32_t len) {
    if (!blob || len == 0 || len > ZV_REALM_SEALED_MAX) return STATUS_INVALID_PARAMETER;
    zvp_reg_key* key = nullptr;
    NTSTATUS st = open_realm_key(ZVP_KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(st)) return st;
    int32_t rc = zvp_reg_set_value(key, ZV_REALM_VALUE_NAME, ZVP_REG_BINARY, blob, len);
    zvp_reg_close_key(key);
    return rc == ERROR_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS zv_RealmSeal(const uint8_t* secret, uint32_t len, uint8_t* blob, uint32_t cap, uint32_t* out_len) {
    if (!secret || !blob || !out_len) return STATUS_INVALID_PARAMETER;
    *out_len = 0;
    std::vector<uint8_t> result;
    if (zvp_protect(ZVP_SCOPE_MACHINE, secret, len, kZvRealmEntropy, sizeof kZvRealmEntropy, kDescription, &result) !=
        ERROR_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    return copy_out(result, blob, cap, out_len);
}

NTSTATUS zv_RealmUnseal(const uint8_t* blob, uint32_t len, uint8_t* secret, uint32_t cap, uint32_t* out_len) {
    if (!blob || !secret || !out_len) return STATUS_INVALID_PARAMETER;
    *out_len = 0;
    std::vector<uint8_t> result;
    // Wipes the platform result even when unprotect fails; copy_out wipes and clears it again on
    // success.
    zv_scope_exit wipe([&] {
        if (!result.empty()) OPENSSL_cleanse(result.data(), result.size());
    });
    if (zvp_unprotect(ZVP_SCOPE_MACHINE, blob, len, kZvRealmEntropy, sizeof kZvRealmEntropy, &result) != ERROR_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    return copy_out(result, secret, cap, out_len);
}

NTSTATUS zv_RealmDeriveKey(const uint8_t* secret, uint8_t* key) {
    if (!secret || !key) return STATUS_INVALID_PARAMETER;
    return zv_crypto_HmacSha256(secret, ZV_REALM_SECRET_LEN, reinterpret_cast<const uint8_t*>(kRealmLabel),
                                sizeof kRealmLabel - 1, key);
}

NTSTATUS zv_RealmProvision(uint8_t key[ZV_REALM_KEY_LEN]) {
    if (!key) return STATUS_INVALID_PARAMETER;
    // Zeroed first so that every early return, including the failed read, leaves the default
    // realm.
    std::memset(key, 0, ZV_REALM_KEY_LEN);
    // The unsealed secret may come back at any length up to the blob's, so its
    // buffer is as large as the blob's; its length is checked afterwards.
    std::vector<uint8_t> buf(ZV_REALM_SEALED_MAX), secret(ZV_REALM_SEALED_MAX);
    // Wipes both whole buffers, not just the bytes that were used.
    zv_scope_exit wipe([&] {
        OPENSSL_cleanse(buf.data(), buf.size());
        OPENSSL_cleanse(secret.data(), secret.size());
    });

    uint32_t len = 0;
    NTSTATUS st = zv_RealmReadSealedSecret(buf.data(), ZV_REALM_SEALED_MAX, &len);
    // Only a missing value or key leads to a new secret. With a missing key, provision_new fails
    // at the write with STATUS_OBJECT_NAME_NOT_FOUND, and nothing is created.
    if (st == STATUS_OBJECT_NAME_NOT_FOUND)
        st = provision_new(buf.data(), secret.data(), key);
    else if (NT_SUCCESS(st))
        st = provision_existing(buf.data(), len, secret.data(), key);
    // Any other read failure is returned as it is: an existing value that
    // cannot be read is never replaced by a new secret.
    if (!NT_SUCCESS(st)) OPENSSL_cleanse(key, ZV_REALM_KEY_LEN);
    return st;
}

NTSTATUS zv_RealmProvisionOrDefault(uint8_t key[ZV_REALM_KEY_LEN]) {
    NTSTATUS st = zv_RealmProvision(key);
    if (!NT_SUCCESS(st)) ZV_LOG_W("realm provisioning failed (0x%08X); default realm.", static_cast<uint32_t>(st));
    return st;
}
