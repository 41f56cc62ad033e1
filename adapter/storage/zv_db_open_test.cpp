/*
 * Tests for creating and opening the database file through the ZvDbFixture helpers: the exact
 * layout and seal of an empty database, refusal of an existing or missing file, and the integrity
 * check. Each of these must fail to open: a flipped bit anywhere in the covered range, a seal made
 * under another account or key set, false contents resealed with a matching digest, a wrong sealed
 * digest length, or a file at the size limit. Bytes past FirstFreeByte are ignored, as long as the
 * file stays under the limit. The last test fixes how temporary and host paths are derived.
 */
#include <openssl/sha.h>

#include <filesystem>

#include "zv_db_test_fixture.h"
#include "zvp_dataprotect.h"

namespace {

class DbFile : public ZvDbFixture {};

// 1104 is the 1024-byte protected area plus the 80-byte header; with no records, FirstFreeByte
// equals the file size.
TEST_F(DbFile, EmptyDatabaseIs1104BytesWithItsHeaderSealed) {
    ASSERT_EQ(create(), S_OK);
    const bytes b = file();
    ASSERT_EQ(b.size(), 1104u);
    ZV_DB_FILE_HEADER h{};
    zv_db_decode_header(b.data() + 1024, &h);
    EXPECT_EQ(std::memcmp(&h.DataFormat, &kFormat, 16), 0);
    EXPECT_EQ(std::memcmp(&h.DatabaseId, &kDbId, 16), 0);
    EXPECT_EQ(h.MajorVersion, 1u);
    EXPECT_EQ(h.MinorVersion, 0u);
    EXPECT_EQ(h.Factor, WINBIO_TYPE_FINGERPRINT);
    EXPECT_EQ(h.FirstFreeByte, 1104u);
    EXPECT_EQ(h.TotalRecordCount, 0u);
    EXPECT_EQ(h.DeletedRecordCount, 0u);
    // The GUIDs in the in-memory layout, little-endian.
    EXPECT_EQ(b[1024], 0xD0);
    EXPECT_EQ(b[1024 + 36], 0x44);
    // Sealed plaintext: 32 zero bytes, SHA-256 of the 80 header bytes, length 32.
    zvp_file* f = nullptr;
    ASSERT_EQ(_OpenDatabase(path_, &f, &h), S_OK);
    // 72 bytes: 32 reserved, then the 32-byte digest, then its 8-byte length at offset 64.
    uint8_t pt[72];
    ASSERT_EQ(_ReadProtectedData(f, pt), S_OK);
    zvp_file_close(f);
    uint8_t want[32];
    SHA256(b.data() + 1024, 80, want);
    EXPECT_EQ(std::memcmp(pt + 32, want, 32), 0);
    EXPECT_EQ(zv_db_get64(pt + 64), 32u);
    EXPECT_EQ(std::count(pt, pt + 32, 0), 32);
    // The area: length word, blob, zeros to 1024.
    const uint32_t len = zv_db_get32(b.data());
    ASSERT_GE(len, 1u);
    ASSERT_LE(len, 1020u);
    EXPECT_TRUE(std::all_of(b.begin() + 4 + len, b.begin() + 1024, [](uint8_t x) { return x == 0; }));
    EXPECT_EQ(log_.count("File check success!"), 1u);
    // A finished create leaves no temporary file next to the database.
    EXPECT_FALSE(zvp_file_exists(zv_db_host_path(zv_db_temp_path(path_))));
}

TEST_F(DbFile, CreateRefusesAnExistingFileAndOpenAMissingOne) {
    ASSERT_EQ(create(), S_OK);
    const bytes before = file();
    // A second create must fail without touching the existing file's bytes.
    EXPECT_EQ(create(), WINBIO_E_DATABASE_ALREADY_EXISTS);
    EXPECT_EQ(log_.count("The special file is exist!"), 1u);
    EXPECT_EQ(file(), before);
    path_ = u"C:\\db\\missing.dat";
    EXPECT_EQ(open(), WINBIO_E_DATABASE_CANT_FIND);
    path_ = u"C:\\nofolder\\x.dat";
    // A missing folder makes the create itself fail, rather than the existence check.
    EXPECT_EQ(create(), WINBIO_E_DATABASE_CANT_CREATE);
}

TEST_F(DbFile, EveryCoveredByteIsCheckedAndNothingBeyondFirstFreeByte) {
    ASSERT_EQ(create(), S_OK);
    append({record(1, 1), record(2, 2)});
    reseal();
    ASSERT_EQ(open(), S_OK);
    const bytes good = file();
    // Every seventh byte from 1024 to the end, so the header and both records are hit at varied
    // offsets. Nothing is resealed, so each flip must break the digest.
    for (size_t i = 1024; i < good.size(); i += 7) {
        bytes b = good;
        b[i] ^= 0x01;
        put_file(b);
        log_.clear();
        EXPECT_EQ(open(), WINBIO_E_DATABASE_CORRUPTED) << i;
    }
    EXPECT_GT(log_.count("File check failed"), 0u);
    bytes tail = good;
    tail.insert(tail.end(), 300, 0xEE);  // what a failed append leaves behind
    // Bytes beyond FirstFreeByte lie outside the covered range, so 300 stray bytes there still
    // open.
    put_file(tail);
    EXPECT_EQ(open(), S_OK);
}

TEST_F(DbFile, DeleteFlagSetWithoutANewDigestFailsTheNextOpen) {
    ASSERT_EQ(create(), S_OK);
    append({record(1, 1)});
    reseal();
    ASSERT_EQ(open(), S_OK);
    bytes b = file();
    // The first record's flag and the header's deleted count are set consistently, yet without a
    // reseal the digest no longer matches.
    b[1104] |= 1;
    zv_db_put64(b.data() + 1024 + 72, 1);
    put_file(b);
    EXPECT_EQ(open(), WINBIO_E_DATABASE_CORRUPTED);
}

TEST_F(DbFile, AnotherAccountOrMachineCannotUnseal) {
    ASSERT_EQ(create(), S_OK);
    // The seal is bound to the account: unsealing under another one fails, and setting the account
    // back to empty lets the same file open again.
    zvp_protect_set_account_for_testing("someone-else");
    EXPECT_EQ(open(), WINBIO_E_DATABASE_CORRUPTED);
    EXPECT_EQ(log_.count("CryptUnprotectData failed"), 1u);
    zvp_protect_set_account_for_testing("");
    ASSERT_EQ(open(), S_OK);
    // Another machine: a fresh set of keys.
    std::filesystem::remove_all(env_.root() + "/protect");
    EXPECT_EQ(open(), WINBIO_E_DATABASE_CORRUPTED);
}

// Files whose seal is valid for this account but whose contents lie: each
// opens as corrupted, and none is read outside its bytes.
TEST_F(DbFile, HostileContentsOpenAsCorrupted) {
    // reseal marks cases that change covered bytes. Those files are resealed so the digest
    // matches, and only the structural checks can catch them; cases that truncate the file or
    // alter the protected area are left unsealed.
    struct hostile {
        const char* what;
        void (*mutate)(bytes& b);
        bool reseal;
    };
    const hostile cases[] = {
        {"truncated inside the header", [](bytes& b) { b.resize(1050); }, false},
        {"truncated inside the protected area", [](bytes& b) { b.resize(500); }, false},
        {"empty file", [](bytes& b) { b.clear(); }, false},
        {"truncated inside a record",
         [](bytes& b) { b.erase(b.end() - std::min<std::ptrdiff_t>(10, std::ssize(b)), b.end()); }, false},
        {"sealed length zero", [](bytes& b) { zv_db_put32(b.data(), 0); }, false},
        {"sealed length beyond the area", [](bytes& b) { zv_db_put32(b.data(), 1021); }, false},
        {"sealed length too large", [](bytes& b) { zv_db_put32(b.data(), 0xFFFFFFFF); }, false},
        {"FirstFreeByte beyond the end", [](bytes& b) { zv_db_put64(b.data() + 1024 + 56, b.size() + 1); }, true},
        {"FirstFreeByte huge", [](bytes& b) { zv_db_put64(b.data() + 1024 + 56, ~0ull); }, true},
        {"FirstFreeByte inside the header", [](bytes& b) { zv_db_put64(b.data() + 1024 + 56, 1100); }, true},
        {"FirstFreeByte inside a record", [](bytes& b) { zv_db_put64(b.data() + 1024 + 56, 1104 + 100); }, true},
        {"more records counted", [](bytes& b) { zv_db_put64(b.data() + 1024 + 64, 3); }, true},
        {"fewer records counted", [](bytes& b) { zv_db_put64(b.data() + 1024 + 64, 1); }, true},
        {"huge record count", [](bytes& b) { zv_db_put64(b.data() + 1024 + 64, ~0ull); }, true},
        {"deleted count above total", [](bytes& b) { zv_db_put64(b.data() + 1024 + 72, 3); }, true},
        {"deleted count without a flag", [](bytes& b) { zv_db_put64(b.data() + 1024 + 72, 1); }, true},
        {"version 2", [](bytes& b) { zv_db_put32(b.data() + 1024 + 16, 2); }, true},
        {"record size overflows", [](bytes& b) { zv_db_put64(b.data() + 1104 + 8, ~0ull - 100); }, true},
        {"record size reaches past the end", [](bytes& b) { zv_db_put64(b.data() + 1104 + 8, 184 + 184 + 1); }, true},
        {"record size below its header", [](bytes& b) { zv_db_put64(b.data() + 1104 + 8, 100); }, true},
        {"record size zero", [](bytes& b) { zv_db_put64(b.data() + 1104 + 8, 0); }, true},
        {"stored size overflows", [](bytes& b) { zv_db_put64(b.data() + 1104 + 144, ~0ull - 20); }, true},
        {"stored size reaches into the next record", [](bytes& b) { zv_db_put64(b.data() + 1104 + 144, 32 + 184); },
         true},
        {"payload size overflows", [](bytes& b) { zv_db_put64(b.data() + 1104 + 136, ~0ull); }, true},
        {"template larger than stored", [](bytes& b) { zv_db_put64(b.data() + 1104 + 120, 33); }, true},
        {"template shorter than an id", [](bytes& b) { zv_db_put64(b.data() + 1104 + 120, 31); }, true},
        {"record index count differs", [](bytes& b) { zv_db_put64(b.data() + 1104 + 104, 1); }, true},
        {"file index count differs", [](bytes& b) { zv_db_put64(b.data() + 1024 + 24, 1); }, true},
        {"file index count huge", [](bytes& b) { zv_db_put64(b.data() + 1024 + 24, ~0ull / 2); }, true},
        {"stored and payload sizes that wrap to the record's size",
         [](bytes& b) {
             // 2^63 + (2^63 + 32) wraps modulo 2^64 to 32, a sum that must still be caught.
             zv_db_put64(b.data() + 1104 + 144, 1ull << 63);
             zv_db_put64(b.data() + 1104 + 136, (1ull << 63) + 32);
         },
         true},
        {"index counts whose vector size wraps to zero",
         [](bytes& b) {
             // All three counts (the file's and both records') are set equal, so no mismatch check
             // fires, while 4 * 2^62 wraps to a vector of zero bytes.
             for (size_t at : {1024 + 24, 1104 + 104, 1288 + 104}) zv_db_put64(b.data() + at, 1ull << 62);
         },
         true},
        {"sub-factor 0", [](bytes& b) { b[1104 + 92] = 0; }, true},
        {"sub-factor any", [](bytes& b) { b[1104 + 92] = 0xFF; }, true},
        {"wildcard identity", [](bytes& b) { zv_db_put32(b.data() + 1104 + 16, WINBIO_ID_TYPE_WILDCARD); }, true},
        {"sealed blob of another size",
         [](bytes& b) {
             // A valid seal over 40 bytes, instead of the 72 the check expects.
             const uint8_t short_plaintext[40] = {};
             std::vector<uint8_t> blob;
             ASSERT_EQ(
                 zvp_protect(ZVP_SCOPE_ACCOUNT, short_plaintext, sizeof short_plaintext, nullptr, 0, nullptr, &blob),
                 ERROR_SUCCESS);
             zv_db_put32(b.data(), static_cast<uint32_t>(blob.size()));
             std::copy(blob.begin(), blob.end(), b.begin() + 4);
         },
         false},
    };
    for (const hostile& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(host());
        ASSERT_EQ(create(), S_OK);
        append({record(1, 1), record(2, 2)});
        reseal();
        ASSERT_EQ(open(), S_OK);
        bytes b = file();
        c.mutate(b);
        put_file(b);
        // Files cut below 1104 bytes have no whole header to reseal.
        if (c.reseal && b.size() >= 1104) reseal();
        EXPECT_EQ(open(), WINBIO_E_DATABASE_CORRUPTED);
    }
}

// The seal vouches for the digest and its length: a length other than the
// digest's own fails the check even with the right digest bytes.
TEST_F(DbFile, SealedDigestLengthMustBeTheDigests) {
    ASSERT_EQ(create(), S_OK);
    append({record(1, 1)});
    // Seals the right digest with a length of 31.
    reseal(31);
    EXPECT_EQ(open(), WINBIO_E_DATABASE_CORRUPTED);
    reseal();
    EXPECT_EQ(open(), S_OK);
}

// A file at the size limit is refused before anything in it is trusted,
// whatever its covered range says (the tail is sparse: no disk is used).
TEST_F(DbFile, FileAtTheSizeLimitIsRefused) {
    ASSERT_EQ(create(), S_OK);
    append({record(1, 1)});
    reseal();
    std::filesystem::resize_file(host(), kZvDbMaxFileSize);
    EXPECT_NE(open(), S_OK);
    // One byte under the limit opens, since the zero tail lies beyond FirstFreeByte.
    std::filesystem::resize_file(host(), kZvDbMaxFileSize - 1);
    EXPECT_EQ(open(), S_OK);
}

TEST_F(DbFile, TempPathNeverNamesTheDatabase) {
    EXPECT_EQ(zv_db_temp_path(u"C:\\db\\unit.dat"), u"C:\\db\\unit.tmp");
    // A path already ending in .tmp gets a second suffix, so the temporary file never has the
    // database's name.
    EXPECT_EQ(zv_db_temp_path(u"C:\\db\\unit.tmp"), u"C:\\db\\unit.tmp.tmp");
    // A path without an extension simply gets .tmp appended.
    EXPECT_EQ(zv_db_temp_path(u"ab"), u"ab.tmp");
    // Host paths are UTF-8: a character outside the BMP, a surrogate pair in UTF-16, becomes one
    // four-byte sequence.
    EXPECT_EQ(zv_db_host_path(u"C:\\\u00e9\U0001F600.dat"), "C:\\\xc3\xa9\xf0\x9f\x98\x80.dat");
}

}  // namespace
