// Fuzzes data protection blobs: zvp_unprotect over arbitrary bytes and over
// blobs sealed here and then changed, under fixed machine and account keys
// written into the system root.
//
// Input: flags byte. Bit 0 the scope (machine, account), bits 1-2 the entropy
// (none, one byte, 16 bytes, the other 16 bytes). Bit 3 clear: the rest is the
// blob. Bit 3 set (seal mode): [position BE (2)] [xor] [data]: the harness
// seals the data and XORs one byte of the blob (xor 0 leaves it whole).
//
// Oracles: unprotect agrees with an independent AES-256-GCM open of the
// documented layout (same verdict, same data); a blob sealed here opens to
// its data exactly when it was left whole.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zvp_dataprotect.h"
#include "zvp_status.h"
#include "zvp_testing.h"

namespace {

constexpr size_t kFixed = 8 + 16 + 12, kTag = 16;

uint8_t g_keys[3][32];  // by scope; [0] unused
uint8_t g_ids[3][16];

void write_key(const std::string& path, uint8_t scope) {
    uint8_t file[8 + 16 + 32] = {'Z', 'V', 'P', 'K', 1, scope};
    for (size_t i = 0; i < 16; ++i) g_ids[scope][i] = static_cast<uint8_t>(0x10 * scope + i);
    for (size_t i = 0; i < 32; ++i) g_keys[scope][i] = static_cast<uint8_t>(0x40 + 3 * scope + 5 * i);
    std::memcpy(file + 8, g_ids[scope], 16);
    std::memcpy(file + 24, g_keys[scope], 32);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, file, sizeof file) != static_cast<ssize_t>(sizeof file)) std::abort();
    close(fd);
}

// The blob layout opened with OpenSSL alone.
bool independent_open(uint8_t scope, const uint8_t* b, size_t n, const uint8_t* e, size_t en,
                      std::vector<uint8_t>* out) {
    if (n < kFixed + kTag || std::memcmp(b, "ZVDP", 4) != 0 || b[4] != 1 || b[5] != scope) return false;
    const size_t units = b[6] | size_t{b[7]} << 8;
    const size_t header = kFixed + 2 * units;
    if (units > 256 || n < header + kTag || std::memcmp(b + 8, g_ids[scope], 16) != 0) return false;
    const size_t ct = n - header - kTag;
    out->assign(ct, 0);
    uint8_t none = 0;
    uint8_t* o = ct ? out->data() : &none;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    uint8_t tag[kTag];
    std::memcpy(tag, b + header + ct, kTag);
    const bool ok = c && EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, g_keys[scope], b + 24) == 1 &&
                    EVP_DecryptUpdate(c, nullptr, &len, b, static_cast<int>(header)) == 1 &&
                    (en == 0 || EVP_DecryptUpdate(c, nullptr, &len, e, static_cast<int>(en)) == 1) &&
                    (ct == 0 || EVP_DecryptUpdate(c, o, &len, b + header, static_cast<int>(ct)) == 1) &&
                    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
                    EVP_DecryptFinal_ex(c, o + len, &len) == 1;
    EVP_CIPHER_CTX_free(c);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static zvp_test_environment env;  // the system root the keys live in
    const std::string dir = env.root() + "/protect";
    if (mkdir(dir.c_str(), 0700) != 0) std::abort();
    zvp_protect_set_account_for_testing("fuzz");
    write_key(dir + "/machine.key", ZVP_SCOPE_MACHINE);
    write_key(dir + "/account-fuzz.key", ZVP_SCOPE_ACCOUNT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const uint8_t kEntropy[2][16] = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                                            {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}};
    const uint8_t flags = data[0];
    const zvp_protect_scope scope = flags & 1 ? ZVP_SCOPE_ACCOUNT : ZVP_SCOPE_MACHINE;
    const uint32_t e = (flags >> 1) & 3;
    const uint8_t* entropy = e ? kEntropy[e & 1] : nullptr;
    const uint32_t entropy_len = e == 0 ? 0 : e == 1 ? 1 : 16;
    std::vector<uint8_t> blob, sealed_data;
    bool whole = false;
    if (flags & 8) {
        if (size < 4) return 0;
        sealed_data.assign(data + 4, data + size);
        if (zvp_protect(scope, sealed_data.data(), static_cast<uint32_t>(sealed_data.size()), entropy, entropy_len,
                        u"fuzz", &blob) != ERROR_SUCCESS)
            std::abort();
        blob[(static_cast<size_t>(data[1]) << 8 | data[2]) % blob.size()] ^= data[3];
        whole = data[3] == 0;
    } else {
        blob.assign(data + 1, data + size);
    }
    std::vector<uint8_t> out, expected;
    const bool opened = zvp_unprotect(scope, blob.data(), static_cast<uint32_t>(blob.size()), entropy, entropy_len,
                                      &out) == ERROR_SUCCESS;
    const bool agreed = independent_open(scope, blob.data(), blob.size(), entropy, entropy_len, &expected);
    if (opened != agreed || (opened && out != expected)) std::abort();
    if ((flags & 8) && (opened != whole || (opened && out != sealed_data))) std::abort();
    return 0;
}
