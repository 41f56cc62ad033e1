// The temporary file, the new image written into it, and the atomic rename
// that makes it the database.
//
// What a crash or a second handle meets at each step of a commit (the caller
// holds the byte-range lock of the current file and has checked that the
// path still names it, zv_db_lock.h):
// - before the rename: the database is the old file, whole; the temporary
//   file is left behind (partly written or complete but never in place) and
//   the next commit deletes it. A crash releases every lock with the process.
// - after the rename: the new file is in place, complete and flushed (the
//   flush comes before the rename); the folder flush makes the rename itself
//   durable, and a machine that stops before it keeps the old file or the
//   new, both whole.
// - a second handle at the same time cannot take the old file's lock while it
//   is held, and after the rename finds that the path names another file: it
//   opens and checks that one, whose lock this commit took before the rename
//   and holds until its operation ends. No handle ever writes a file built
//   from a file that is no longer the database.
#include "zv_db_commit.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "zv_db_file.h"
#include "zv_log.h"

namespace {

constexpr uint32_t kShareAll = ZVP_SHARE_READ | ZVP_SHARE_WRITE | ZVP_SHARE_DELETE;

// True when a temporary file is still locked: a create of the same database
// in progress (changes of an existing database run one at a time, under its
// lock). One a crash or a failure left behind is not locked.
bool tmp_in_use(const std::string& name) {
    zvp_file* f = zvp_file_open(name, ZVP_FILE_READ, kShareAll, ZVP_OPEN_EXISTING, 0, nullptr);
    if (!f) return false;
    const bool locked = _LockDatabase(f) != S_OK;
    if (!locked) _UnlockDatabase(f);
    zvp_file_close(f);
    return locked;
}

// Creates the temporary file, removing one a crash or an earlier failure left behind.
HRESULT CreateTmpFile(const std::u16string& path, zvp_file** tmp) {
    const std::string db = zv_db_host_path(path), name = zv_db_host_path(zv_db_temp_path(path));
    ZV_LOG_I("filepath: %s", db.c_str());
    ZV_LOG_I("filepath: %s", name.c_str());
    int32_t err = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        *tmp = zvp_file_open(name, ZVP_FILE_READ | ZVP_FILE_WRITE, kShareAll, ZVP_CREATE_NEW, 0, &err);
        if (*tmp) {
            ZV_LOG_I("Create tmp file success!");
            return S_OK;
        }
        if (err != ERROR_FILE_EXISTS) {
            ZV_LOG_E("CreateFile fail err: %d", err);
            return WINBIO_E_DATABASE_CANT_CREATE;
        }
        if (attempt == 0 && !tmp_in_use(name)) {
            ZV_LOG_W("CreateTmpFile: file is exist, need to delete file!");
            if (!zvp_file_delete(name, &err)) ZV_LOG_E("DeleteFileW failed %d", err);
        }
    }
    ZV_LOG_E("CreateTmpFile: file is exist!");
    return WINBIO_E_DATABASE_READ_ERROR;
}

HRESULT write_all(zvp_file* f, const uint8_t* data, uint64_t len) {
    uint32_t put = 0;
    if (len > UINT32_MAX) return WINBIO_E_DATABASE_WRITE_ERROR;
    if (!zvp_file_write(f, data, static_cast<uint32_t>(len), &put)) return WINBIO_E_DATABASE_CANT_OPEN;
    return put == len ? S_OK : WINBIO_E_DATABASE_WRITE_ERROR;
}

// The sealed area for the image's digest, carrying its reserved bytes.
HRESULT seal_area(const zv_db_image& image, uint8_t area[kZvDbProtectedSize]) {
    uint8_t plaintext[kZvDbPlaintextSize] = {};
    unsigned int digest_len = 0;
    HRESULT hr =
        EVP_Digest(image.bytes.data(), image.bytes.size(), plaintext + 32, &digest_len, EVP_sha256(), nullptr) == 1
            ? S_OK
            : WINBIO_E_DATABASE_READ_ERROR;
    if (hr == S_OK) {
        std::memcpy(plaintext, image.reserved, 32);
        zv_db_put64(plaintext + 64, digest_len);
        hr = zv_db_seal_area(plaintext, area);
    }
    OPENSSL_cleanse(plaintext, sizeof plaintext);
    return hr;
}

HRESULT put_in_place(const std::u16string& path, zvp_file* written, bool create_new, HRESULT replace_status) {
    const std::string db = zv_db_host_path(path), tmp = zv_db_host_path(zv_db_temp_path(path));
    int32_t err = 0;
    // Only the file this commit wrote is put in place, never another one
    // under the temporary name.
    if (!zvp_file_named_by(written, tmp)) {
        ZV_LOG_E("The temporary file was replaced by another writer");
    } else if (create_new) {
        if (zvp_file_move_new(db, tmp, &err)) return S_OK;
        if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
            ZV_LOG_E("The special file is exist!");
            return WINBIO_E_DATABASE_ALREADY_EXISTS;
        }
    } else if (zvp_file_replace(db, tmp, &err)) {
        ZV_LOG_I("file replace success!");
        return S_OK;
    }
    ZV_LOG_W("file replace fail, to delete tmp file!");
    return replace_status ? replace_status : WINBIO_E_DATABASE_WRITE_ERROR;
}

HRESULT or_status(HRESULT hr, HRESULT replacement) { return hr == S_OK || replacement == S_OK ? hr : replacement; }

}  // namespace

std::u16string zv_db_temp_path(const std::u16string& path) {
    static const std::u16string kTmp = u".tmp";
    std::u16string t = path.size() >= 4 ? path.substr(0, path.size() - 4) + kTmp : path + kTmp;
    return t == path ? path + kTmp : t;
}

std::string zv_db_host_path(const std::u16string& path) {
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        uint32_t c = path[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < path.size() && path[i + 1] >= 0xDC00 && path[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (path[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;  // a lone surrogate
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

HRESULT zv_db_commit_image(const std::u16string& path, const zv_db_image& image, bool create_new,
                           const zv_db_commit_status& status, zvp_file** out) {
    if (!out || image.bytes.size() < kZvDbHeaderSize) return E_POINTER;
    *out = nullptr;
    zvp_file* tmp = nullptr;
    HRESULT hr = or_status(CreateTmpFile(path, &tmp), status.create_tmp);
    if (hr != S_OK) return hr;
    if (_LockDatabase(tmp) != S_OK) hr = or_status(WINBIO_E_DATABASE_READ_ERROR, status.create_tmp);
    uint8_t area[kZvDbProtectedSize];
    if (hr == S_OK) hr = or_status(seal_area(image, area), status.seal);
    // The sealed area, then the header and records: the file is complete
    // only once both are written and flushed, and nobody sees it before.
    if (hr == S_OK) {
        hr = zvp_file_seek(tmp, 0, SEEK_SET) ? write_all(tmp, area, sizeof area) : WINBIO_E_DATABASE_CANT_OPEN;
        if (hr == S_OK) hr = write_all(tmp, image.bytes.data(), image.bytes.size());
        hr = or_status(hr, status.records);
    }
    OPENSSL_cleanse(area, sizeof area);
    // The rename must never expose a file whose bytes are not all on disk.
    if (hr == S_OK && !zvp_file_flush(tmp)) hr = or_status(WINBIO_E_DATABASE_WRITE_ERROR, status.seal);
    if (hr == S_OK) hr = put_in_place(path, tmp, create_new, status.replace);
    if (hr != S_OK) {
        if (!zvp_file_set_delete_on_close(tmp, true)) ZV_LOG_E("SetFileInformationByHandle fail");
        zvp_file_close(tmp);
        return hr;
    }
    *out = tmp;
    return S_OK;
}
