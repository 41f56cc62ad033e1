/*
 * Derives the 32 bytes naming a template on the MCU. The enhanced build hashes a label, the
 * identity type as four little-endian bytes, the identity's value bytes and one sub-factor byte;
 * the standard build copies the stored template's first 32 bytes.
 */
#include "zv_mcu_tag.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "zv_enhanced.h"

namespace {

// Hashed without its terminating NUL, which sizeof - 1 excludes.
constexpr char kLabel[] = "zerinfp finger tag";

// The identity's own value bytes for its type.
size_t identity_bytes(const WINBIO_IDENTITY& id, const uint8_t** at) {
    switch (id.Type) {
        case WINBIO_ID_TYPE_SID:
            *at = reinterpret_cast<const uint8_t*>(&id.Value.AccountSid);
            // The 4-byte Size field plus at most SECURITY_MAX_SID_SIZE bytes, so a large Size is
            // clamped.
            return sizeof(uint32_t) + std::min<size_t>(id.Value.AccountSid.Size, SECURITY_MAX_SID_SIZE);
        case WINBIO_ID_TYPE_GUID:
            *at = reinterpret_cast<const uint8_t*>(&id.Value.TemplateGuid);
            return sizeof(id.Value.TemplateGuid);
        // Every other type, including the wildcard, hashes all the secure-ID bytes.
        default:
            *at = id.Value.SecureId;
            return WINBIO_SECURE_ID_BYTES;
    }
}

}  // namespace

bool zv_mcu_finger_tag(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subfactor,
                       uint8_t out[ZV_MCU_TAG_LEN]) {
    const uint8_t* value = nullptr;
    const size_t value_len = identity_bytes(identity, &value);
    // Fixed byte order regardless of the host. Example: Type 0x00000102 gives {2, 1, 0, 0}.
    const uint8_t type[4] = {static_cast<uint8_t>(identity.Type), static_cast<uint8_t>(identity.Type >> 8),
                             static_cast<uint8_t>(identity.Type >> 16), static_cast<uint8_t>(identity.Type >> 24)};
    unsigned int len = 0;
    EVP_MD_CTX* h = EVP_MD_CTX_new();
    const bool ok =
        h && EVP_DigestInit_ex(h, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(h, kLabel, sizeof(kLabel) - 1) == 1 &&
        EVP_DigestUpdate(h, type, sizeof(type)) == 1 && EVP_DigestUpdate(h, value, value_len) == 1 &&
        EVP_DigestUpdate(h, &subfactor, 1) == 1 && EVP_DigestFinal_ex(h, out, &len) == 1 && len == ZV_MCU_TAG_LEN;
    EVP_MD_CTX_free(h);
    // On failure, no partial digest is left in out.
    if (!ok) std::memset(out, 0, ZV_MCU_TAG_LEN);
    return ok;
}

// In the enhanced build the template is ignored; otherwise it must hold at least ZV_MCU_TAG_LEN
// bytes.
bool zv_mcu_tag_of_record(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subfactor, const uint8_t* tmpl,
                          uint64_t size, uint8_t out[ZV_MCU_TAG_LEN]) {
    if constexpr (kZvEss) {
        return zv_mcu_finger_tag(identity, subfactor, out);
    }
    if (!tmpl || size < ZV_MCU_TAG_LEN) return false;
    std::memcpy(out, tmpl, ZV_MCU_TAG_LEN);
    return true;
}
