/*
 * Encodes a list of pending changes into a fixed byte layout, seals it with account-scope data
 * protection bound to the database path, and writes it beside the database through a flushed side
 * file that then replaces the mark in one step. Reading runs the same path backwards: the file is
 * read whole, unsealed with the same path-derived entropy and decoded, and each failure is sorted
 * into none, refused or unreadable. Plaintext sits in a wiped holder, so it is cleansed on every
 * return path. An empty list is never sealed: writing one deletes the mark, and decoding rejects a
 * zero count.
 */
#include "zv_pending_mark_file.h"

#include <openssl/crypto.h>

#include <cstring>

#include "zvp_dataprotect.h"
#include "zvp_files.h"
#include "zvp_status.h"

namespace {

constexpr uint8_t kMagic[4] = {'Z', 'V', 'P', 'M'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHead = 8;  // magic, version, reserved, 16-bit count
// One entry is the kind byte, the subfactor byte, the identity as raw bytes, then the 32-byte
// template id. This makes the layout of WINBIO_IDENTITY part of the file format.
constexpr size_t kEntry = 2 + sizeof(WINBIO_IDENTITY) + 32;
// This limit also keeps the count within the two header bytes. zv_pending_mark_write refuses a
// longer list, and decode refuses a larger count.
constexpr size_t kMaxEntries = 1024;                                // far above any reader's slots
constexpr uint32_t kMaxFile = kHead + kMaxEntries * kEntry + 4096;  // plaintext plus the seal

// Cleanses the held bytes with OPENSSL_cleanse when it is destroyed, so plaintext is wiped on
// every early return of read and write. An empty vector is skipped.
struct wiped {
    std::vector<uint8_t> v;
    ~wiped() {
        if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
    }
};

// The seal is bound to the database it belongs to.
std::vector<uint8_t> entropy_of(const std::string& database_path) {
    // Different database paths give different entropy, so a mark copied beside another database
    // does not unseal there.
    std::string e = "zerinfp pending-change mark\n" + database_path;
    return std::vector<uint8_t>(e.begin(), e.end());
}

std::vector<uint8_t> encode(const std::vector<zv_pending_change>& changes) {
    // The buffer starts zero-filled, so the reserved byte 5 stays 0. The count is stored
    // little-endian: 300 changes give out[6] = 44 and out[7] = 1.
    std::vector<uint8_t> out(kHead + changes.size() * kEntry);
    std::memcpy(out.data(), kMagic, 4);
    out[4] = kVersion;
    out[6] = static_cast<uint8_t>(changes.size());
    out[7] = static_cast<uint8_t>(changes.size() >> 8);
    uint8_t* p = out.data() + kHead;
    for (const zv_pending_change& c : changes) {
        p[0] = c.kind;
        p[1] = c.subfactor;
        std::memcpy(p + 2, &c.identity, sizeof c.identity);
        std::memcpy(p + 2 + sizeof c.identity, c.template_id, 32);
        p += kEntry;
    }
    return out;
}

bool decode(const std::vector<uint8_t>& in, std::vector<zv_pending_change>* changes) {
    // The header is checked first: magic, then the version byte.
    if (in.size() < kHead || std::memcmp(in.data(), kMagic, 4) != 0 || in[4] != kVersion) return false;
    const size_t n = in[6] | static_cast<size_t>(in[7]) << 8;
    // The length must match the count exactly, so a missing or trailing byte rejects the whole
    // mark. A zero count is refused because a write never seals an empty list. For example, 2
    // entries need exactly kHead + 2 * kEntry bytes.
    if (n == 0 || n > kMaxEntries || in.size() != kHead + n * kEntry) return false;
    changes->clear();
    const uint8_t* p = in.data() + kHead;
    for (size_t i = 0; i < n; ++i, p += kEntry) {
        zv_pending_change c{};
        c.kind = p[0];
        c.subfactor = p[1];
        std::memcpy(&c.identity, p + 2, sizeof c.identity);
        std::memcpy(c.template_id, p + 2 + sizeof c.identity, 32);
        // An unknown kind or a zero subfactor rejects the whole list, not just that entry.
        if ((c.kind != ZV_PENDING_DELETE && c.kind != ZV_PENDING_COMMIT) || c.subfactor == 0) return false;
        changes->push_back(c);
    }
    return true;
}

// Opening with read, write and delete sharing lets the mark be read while another handle holds it
// or is replacing it. Returns false with *error set when the open or the read fails.
bool read_all(const std::string& path, std::vector<uint8_t>* bytes, int32_t* error) {
    zvp_file* f = zvp_file_open(path, ZVP_FILE_READ, ZVP_SHARE_READ | ZVP_SHARE_WRITE | ZVP_SHARE_DELETE,
                                ZVP_OPEN_EXISTING, 0, error);
    if (!f) return false;
    uint64_t size = 0;
    bool ok = zvp_file_size(f, &size);
    // An oversized file is not allocated. It comes back as success with no bytes, which
    // zv_pending_mark_read reports as refused.
    if (ok && size > kMaxFile) {
        size = 0;  // an oversized file is no mark of ours
    }
    bytes->assign(static_cast<size_t>(size), 0);
    uint32_t got = 0;
    // A short read also fails, so a partly read file is never decoded.
    if (ok && size) ok = zvp_file_read(f, bytes->data(), static_cast<uint32_t>(size), &got, error) && got == size;
    zvp_file_close(f);
    return ok;
}

}  // namespace

// Identity and subfactor are not compared. Two changes of one kind on one template id count as the
// same even under different identities.
bool zv_pending_same(const zv_pending_change& a, const zv_pending_change& b) {
    return a.kind == b.kind && std::memcmp(a.template_id, b.template_id, sizeof a.template_id) == 0;
}

std::string zv_pending_mark_path(const std::string& database_path) { return database_path + ".pending"; }

zv_pending_load zv_pending_mark_read(const std::string& database_path, std::vector<zv_pending_change>* changes,
                                     int32_t* error) {
    int32_t err = ERROR_SUCCESS;
    changes->clear();
    const std::string path = zv_pending_mark_path(database_path);
    // A missing file is none and leaves *error untouched.
    if (!zvp_file_exists(path)) return zv_pending_load::none;
    std::vector<uint8_t> sealed;
    if (!read_all(path, &sealed, &err)) {
        if (error) *error = err;
        // The file can vanish between the existence check and the open; that case arrives as
        // ERROR_FILE_NOT_FOUND and is still reported as none.
        return err == ERROR_FILE_NOT_FOUND ? zv_pending_load::none : zv_pending_load::unreadable;
    }
    // An empty file, or one cut to nothing for being oversized, is refused rather than unreadable.
    if (sealed.empty()) return zv_pending_load::refused;
    const std::vector<uint8_t> entropy = entropy_of(database_path);
    wiped plain;
    err = zvp_unprotect(ZVP_SCOPE_ACCOUNT, sealed.data(), static_cast<uint32_t>(sealed.size()), entropy.data(),
                        static_cast<uint32_t>(entropy.size()), &plain.v);
    if (error) *error = err;
    // ERROR_INVALID_DATA means the seal does not open here (another path, another account or
    // altered bytes) and is refused. Any other error is reported as unreadable, so callers can
    // tell a bad mark from a failure to read it.
    if (err == ERROR_INVALID_DATA) return zv_pending_load::refused;
    if (err != ERROR_SUCCESS) return zv_pending_load::unreadable;
    // A seal that opens but holds malformed plaintext is also refused.
    return decode(plain.v, changes) ? zv_pending_load::ok : zv_pending_load::refused;
}

int32_t zv_pending_mark_write(const std::string& database_path, const std::vector<zv_pending_change>& changes) {
    const std::string path = zv_pending_mark_path(database_path);
    // An empty list removes the mark. A mark that is already absent counts as success, so settling
    // twice is harmless.
    if (changes.empty()) {
        int32_t err = ERROR_SUCCESS;
        if (zvp_file_delete(path, &err) || err == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
        return err;
    }
    // This bound keeps the count within 16 bits and within what decode accepts.
    if (changes.size() > kMaxEntries) return ERROR_INVALID_PARAMETER;
    wiped plain;
    plain.v = encode(changes);
    const std::vector<uint8_t> entropy = entropy_of(database_path);
    std::vector<uint8_t> sealed;
    int32_t err = zvp_protect(ZVP_SCOPE_ACCOUNT, plain.v.data(), static_cast<uint32_t>(plain.v.size()), entropy.data(),
                              static_cast<uint32_t>(entropy.size()), nullptr, &sealed);
    if (err != ERROR_SUCCESS) return err;
    // The new list goes to a file of its own, on disk before it takes the
    // mark's name: a crash leaves the old list or the new one, never a torn one.
    // The side file is made new (never opened through whatever bears its
    // name: a leftover of a crash, or a link to another file); writers of a
    // mark hold its lock, so no other writer uses the name meanwhile.
    const std::string fresh = path + ".new";
    // The result of this delete is ignored. If anything still bears the name, the CREATE_NEW open
    // below fails instead of reusing it.
    zvp_file_delete(fresh);
    // Only delete sharing is allowed, so no other handle can read or write the side file while it
    // is filled.
    zvp_file* f = zvp_file_open(fresh, ZVP_FILE_WRITE, ZVP_SHARE_DELETE, ZVP_CREATE_NEW, 0, &err);
    if (!f) return err;
    uint32_t put = 0;
    bool ok =
        zvp_file_write(f, sealed.data(), static_cast<uint32_t>(sealed.size()), &put, &err) && put == sealed.size();
    if (ok && !zvp_file_flush(f)) {
        ok = false;
        err = ERROR_WRITE_FAULT;
    }
    // A write that returned true but put fewer bytes leaves err at success; it is reported as
    // ERROR_WRITE_FAULT.
    if (!ok && err == ERROR_SUCCESS) err = ERROR_WRITE_FAULT;
    zvp_file_close(f);
    // Up to this point the old mark is untouched. Only a successful replace makes the new list the
    // mark.
    if (ok) ok = zvp_file_replace(path, fresh, &err);
    // On any failure the side file is removed, and the previous mark (or no mark) stays in force.
    if (!ok) zvp_file_delete(fresh);
    return ok ? ERROR_SUCCESS : err;
}
