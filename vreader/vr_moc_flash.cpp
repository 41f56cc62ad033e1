/*
 * Turns a template store into a checked byte image and back, and keeps that image in a file.
 * vr_moc_flash_image writes a header, one record per slot and a truncated HMAC. vr_moc_flash_parse
 * checks that HMAC first and only then reads the fields through a bounds-checked cursor. The state
 * is changed only after every check passes. vr_moc_flash_write builds the image in a side file and
 * replaces the real file with it, so a failed write leaves the old store whole.
 */
#include "vr_moc_flash.h"

#include <algorithm>
#include <cstring>

#include "vr_crypto.h"
#include "zvp_files.h"
#include "zvp_status.h"

namespace {

constexpr uint8_t kMagic[4] = {'Z', 'V', 'M', 'F'};
constexpr uint8_t kVersion = 1;
constexpr size_t kCheckLen = 8;
// Upper bound on an image: parse refuses larger inputs, and read refuses larger files before
// allocating for them.
constexpr size_t kMaxImage = 64 * 1024;
constexpr uint8_t kCheckKey[] = {'v', 'r', '-', 'f', 'l', 'a', 's', 'h'};

void put_le64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Keeps only the first kCheckLen bytes of the 32-byte HMAC. False when the HMAC call fails.
bool check_of(const uint8_t* bytes, size_t n, uint8_t out[kCheckLen]) {
    uint8_t mac[32];
    if (!vr_crypto_hmac(kCheckKey, sizeof kCheckKey, bytes, n, mac)) return false;
    std::memcpy(out, mac, kCheckLen);
    return true;
}

// Reads forward through an image; any read past the end sets failed.
struct cursor {
    const uint8_t* p;
    size_t left;
    bool failed = false;
    // Once one read fails, every later read also fails, so a caller can read all fields and test
    // failed once at the end.
    const uint8_t* take(size_t n) {
        if (failed || n > left) {
            failed = true;
            return nullptr;
        }
        const uint8_t* at = p;
        p += n;
        left -= n;
        return at;
    }
    uint8_t u8() {
        const uint8_t* b = take(1);
        return b ? *b : 0;
    }
    // Gives 0 when the bytes are missing, so a short image still yields values until failed is
    // tested.
    uint64_t le64() {
        const uint8_t* b = take(8);
        uint64_t v = 0;
        for (int i = 0; b && i < 8; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
        return v;
    }
};

// Parent folder of a Windows-style path ("" for a bare name).
std::string parent_of(const std::string& win_path) {
    const size_t cut = win_path.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : win_path.substr(0, cut);
}

}  // namespace

std::vector<uint8_t> vr_moc_flash_image(const vr_moc_state& s) {
    std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
    out.push_back(kVersion);
    out.push_back(static_cast<uint8_t>(s.slots.size()));
    put_le64(out, s.seed.value_or(0));
    put_le64(out, s.issued);
    for (const auto& slot : s.slots) {
        out.push_back(slot ? 1 : 0);
        if (!slot) continue;
        // One length byte: a longer name is refused, never cut (a cut name
        // would match no touch again, and two long names would become one).
        if (slot->finger.size() > VR_FINGER_NAME_MAX) return {};
        out.insert(out.end(), slot->id.begin(), slot->id.end());
        out.push_back(static_cast<uint8_t>(slot->finger.size()));
        out.insert(out.end(), slot->finger.begin(), slot->finger.end());
    }
    uint8_t check[kCheckLen];
    // A failed check computation gives an empty image, which the writer refuses.
    if (!check_of(out.data(), out.size(), check)) return {};
    out.insert(out.end(), check, check + kCheckLen);
    return out;
}

bool vr_moc_flash_parse(const uint8_t* bytes, size_t n, vr_moc_state* s) {
    // Smallest image is 4 magic + 1 version + 1 slot count + 16 for seed and counter + 8 check =
    // 30 bytes, a store whose slots are all empty.
    if (!bytes || n < sizeof kMagic + 2 + 16 + kCheckLen || n > kMaxImage) return false;
    uint8_t check[kCheckLen];
    if (!check_of(bytes, n - kCheckLen, check) || std::memcmp(check, bytes + n - kCheckLen, kCheckLen) != 0)
        return false;
    cursor c{bytes, n - kCheckLen};
    const uint8_t* magic = c.take(sizeof kMagic);
    if (!magic || std::memcmp(magic, kMagic, sizeof kMagic) != 0 || c.u8() != kVersion) return false;
    const uint8_t slot_count = c.u8();
    const uint64_t seed = c.le64();
    const uint64_t issued = c.le64();
    std::vector<std::optional<vr_moc_template>> slots(slot_count);
    for (auto& slot : slots) {
        const uint8_t used = c.u8();
        // A used byte other than 0 or 1 means the image is malformed.
        if (used > 1) return false;
        if (!used) continue;
        vr_moc_template t;
        if (const uint8_t* id = c.take(VR_MOC_ID_LEN)) std::memcpy(t.id.data(), id, VR_MOC_ID_LEN);
        const uint8_t len = c.u8();
        if (const uint8_t* name = c.take(len)) t.finger.assign(reinterpret_cast<const char*>(name), len);
        slot = std::move(t);
    }
    // Trailing bytes, a short read, or zero slots make the whole image malformed. Nothing in *s
    // has been touched yet.
    if (c.failed || c.left != 0 || slot_count == 0) return false;
    s->slots = std::move(slots);
    s->seed = seed;
    s->issued = issued;
    return true;
}

bool vr_moc_flash_write(const std::string& win_path, const std::vector<uint8_t>& image) {
    if (image.empty()) return false;
    const std::string dir = parent_of(win_path);
    if (!dir.empty()) {
        const int32_t e = zvp_create_directory_tree(dir);
        // A folder that already exists is not an error.
        if (e != ERROR_SUCCESS && e != ERROR_ALREADY_EXISTS) return false;
    }
    // Writing to a side file first means a failed or interrupted write never touches the current
    // store.
    const std::string side = win_path + ".new";
    int32_t error = 0;
    zvp_file* f = zvp_file_open(side, ZVP_FILE_WRITE, 0, ZVP_CREATE_ALWAYS, 0, &error);
    if (!f) return false;
    uint32_t written = 0;
    const bool ok = zvp_file_write(f, image.data(), static_cast<uint32_t>(image.size()), &written) &&
                    written == image.size() && zvp_file_flush(f);
    zvp_file_close(f);
    if (!ok) {
        // A partial side file is removed so it is not left beside the good file.
        zvp_file_delete(side);
        return false;
    }
    return zvp_file_replace(win_path, side);
}

std::optional<std::vector<uint8_t>> vr_moc_flash_read(const std::string& win_path) {
    int32_t error = 0;
    zvp_file* f = zvp_file_open(win_path, ZVP_FILE_READ, ZVP_SHARE_READ, ZVP_OPEN_EXISTING, 0, &error);
    if (!f) return std::nullopt;
    uint64_t size = 0;
    std::optional<std::vector<uint8_t>> out;
    if (zvp_file_size(f, &size) && size <= kMaxImage) {
        std::vector<uint8_t> bytes(size);
        uint32_t got = 0;
        // A short read gives nullopt, the same as a missing file.
        if (zvp_file_read(f, bytes.data(), static_cast<uint32_t>(size), &got) && got == size) out = std::move(bytes);
    }
    zvp_file_close(f);
    return out;
}
