// Data protection with AES-256-GCM under per-machine and per-account keys kept
// in the system root. See zvp_dataprotect.h for the key files and the blob.
#include "zvp_dataprotect.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "zvp_files.h"
#include "zvp_internal.h"
#include "zvp_status.h"

namespace {

// Key file: magic "ZVPK", version, scope, two reserved bytes, key id, key.
constexpr uint8_t kKeyMagic[4] = {'Z', 'V', 'P', 'K'};
// A key file is 8 header bytes, a 16-byte key id and a 32-byte key: 56 bytes.
constexpr size_t kKeyIdLen = 16, kKeyLen = 32;
constexpr size_t kKeyFileLen = 8 + kKeyIdLen + kKeyLen;

// Blob: magic "ZVDP", version, scope, description length (UTF-16 units,
// little-endian), key id, nonce, description, ciphertext, tag. Everything up to
// the ciphertext, followed by the entropy, is the additional authenticated data.
constexpr uint8_t kBlobMagic[4] = {'Z', 'V', 'D', 'P'};
constexpr uint8_t kVersion = 1;
constexpr size_t kNonceLen = 12, kTagLen = 16;
// The fixed header is 8 + 16 + 12 = 36 bytes; two bytes per description unit follow it.
constexpr size_t kBlobFixed = 8 + kKeyIdLen + kNonceLen;
constexpr size_t kMaxDescription = 256;   // UTF-16 units
constexpr uint32_t kMaxData = 16u << 20;  // bounds every length computation below
constexpr uint32_t kMaxEntropy = 1u << 20;

// Guards g_account_override; an empty override means the name comes from the effective user id.
std::mutex g_account_m;
std::string g_account_override;

// Copying is deleted and the destructor wipes the whole struct, so key material lives in one
// object that is cleared on every return path.
struct scope_key {
    uint8_t id[kKeyIdLen];
    uint8_t key[kKeyLen];
    scope_key() = default;
    scope_key(const scope_key&) = delete;
    ~scope_key() { OPENSSL_cleanse(this, sizeof *this); }
};

std::string protect_dir() { return zvp_system_root() + "/protect"; }

std::string account_name() {
    {
        std::lock_guard g(g_account_m);
        if (!g_account_override.empty()) return g_account_override;
    }
    return "uid" + std::to_string(geteuid());
}

std::string key_path(zvp_protect_scope scope) {
    if (scope == ZVP_SCOPE_MACHINE) return protect_dir() + "/machine.key";
    std::string name;
    // Characters other than letters, digits and '-' become '_', so "a.b/c" gives
    // "account-a_b_c.key" and the name stays one path component.
    for (char c : account_name()) name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
    return protect_dir() + "/account-" + name + ".key";
}

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) close(fd);
    }
};

// Reads a key file; refuses one that is not a private regular file of ours.
int32_t load_key(const std::string& path, zvp_protect_scope scope, scope_key* key) {
    // O_NOFOLLOW makes open fail on a symbolic link at the key path.
    fd_closer f{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (f.fd < 0) return zvp_error_from_errno(errno);
    struct stat st {};
    if (fstat(f.fd, &st) != 0) return zvp_error_from_errno(errno);
    // Any group or other permission bit refuses the file, so mode 0644 gives ERROR_ACCESS_DENIED.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return ERROR_ACCESS_DENIED;
    // One byte more than 56 is requested, so an overlong file reads 57 and is refused as invalid
    // data.
    uint8_t buf[kKeyFileLen + 1];
    ssize_t n = read(f.fd, buf, sizeof buf);
    int32_t rc = ERROR_SUCCESS;
    // Only a negative read keeps its errno; short, long, wrong-scope or otherwise mismatched files
    // become ERROR_INVALID_DATA.
    if (n != static_cast<ssize_t>(kKeyFileLen) || std::memcmp(buf, kKeyMagic, 4) != 0 || buf[4] != kVersion ||
        buf[5] != scope)
        rc = n < 0 ? zvp_error_from_errno(errno) : ERROR_INVALID_DATA;
    else {
        std::memcpy(key->id, buf + 8, kKeyIdLen);
        std::memcpy(key->key, buf + 8 + kKeyIdLen, kKeyLen);
    }
    OPENSSL_cleanse(buf, sizeof buf);
    return rc;
}

// Creates the key file once: written to a private temporary file and linked
// into place, so a concurrent creator in another thread or process either
// wins or finds the finished file; nobody sees a half-written key.
int32_t create_key(const std::string& path, zvp_protect_scope scope) {
    // Creates only the protect directory, mode 0700; an existing one is accepted.
    if (mkdir(protect_dir().c_str(), 0700) != 0 && errno != EEXIST) return zvp_error_from_errno(errno);
    uint8_t buf[kKeyFileLen] = {};
    std::memcpy(buf, kKeyMagic, 4);
    buf[4] = kVersion;
    buf[5] = scope;
    int32_t rc = RAND_bytes(buf + 8, kKeyIdLen + kKeyLen) == 1 ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
    std::string tmp = path + ".XXXXXX";
    if (rc == ERROR_SUCCESS) {
        fd_closer f{mkstemp(tmp.data())};  // mode 0600
        if (f.fd < 0) {
            rc = zvp_error_from_errno(errno);
        } else {
            // fsync makes the key durable before it becomes visible under its final name.
            bool ok = fchmod(f.fd, 0600) == 0 && write(f.fd, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf) &&
                      fsync(f.fd) == 0;
            if (!ok) rc = zvp_error_from_errno(errno ? errno : EIO);
            // EEXIST means another creator linked first; it counts as success because get_key then
            // loads whichever file holds the path.
            if (ok && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) rc = zvp_error_from_errno(errno);
            unlink(tmp.c_str());
        }
    }
    OPENSSL_cleanse(buf, sizeof buf);
    return rc;
}

// A missing file is created only when create is set, then loaded again, so the returned key is the
// one on disk even if a concurrent creator won.
int32_t get_key(zvp_protect_scope scope, bool create, scope_key* key) {
    const std::string path = key_path(scope);
    int32_t rc = load_key(path, scope, key);
    if (rc == ERROR_FILE_NOT_FOUND && create) {
        rc = create_key(path, scope);
        if (rc == ERROR_SUCCESS) rc = load_key(path, scope, key);
    }
    return rc;
}

struct gcm_ctx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    ~gcm_ctx() {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
    }
    bool ok() const { return ctx && cipher; }
};

// Feeds additional authenticated data through a null output buffer: header, then entropy unless
// empty. Protect and unprotect feed the same bytes in this order, so any changed header byte or
// entropy fails the tag.
bool gcm_aad(EVP_CIPHER_CTX* ctx, const uint8_t* header, size_t header_len, const uint8_t* entropy,
             uint32_t entropy_len) {
    int n = 0;
    return EVP_CipherUpdate(ctx, nullptr, &n, header, static_cast<int>(header_len)) == 1 &&
           (entropy_len == 0 || EVP_CipherUpdate(ctx, nullptr, &n, entropy, static_cast<int>(entropy_len)) == 1);
}

bool valid_scope(zvp_protect_scope s) { return s == ZVP_SCOPE_MACHINE || s == ZVP_SCOPE_ACCOUNT; }

}  // namespace

int32_t zvp_protect(zvp_protect_scope scope, const uint8_t* data, uint32_t len, const uint8_t* entropy,
                    uint32_t entropy_len, const char16_t* description, std::vector<uint8_t>* blob) {
    if (!blob || !valid_scope(scope) || (!data && len) || (!entropy && entropy_len) || len > kMaxData ||
        entropy_len > kMaxEntropy)
        return ERROR_INVALID_PARAMETER;
    size_t desc_units = 0;
    // Stops counting at 257 units, so a longer description is refused before any key is touched; a
    // null description counts as 0.
    while (description && description[desc_units]) {
        if (++desc_units > kMaxDescription) return ERROR_INVALID_PARAMETER;
    }
    scope_key key;
    int32_t rc = get_key(scope, true, &key);
    if (rc != ERROR_SUCCESS) return rc;

    const size_t header_len = kBlobFixed + 2 * desc_units;
    // Header, ciphertext and tag share one buffer: 16 data bytes with a 14-unit description give
    // 64 + 16 + 16 = 96 bytes.
    std::vector<uint8_t> out(header_len + len + kTagLen);
    std::memcpy(out.data(), kBlobMagic, 4);
    out[4] = kVersion;
    out[5] = scope;
    out[6] = static_cast<uint8_t>(desc_units);
    out[7] = static_cast<uint8_t>(desc_units >> 8);
    std::memcpy(out.data() + 8, key.id, kKeyIdLen);
    uint8_t* nonce = out.data() + 8 + kKeyIdLen;
    // A fresh nonce per blob makes two seals of the same data differ.
    if (RAND_bytes(nonce, kNonceLen) != 1) return ERROR_GEN_FAILURE;
    for (size_t i = 0; i < desc_units; ++i) {
        out[kBlobFixed + 2 * i] = static_cast<uint8_t>(description[i]);
        out[kBlobFixed + 2 * i + 1] = static_cast<uint8_t>(description[i] >> 8);
    }

    gcm_ctx g;
    if (!g.ok()) return ERROR_NOT_ENOUGH_MEMORY;
    int n = 0, fin = 0;
    uint8_t* ct = out.data() + header_len;
    // The nonce sits inside the header, so it is authenticated too; empty data skips the update,
    // where data may be null, and the tag lands at ct + len.
    if (EVP_EncryptInit_ex2(g.ctx, g.cipher, key.key, nonce, nullptr) != 1 ||
        !gcm_aad(g.ctx, out.data(), header_len, entropy, entropy_len) ||
        (len && EVP_EncryptUpdate(g.ctx, ct, &n, data, static_cast<int>(len)) != 1) ||
        EVP_EncryptFinal_ex(g.ctx, ct + n, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(g.ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, ct + len) != 1)
        return ERROR_GEN_FAILURE;
    *blob = std::move(out);
    return ERROR_SUCCESS;
}

int32_t zvp_unprotect(zvp_protect_scope scope, const uint8_t* blob, uint32_t len, const uint8_t* entropy,
                      uint32_t entropy_len, std::vector<uint8_t>* data) {
    if (!data || !valid_scope(scope) || (!blob && len) || (!entropy && entropy_len) || entropy_len > kMaxEntropy)
        return ERROR_INVALID_PARAMETER;
    // The smallest acceptable blob is 36 + 16 = 52 bytes and the largest is what protect can emit;
    // these checks run before bytes 6 and 7 are read or any key is loaded.
    if (len < kBlobFixed + kTagLen || len > kMaxData + kBlobFixed + 2 * kMaxDescription + kTagLen ||
        std::memcmp(blob, kBlobMagic, 4) != 0 || blob[4] != kVersion || blob[5] != scope)
        return ERROR_INVALID_DATA;
    const size_t desc_units = blob[6] | (size_t{blob[7]} << 8);
    const size_t header_len = kBlobFixed + 2 * desc_units;
    // A count over 256 is refused, as is one whose header plus tag exceeds the blob; 300 units
    // would need a 636-byte header.
    if (desc_units > kMaxDescription || len < header_len + kTagLen) return ERROR_INVALID_DATA;

    scope_key key;
    int32_t rc = get_key(scope, false, &key);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_INVALID_DATA;  // nothing was ever sealed here
    if (rc != ERROR_SUCCESS) return rc;
    if (CRYPTO_memcmp(blob + 8, key.id, kKeyIdLen) != 0) return ERROR_INVALID_DATA;  // another machine or account

    const size_t ct_len = len - header_len - kTagLen;
    std::vector<uint8_t> out(ct_len);
    gcm_ctx g;
    if (!g.ok()) return ERROR_NOT_ENOUGH_MEMORY;
    int n = 0, fin = 0;
    // Copied because EVP_CIPHER_CTX_ctrl takes a non-const pointer while the blob is const.
    uint8_t tag[kTagLen];
    std::memcpy(tag, blob + header_len + ct_len, kTagLen);
    bool ok =
        EVP_DecryptInit_ex2(g.ctx, g.cipher, key.key, blob + 8 + kKeyIdLen, nullptr) == 1 &&
        gcm_aad(g.ctx, blob, header_len, entropy, entropy_len) &&
        (ct_len == 0 || EVP_DecryptUpdate(g.ctx, out.data(), &n, blob + header_len, static_cast<int>(ct_len)) == 1) &&
        EVP_CIPHER_CTX_ctrl(g.ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
        EVP_DecryptFinal_ex(g.ctx, out.data() + n, &fin) == 1;  // verifies the tag
    if (!ok) {
        // Plaintext decrypted before a failed tag check is wiped, and the caller's vector is left
        // untouched.
        OPENSSL_cleanse(out.data(), out.size());
        return ERROR_INVALID_DATA;
    }
    // The old contents are wiped first, so the storage the move releases holds no earlier secret.
    if (!data->empty()) OPENSSL_cleanse(data->data(), data->size());
    *data = std::move(out);
    return ERROR_SUCCESS;
}

int32_t zvp_random(uint8_t* buf, uint32_t len) {
    // Zero length succeeds before the null check, so a null buffer is accepted then.
    if (len == 0) return ERROR_SUCCESS;
    if (!buf) return ERROR_INVALID_PARAMETER;
    for (uint32_t done = 0; done < len;) {
        // RAND_bytes takes an int, so requests go in chunks of at most INT_MAX; the largest
        // uint32_t length takes three calls.
        const uint32_t n = len - done > INT_MAX ? INT_MAX : len - done;
        if (RAND_bytes(buf + done, static_cast<int>(n)) != 1) return ERROR_GEN_FAILURE;
        done += n;
    }
    return ERROR_SUCCESS;
}

void zvp_protect_set_account_for_testing(const std::string& account) {
    std::lock_guard g(g_account_m);
    g_account_override = account;
}
