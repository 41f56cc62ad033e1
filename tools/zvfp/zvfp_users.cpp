/*
 * Maps user names to account-style identities by hashing, and keeps remembered names one per line
 * in a file under the mapped system root. Looking an identity up rehashes each stored name until
 * one matches.
 */
#include "zvfp_users.h"

#include <openssl/sha.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "zvp_files.h"

namespace {

const char* kUsersFile = "C:\\zerinova\\zvfp\\users.txt";

uint32_t read32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

WINBIO_IDENTITY zvfp_identity_of(const std::string& name) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    const std::string seed = "zvfp-user:" + name;
    SHA256(reinterpret_cast<const uint8_t*>(seed.data()), seed.size(), digest);
    WINBIO_IDENTITY id{};
    id.Type = WINBIO_ID_TYPE_SID;
    uint8_t* sid = id.Value.AccountSid.Data;
    sid[0] = 1;  // revision
    sid[1] = 5;  // sub-authorities
    sid[7] = 5;  // identifier authority: NT
    // Five sub-authorities follow the 8-byte header, so Size is 8 + 20 = 28.
    const uint32_t sub[5] = {21, read32(digest), read32(digest + 4), read32(digest + 8), 1001};
    std::memcpy(sid + 8, sub, sizeof(sub));
    id.Value.AccountSid.Size = 8 + sizeof(sub);
    return id;
}

std::string zvfp_sid_text(const WINBIO_IDENTITY& identity) {
    if (identity.Type != WINBIO_ID_TYPE_SID || identity.Value.AccountSid.Size < 8) return "(not an account)";
    const uint8_t* sid = identity.Value.AccountSid.Data;
    std::string s = "S-" + std::to_string(sid[0]) + "-" + std::to_string(sid[7]);
    // Stops at the count in sid[1] or where Size ends, whichever comes first.
    for (size_t i = 0; i < sid[1] && 8 + 4 * i + 4 <= identity.Value.AccountSid.Size; ++i)
        s += "-" + std::to_string(read32(sid + 8 + 4 * i));
    return s;
}

bool zvfp_remember_user(const std::string& name) {
    // A name whose identity is already listed is not written twice.
    if (zvfp_user_of(zvfp_identity_of(name))) return true;
    const std::filesystem::path path = zvp_map_path(kUsersFile);
    std::error_code ec;
    // A failure here is left to the open or flush below, whose stream state makes the result
    // false.
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::app);
    out << name << "\n";
    return static_cast<bool>(out.flush());
}

std::optional<std::string> zvfp_user_of(const WINBIO_IDENTITY& identity) {
    std::ifstream in(zvp_map_path(kUsersFile));
    std::string name;
    while (std::getline(in, name)) {
        WINBIO_IDENTITY id = zvfp_identity_of(name);
        // The whole Value is compared, so a match needs the bytes past the SID to be zero, as the
        // zero-initialised id leaves them.
        if (id.Type == identity.Type && std::memcmp(&id.Value, &identity.Value, sizeof(id.Value)) == 0) return name;
    }
    return std::nullopt;
}
