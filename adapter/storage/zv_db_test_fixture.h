// Test support of the database room: a fresh machine per test, a folder for
// the database, log capture, and helpers that read, patch and reseal the
// file's bytes directly.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zv_db_commit.h"
#include "zv_db_file.h"
#include "zv_db_open.h"
#include "zv_log_capture_testing.h"
#include "zvp_dataprotect.h"
#include "zvp_files.h"
#include "zvp_testing.h"

using bytes = std::vector<uint8_t>;

class ZvDbFixture : public ::testing::Test {
protected:
    static constexpr WINBIO_UUID kDbId = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    static constexpr WINBIO_UUID kFormat = {0xA0B0C0D0, 0x1111, 0x2222, {9, 9, 9, 9, 9, 9, 9, 9}};

    void SetUp() override { ASSERT_EQ(zvp_create_directory_tree("C:\\db"), ERROR_SUCCESS); }

    std::u16string path_ = u"C:\\db\\unit.dat";
    std::string host() const { return zvp_map_path(zv_db_host_path(path_)); }

    bytes file() const {
        std::ifstream in(host(), std::ios::binary);
        return bytes(std::istreambuf_iterator<char>(in), {});
    }
    void put_file(const bytes& b) const {
        std::ofstream out(host(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }

    // Puts a new file with these bytes in place of the database, as another
    // writer's replace does (a new file under the path, not the old one rewritten).
    void replace_file(const bytes& b) const {
        const std::string other = host() + ".other";
        {
            std::ofstream out(other, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        }
        std::filesystem::rename(other, host());
    }

    HRESULT create(uint64_t index_count = 0) {
        ZV_DB_FILE_HEADER h{};
        HRESULT hr = _InitializeFileHeader(&kDbId, WINBIO_TYPE_FINGERPRINT, &kFormat, index_count, &h);
        if (hr != S_OK) return hr;
        zvp_file* f = nullptr;
        hr = _CreateDatabase(h, path_, &f);
        zvp_file_close(f);
        return hr;
    }
    HRESULT open(ZV_DB_FILE_HEADER* h = nullptr) {
        ZV_DB_FILE_HEADER tmp{};
        zvp_file* f = nullptr;
        HRESULT hr = _OpenDatabase(path_, &f, h ? h : &tmp);
        zvp_file_close(f);
        return hr;
    }

    // Seals a digest over [1024, FirstFreeByte as the header says) into the
    // file, as a writer of this account would: hostile contents that pass
    // the integrity check. A non-zero digest_len is sealed as the length.
    void reseal(uint64_t digest_len = 0) const {
        // Shared with a handle the adapter may hold open.
        constexpr uint32_t kShareAll = ZVP_SHARE_READ | ZVP_SHARE_WRITE | ZVP_SHARE_DELETE;
        zvp_file* f = zvp_file_open(zv_db_host_path(path_), ZVP_FILE_READ | ZVP_FILE_WRITE, kShareAll,
                                    ZVP_OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(f, nullptr);
        uint8_t raw[kZvDbHeaderSize];
        uint32_t got = 0;
        ASSERT_TRUE(zvp_file_seek(f, kZvDbHeaderOffset, SEEK_SET));
        ASSERT_TRUE(zvp_file_read(f, raw, sizeof raw, &got));
        uint8_t pt[kZvDbPlaintextSize] = {};
        uint32_t len = 0;
        const uint64_t ffb = zv_db_get64(raw + 56);
        HRESULT hr = _ComputeFileHash(f, kZvDbHeaderOffset, ffb - kZvDbHeaderOffset, pt + 32, &len);
        if (hr == S_OK) {
            zv_db_put64(pt + 64, digest_len ? digest_len : len);
            EXPECT_EQ(_WriteProtectedData(f, pt), S_OK);
        }
        zvp_file_close(f);
    }

    // A record as a writer stores it: GUID identity, finger, 32-byte template.
    static bytes record(uint32_t guid_seed, uint8_t finger, uint64_t index_count = 0, uint64_t payload = 0) {
        zv_db_buffer r;
        EXPECT_EQ(_AllocateNewRecord(index_count, 32, payload, &r), S_OK);
        zv_db_put32(r.data() + kZvRecIdentity, WINBIO_ID_TYPE_GUID);
        zv_db_put32(r.data() + kZvRecIdentity + 4, guid_seed);
        r[kZvRecSubFactor] = finger;
        zv_db_put64(r.data() + kZvRecTemplateSize, 32);
        const size_t data = kZvDbRecordHeaderSize + 4 * index_count;
        for (size_t i = data; i < r.size(); ++i) r[i] = static_cast<uint8_t>(guid_seed + i);
        return bytes(r.begin(), r.end());
    }
    // Appends records at FirstFreeByte and updates the header's counts (not the seal).
    void append(const std::vector<bytes>& records, uint64_t deleted = 0) {
        bytes b = file();
        uint64_t ffb = zv_db_get64(b.data() + kZvDbHeaderOffset + 56);
        b.resize(ffb);
        for (const bytes& r : records) b.insert(b.end(), r.begin(), r.end());
        zv_db_put64(b.data() + kZvDbHeaderOffset + 56, b.size());
        zv_db_put64(b.data() + kZvDbHeaderOffset + 64, zv_db_get64(b.data() + kZvDbHeaderOffset + 64) + records.size());
        zv_db_put64(b.data() + kZvDbHeaderOffset + 72, zv_db_get64(b.data() + kZvDbHeaderOffset + 72) + deleted);
        put_file(b);
    }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    zv_log_capture log_;
};
