// Realm provisioning: a 32-byte secret generated once per machine, kept sealed
// to the machine under the driver's service key, and turned at every device
// bring-up into the 32-byte realm key. Any failure leaves the all-zero default
// realm; an existing value that cannot be read is never replaced.
#pragma once
#include <cstdint>

#include "zvp_status.h"

constexpr uint32_t ZV_REALM_SECRET_LEN = 32;
constexpr uint32_t ZV_REALM_KEY_LEN = 32;
constexpr uint32_t ZV_REALM_SEALED_MAX = 4096;  // largest sealed value read or written

// HKEY_LOCAL_MACHINE, always through the 64-bit view. The installation creates
// the key; the driver only opens it.
inline constexpr char ZV_REALM_KEY_PATH[] = "System\\CurrentControlSet\\Services\\ZerinFpDriverUmdf\\Parameters\\Realm";
inline constexpr char ZV_REALM_VALUE_NAME[] = "RealmSealedSecret";

// Optional entropy of the sealing. It must stay the same in every build:
// blobs sealed under another value can no longer be unsealed.
inline constexpr uint8_t kZvRealmEntropy[16] = {0x5A, 0x76, 0x52, 0x6C, 0x6D, 0x2D, 0x9E, 0x31,
                                                0xC4, 0x07, 0x6B, 0xD2, 0x48, 0xA5, 0x13, 0xF0};

// Reads the sealed value into buf (size bytes). STATUS_OBJECT_NAME_NOT_FOUND
// when the key or value is missing, STATUS_ACCESS_DENIED when the key cannot
// be opened otherwise, STATUS_BUFFER_TOO_SMALL when the value is larger than
// buf, STATUS_UNSUCCESSFUL for any other error or a value that is not binary.
NTSTATUS zv_RealmReadSealedSecret(uint8_t* buf, uint32_t size, uint32_t* out_len);
// Writes 1 to ZV_REALM_SEALED_MAX bytes as a binary value of the existing key.
NTSTATUS zv_RealmWriteSealedSecret(const uint8_t* blob, uint32_t len);
// Machine-scope sealing with the realm's description and entropy. The result
// is copied only when it fits cap (else STATUS_BUFFER_TOO_SMALL); a failed
// platform call is STATUS_UNSUCCESSFUL.
NTSTATUS zv_RealmSeal(const uint8_t* secret, uint32_t len, uint8_t* blob, uint32_t cap, uint32_t* out_len);
NTSTATUS zv_RealmUnseal(const uint8_t* blob, uint32_t len, uint8_t* secret, uint32_t cap, uint32_t* out_len);
// HMAC-SHA256 (key = 32-byte secret, data = "KX4210-Windows-realm-v1").
NTSTATUS zv_RealmDeriveKey(const uint8_t* secret, uint8_t* key);

// The realm key of this machine, creating and storing the secret on the first
// bring-up. On failure `key` is all zero and the status says why.
NTSTATUS zv_RealmProvision(uint8_t key[ZV_REALM_KEY_LEN]);
// Bring-up's call: provisions, or logs the failure and leaves the default
// (all-zero) realm. Returns the provisioning status.
NTSTATUS zv_RealmProvisionOrDefault(uint8_t key[ZV_REALM_KEY_LEN]);
