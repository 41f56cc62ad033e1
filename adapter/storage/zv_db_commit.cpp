// The temporary file, the new image written into it, and the atomic rename
// that makes it the database.
#include "zv_db_commit.h"

#include <openssl/crypto.h>

#include <cstring>

#include "zv_log.h"

namespace {

constexpr uint32_t kCopyChunk = 64 * 1024;
constexpr uint32_t kShareAll = ZVP_SHARE_READ | ZVP_SHARE_WRITE | ZVP_SHARE_DELETE;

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
        if (attempt == 0) {
            ZV_LOG_W("CreateTmpFile: file is exist, need to delete file!");
            if (!zvp_file_delete(name, &err)) ZV_LOG_E("DeleteFileW failed %d", err);
        }
    }
    ZV_LOG_E("CreateTmpFile: file is exist!");
    return WINBIO_E_DATABASE_READ_ERROR;
}

// Copies [from, from + len) of src to the current position of dst.
HRESULT copy_range(zvp_file* src, zvp_file* dst, uint64_t from, uint64_t len, uint8_t* buf) {
    if (from > INT64_MAX || !zvp_file_seek(src, static_cast<int64_t>(from), SEEK_SET))
        return WINBIO_E_DATABASE_READ_ERROR;
    for (uint64_t left = len; left;) {
        const uint32_t want = left < kCopyChunk ? static_cast<uint32_t>(left) : kCopyChunk;
        uint32_t got = 0, put = 0;
        if (!zvp_file_read(src, buf, want, &got) || got != want) {
            ZV_LOG_E("_ReadRecordData failed");
            return WINBIO_E_DATABASE_READ_ERROR;
        }
        if (!zvp_file_write(dst, buf, want, &put) || put != want) return WINBIO_E_DATABASE_WRITE_ERROR;
        left -= want;
    }
    return S_OK;
}

HRESULT write_records(const zv_db_commit& c, zvp_file* tmp) {
    if (!c.copies.empty()) {
        zv_db_buffer buf;
        HRESULT hr = zv_db_alloc(buf, kCopyChunk);
        if (hr != S_OK) {
            ZV_LOG_E("out of memory!");
            return hr;
        }
        if (!zvp_file_seek(tmp, static_cast<int64_t>(kZvDbFirstRecord), SEEK_SET)) return WINBIO_E_DATABASE_READ_ERROR;
        for (const zv_db_copy& r : c.copies)
            if ((hr = copy_range(c.source, tmp, r.from, r.len, buf.data())) != S_OK) return hr;
    }
    for (const zv_db_patch& p : c.patches) {
        HRESULT hr = p.whole_record ? _WriteRecord(tmp, p.offset, p.data, p.len)
                                    : _WriteRecordHeader(tmp, p.offset, p.data, p.len);
        if (hr != S_OK) return hr;
    }
    return S_OK;
}

// Header, digest and seal of the new file, then everything flushed to disk.
HRESULT seal_image(const zv_db_commit& c, zvp_file* tmp) {
    HRESULT hr = _WriteFileHeader(tmp, c.header);
    uint8_t plaintext[kZvDbPlaintextSize] = {};
    uint32_t digest_len = 0;
    if (hr == S_OK)
        hr = _ComputeFileHash(tmp, kZvDbHeaderOffset, c.header.FirstFreeByte - kZvDbHeaderOffset, plaintext + 32,
                              &digest_len);
    if (hr == S_OK) {
        if (c.reserved) std::memcpy(plaintext, c.reserved, 32);
        zv_db_put64(plaintext + 64, digest_len);
        hr = _WriteProtectedData(tmp, plaintext);
    }
    OPENSSL_cleanse(plaintext, sizeof plaintext);
    // The rename must never expose a file whose bytes are not all on disk.
    if (hr == S_OK && !zvp_file_flush(tmp)) hr = WINBIO_E_DATABASE_WRITE_ERROR;
    return hr;
}

HRESULT put_in_place(const zv_db_commit& c) {
    const std::string db = zv_db_host_path(*c.path), tmp = zv_db_host_path(zv_db_temp_path(*c.path));
    int32_t err = 0;
    if (c.create_new) {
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
    return c.status.replace ? c.status.replace : WINBIO_E_DATABASE_WRITE_ERROR;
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

HRESULT zv_db_commit_image(const zv_db_commit& c, zvp_file** out) {
    if (!c.path || !out || (!c.source && !c.copies.empty())) return E_POINTER;
    *out = nullptr;
    zvp_file* tmp = nullptr;
    HRESULT hr = or_status(CreateTmpFile(*c.path, &tmp), c.status.create_tmp);
    if (hr != S_OK) return hr;
    hr = or_status(write_records(c, tmp), c.status.records);
    if (hr == S_OK) hr = or_status(seal_image(c, tmp), c.status.seal);
    if (hr == S_OK) hr = put_in_place(c);
    if (hr != S_OK) {
        if (!zvp_file_set_delete_on_close(tmp, true)) ZV_LOG_E("SetFileInformationByHandle fail");
        zvp_file_close(tmp);
        return hr;
    }
    *out = tmp;
    return S_OK;
}
