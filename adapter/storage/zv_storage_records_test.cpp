#include <algorithm>
#include <filesystem>

#include "zv_storage_test_fixture.h"

namespace {

class StorageRecords : public ZvStorageFixture {};

TEST_F(StorageRecords, A32ByteTemplateRecordIs184BytesAtTheEnd) {
    ASSERT_EQ(create_db(), S_OK);
    ASSERT_EQ(add(7, 3), S_OK);
    const bytes b = file();
    ASSERT_EQ(b.size(), 1288u);
    EXPECT_EQ(header_on_disk().FirstFreeByte, 1288u);
    EXPECT_EQ(header_on_disk().TotalRecordCount, 1u);
    const uint8_t* r = b.data() + 1104;
    EXPECT_EQ(zv_db_get32(r), 0u);
    EXPECT_EQ(zv_db_get64(r + 8), 184u);
    EXPECT_EQ(zv_db_get32(r + 16), WINBIO_ID_TYPE_GUID);
    EXPECT_EQ(zv_db_get32(r + 20), 7u);
    EXPECT_EQ(r[92], 3);
    EXPECT_EQ(zv_db_get64(r + 104), 0u);
    EXPECT_EQ(zv_db_get64(r + 120), 32u);
    EXPECT_EQ(zv_db_get64(r + 136), 0u);
    EXPECT_EQ(zv_db_get64(r + 144), 32u);
    EXPECT_EQ(bytes(r + 152, r + 184), template_of(7, 3));
    for (size_t off : {4u, 93u, 94u, 95u, 112u, 128u}) EXPECT_EQ(r[off], 0) << off;
    ASSERT_EQ(close_db(), S_OK);
    EXPECT_EQ(open(), S_OK);  // sealed, and still 184 bytes after the purge
    EXPECT_EQ(file().size(), 1288u);
}

TEST_F(StorageRecords, GetCurrentGivesBackWhatWasAdded) {
    ASSERT_EQ(create_db(2), S_OK);
    ASSERT_EQ(add(1, 1, {}, {10, 11}), S_OK);
    ASSERT_EQ(add(2, 2, {0xAA, 0xBB, 0xCC}, {20, 21}, 40), S_OK);
    const std::vector<seen> want = {{1, 1, template_of(1, 1), {}, {10, 11}},
                                    {2, 2, template_of(2, 2, 40), {0xAA, 0xBB, 0xCC}, {20, 21}}};
    EXPECT_EQ(all_records(true), want);
    ASSERT_EQ(close_db(), S_OK);
    ASSERT_EQ(open_db(), S_OK);
    EXPECT_EQ(all_records(true), want);
    // Query by content: only the record with the same vector, any finger.
    uint32_t v[2] = {20, 21};
    EXPECT_EQ(si_->QueryByContent(&pipe_, WINBIO_SUBTYPE_ANY, v, 2), S_OK);
    size_t n = 0;
    EXPECT_EQ(si_->GetRecordCount(&pipe_, &n), S_OK);
    EXPECT_EQ(n, 1u);
    si_->ClearContext(&pipe_);
    v[1] = 99;
    EXPECT_EQ(si_->QueryByContent(&pipe_, WINBIO_SUBTYPE_ANY, v, 2), WINBIO_E_DATABASE_NO_RESULTS);
    EXPECT_EQ(si_->QueryByContent(&pipe_, WINBIO_SUBTYPE_ANY, v, 1), WINBIO_E_DATABASE_BAD_INDEX_VECTOR);
    EXPECT_EQ(si_->QueryByContent(&pipe_, WINBIO_SUBTYPE_ANY, nullptr, 2), E_POINTER);
}

TEST_F(StorageRecords, DuplicatesAndQueriesBySubject) {
    ASSERT_EQ(create_db(), S_OK);
    ASSERT_EQ(add(1, 1), S_OK);
    EXPECT_EQ(add(1, 1), WINBIO_E_DUPLICATE_ENROLLMENT);
    EXPECT_EQ(add(1, 2), S_OK);
    EXPECT_EQ(add(2, 1), S_OK);
    struct q {
        WINBIO_IDENTITY id;
        uint8_t finger;
        HRESULT hr;
        size_t count;
    } cases[] = {
        {guid_identity(1), 1, S_OK, 1},
        {guid_identity(1), WINBIO_SUBTYPE_ANY, S_OK, 2},
        {guid_identity(3), WINBIO_SUBTYPE_ANY, WINBIO_E_DATABASE_NO_RESULTS, 0},
        {wildcard(), WINBIO_SUBTYPE_ANY, S_OK, 3},
        {wildcard(), 1, S_OK, 2},
        {guid_identity(1), 0, E_INVALIDARG, 0},
    };
    for (auto& c : cases) {
        si_->ClearContext(&pipe_);
        EXPECT_EQ(si_->QueryBySubject(&pipe_, &c.id, c.finger), c.hr);
        size_t n = 0;
        si_->GetRecordCount(&pipe_, &n);
        EXPECT_EQ(n, c.count);
    }
    EXPECT_EQ(log_.count("not find match subFactor and Identity"), 1u);
    // Queries append: two queries list their matches one after the other.
    si_->ClearContext(&pipe_);
    WINBIO_IDENTITY one = guid_identity(1), two = guid_identity(2);
    ASSERT_EQ(si_->QueryBySubject(&pipe_, &one, WINBIO_SUBTYPE_ANY), S_OK);
    ASSERT_EQ(si_->QueryBySubject(&pipe_, &two, WINBIO_SUBTYPE_ANY), S_OK);
    size_t n = 0;
    EXPECT_EQ(si_->GetRecordCount(&pipe_, &n), S_OK);
    EXPECT_EQ(n, 3u);
}

TEST_F(StorageRecords, SidAndSecureIdMatchOnTheirOwnBytes) {
    WINBIO_IDENTITY a{}, b{};
    a.Type = b.Type = WINBIO_ID_TYPE_SID;
    a.Value.AccountSid.Size = b.Value.AccountSid.Size = 12;
    a.Value.AccountSid.Data[11] = b.Value.AccountSid.Data[11] = 5;
    a.Value.AccountSid.Data[20] = 1;  // beyond the size: ignored
    bool m = false;
    ASSERT_EQ(_MatchIdentity(&a, 1, &b, 1, &m), S_OK);
    EXPECT_TRUE(m);
    b.Value.AccountSid.Size = 13;
    ASSERT_EQ(_MatchIdentity(&a, 1, &b, 1, &m), S_OK);
    EXPECT_FALSE(m);
    a.Value.AccountSid.Size = b.Value.AccountSid.Size = 500;  // compares the 68 bytes there are
    ASSERT_EQ(_MatchIdentity(&a, 1, &b, 1, &m), S_OK);
    EXPECT_FALSE(m);
    a.Value.AccountSid.Data[20] = 0;
    ASSERT_EQ(_MatchIdentity(&a, 1, &b, 1, &m), S_OK);
    EXPECT_TRUE(m);
    a.Type = b.Type = WINBIO_ID_TYPE_SECURE_ID;
    ASSERT_EQ(_MatchIdentity(&a, 1, &b, 2, &m), S_OK);
    EXPECT_FALSE(m);  // another finger
    ASSERT_EQ(_MatchIdentity(&a, 0xFF, &b, 2, &m), S_OK);
    EXPECT_TRUE(m);
    EXPECT_EQ(_MatchIdentity(&a, 0, &b, 2, &m), E_POINTER);
    a.Type = b.Type = 9;
    EXPECT_EQ(_MatchIdentity(&a, 1, &b, 1, &m), E_INVALIDARG);
}

TEST_F(StorageRecords, WalkVisitsTheCurrentElementThenAllOthers) {
    ASSERT_EQ(create_db(), S_OK);
    for (uint32_t s = 1; s <= 3; ++s) ASSERT_EQ(add(s, 1), S_OK);
    WINBIO_IDENTITY any = wildcard();
    ASSERT_EQ(si_->QueryBySubject(&pipe_, &any, WINBIO_SUBTYPE_ANY), S_OK);
    auto current = [&] {
        WINBIO_STORAGE_RECORD r{};
        EXPECT_EQ(si_->GetCurrentRecord(&pipe_, &r), S_OK);
        return r.Identity ? r.Identity->Value.TemplateGuid.data1 : 0;
    };
    ASSERT_EQ(si_->FirstRecord(&pipe_), S_OK);
    EXPECT_EQ(current(), 1u);
    ASSERT_EQ(si_->NextRecord(&pipe_), S_OK);
    EXPECT_EQ(current(), 2u);
    ASSERT_EQ(si_->NextRecord(&pipe_), S_OK);
    EXPECT_EQ(current(), 3u);
    EXPECT_EQ(si_->NextRecord(&pipe_), WINBIO_E_DATABASE_NO_MORE_RECORDS);
    ASSERT_EQ(si_->FirstRecord(&pipe_), S_OK);  // restarts at element 2
    EXPECT_EQ(current(), 3u);
    ASSERT_EQ(si_->NextRecord(&pipe_), S_OK);
    EXPECT_EQ(current(), 1u);
    ASSERT_EQ(si_->NextRecord(&pipe_), S_OK);
    EXPECT_EQ(current(), 2u);
    EXPECT_EQ(si_->NextRecord(&pipe_), WINBIO_E_DATABASE_NO_MORE_RECORDS);
    si_->ClearContext(&pipe_);
    EXPECT_EQ(si_->FirstRecord(&pipe_), WINBIO_E_DATABASE_NO_RESULTS);
    EXPECT_EQ(si_->NextRecord(&pipe_), WINBIO_E_DATABASE_NO_RESULTS);
    WINBIO_STORAGE_RECORD r{};
    EXPECT_EQ(si_->GetCurrentRecord(&pipe_, &r), WINBIO_E_DATABASE_NO_RESULTS);
}

TEST_F(StorageRecords, DeleteRemovesOnTheMcuFlagsAndClosePurges) {
    ASSERT_EQ(create_db(), S_OK);
    ASSERT_EQ(add(1, 1, {1, 2, 3}), S_OK);
    ASSERT_EQ(add(2, 1, {}, {}, 48), S_OK);
    ASSERT_EQ(add(3, 1, {9}), S_OK);
    const bytes before = file();
    ASSERT_EQ(remove(2, 1), S_OK);
    ASSERT_EQ(mcu_.removed.size(), 1u);
    EXPECT_EQ(mcu_.removed[0], template_of(2, 1));  // the first 32 bytes of the template
    EXPECT_EQ(header_on_disk().TotalRecordCount, 3u);
    EXPECT_EQ(header_on_disk().DeletedRecordCount, 1u);
    size_t avail = 0, total = 0;
    ASSERT_EQ(si_->GetDatabaseSize(&pipe_, &avail, &total), S_OK);
    EXPECT_EQ(avail, 97u);
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(remove(2, 1), WINBIO_E_DATABASE_NO_SUCH_RECORD);
    ASSERT_EQ(close_db(), S_OK);

    // The purge keeps every live record, byte for byte, in order.
    const bytes after = file();
    const uint64_t r1 = 1104, s1 = 152 + 32 + 3, r3 = r1 + s1 + 152 + 48, s3 = 152 + 32 + 1;
    ASSERT_EQ(after.size(), 1104 + s1 + s3);
    EXPECT_TRUE(std::equal(after.begin() + 1104, after.begin() + 1104 + s1, before.begin() + r1));
    EXPECT_TRUE(std::equal(after.begin() + 1104 + s1, after.end(), before.begin() + r3));
    EXPECT_EQ(header_on_disk().TotalRecordCount, 2u);
    EXPECT_EQ(header_on_disk().DeletedRecordCount, 0u);
    EXPECT_EQ(header_on_disk().FirstFreeByte, after.size());
    ASSERT_EQ(open_db(), S_OK);
    EXPECT_EQ(all_records().size(), 2u);
}

TEST_F(StorageRecords, ClosingWithoutRecordsLeavesTheFileAndAllDeletedLeaves1104) {
    ASSERT_EQ(create_db(), S_OK);
    const bytes empty = file();
    ASSERT_EQ(close_db(), S_OK);
    EXPECT_EQ(file(), empty);  // not even resealed
    ASSERT_EQ(open_db(), S_OK);
    ASSERT_EQ(add(1, 1), S_OK);
    ASSERT_EQ(add(1, 2), S_OK);
    WINBIO_IDENTITY any = wildcard();
    ASSERT_EQ(si_->DeleteRecord(&pipe_, &any, WINBIO_SUBTYPE_ANY), S_OK);
    EXPECT_EQ(mcu_.removed.size(), 2u);
    ASSERT_EQ(close_db(), S_OK);
    EXPECT_EQ(file().size(), 1104u);
    EXPECT_EQ(open(), S_OK);
}

TEST_F(StorageRecords, RefusedMcuRemovalStopsTheDeleteAndKeepsTheFileConsistent) {
    ASSERT_EQ(create_db(), S_OK);
    for (uint32_t s = 1; s <= 3; ++s) ASSERT_EQ(add(s, 1), S_OK);
    mcu_.refuse_nth = 1;
    EXPECT_EQ(remove(1, 1), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(header_on_disk().DeletedRecordCount, 0u);
    EXPECT_EQ(log_.count("ZV_SC_CMD_ENROLL_REMOVE, ..) = 'd' failed"), 1u);
    // A wildcard delete whose second removal is refused keeps the first one flagged.
    mcu_.calls = 0;
    mcu_.refuse_nth = 2;
    WINBIO_IDENTITY any = wildcard();
    EXPECT_EQ(si_->DeleteRecord(&pipe_, &any, WINBIO_SUBTYPE_ANY), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(header_on_disk().DeletedRecordCount, 1u);
    EXPECT_EQ(all_records().size(), 2u);
    ASSERT_EQ(close_db(), S_OK);
    ASSERT_EQ(open_db(), S_OK);
    EXPECT_EQ(all_records().size(), 2u);
    // Without a sensor handle nothing is removed or flagged.
    pipe_.SensorHandle = nullptr;
    EXPECT_EQ(remove(2, 1), E_POINTER);
    EXPECT_EQ(log_.count("SyncFingerData param is valid"), 1u);
}

TEST_F(StorageRecords, ASecondHandleHoldingTheLockIsRefusedAtOnce) {
    ASSERT_EQ(create_db(), S_OK);
    zvp_file* other = zvp_file_open(zv_db_host_path(path_), ZVP_FILE_READ,
                                    ZVP_SHARE_READ | ZVP_SHARE_WRITE | ZVP_SHARE_DELETE, ZVP_OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(zvp_file_lock(other, 0, 80));
    EXPECT_EQ(add(1, 1), WINBIO_E_DATABASE_READ_ERROR);
    EXPECT_EQ(log_.count("LockFile err"), 1u);
    size_t a = 0, t = 0;
    EXPECT_EQ(si_->GetDatabaseSize(&pipe_, &a, &t), WINBIO_E_DATABASE_READ_ERROR);
    zvp_file_unlock(other, 0, 80);
    EXPECT_EQ(add(1, 1), S_OK);
    zvp_file_close(other);
}

// Another handle may write the file in place while the unit has it open (the
// file is shared for reading and writing): nothing the unit does reads those
// bytes again. Queries and the record read back come from the image checked
// at open, and the next change writes that image, so the hostile bytes are
// gone from the next file.
TEST_F(StorageRecords, ContentsChangedUnderAnOpenHandleNeverReachTheUnit) {
    struct change {
        const char* what;
        size_t at;
        uint64_t value;
        size_t at2 = 0;  // a second field changed with it (0: none)
        uint64_t value2 = 0;
    } cases[] = {
        {"record size past the end", 1104 + 8, 184 * 5},
        {"record size huge", 1104 + 8, ~0ull / 2},
        {"stored size past the end", 1104 + 144, 1u << 30},
        {"more records counted", 1024 + 64, 5},
        {"last record and its template past the end", 1288 + 8, 184 + 1000, 1288 + 144, 32 + 1000},
        {"the first template bytes", 1104 + 152, 0x0102030405060708},
        {"record 1 now deleted", 1104, 1},
    };
    const std::vector<seen> both = {rec(1), rec(2)};
    for (const change& c : cases) {
        SCOPED_TRACE(c.what);
        if (pipe_.StorageContext) si_->Detach(&pipe_);
        std::filesystem::remove(host());
        mcu_.removed.clear();
        ASSERT_EQ(si_->Attach(&pipe_), S_OK);
        ASSERT_EQ(create_db(), S_OK);
        ASSERT_EQ(add(1, 1), S_OK);
        ASSERT_EQ(add(2, 1), S_OK);
        bytes b = file();
        zv_db_put64(b.data() + c.at, c.value);
        if (c.at2) zv_db_put64(b.data() + c.at2, c.value2);
        b.resize(b.size() + 2000, 0);  // bytes beyond FirstFreeByte are there to be read
        put_file(b);                   // the same file, rewritten in place
        EXPECT_EQ(all_records(), both);
        EXPECT_EQ(all_records(true), both);
        ASSERT_EQ(add(3, 1), S_OK);
        ASSERT_EQ(remove(1, 1), S_OK);
        EXPECT_EQ(mcu_.removed, std::vector<bytes>{template_of(1, 1)});
        ASSERT_EQ(close_db(), S_OK);
        ASSERT_EQ(open_db(), S_OK);  // a whole, sealed file again
        EXPECT_EQ(all_records(), (std::vector<seen>{rec(2), rec(3)}));
    }
}

}  // namespace

namespace {

// A byte changed under the open handle that leaves every record plausible
// (inside a stored template) is never copied into a freshly sealed file: the
// next file carries the template as it was added, and a delete removes that
// one on the MCU.
TEST_F(StorageRecords, ChangesUnderAnOpenHandleAreNeverSealedIntoTheNextFile) {
    ASSERT_EQ(create_db(), S_OK);
    ASSERT_EQ(add(1, 1), S_OK);
    bytes b = file();
    b[1104 + 152] ^= 0x01;  // the first byte of record 1's stored template
    put_file(b);
    ASSERT_EQ(add(2, 1), S_OK);
    const bytes now = file();
    EXPECT_EQ(bytes(now.begin() + 1104 + 152, now.begin() + 1104 + 184), template_of(1, 1));
    ASSERT_EQ(remove(1, 1), S_OK);
    EXPECT_EQ(mcu_.removed, std::vector<bytes>{template_of(1, 1)});
}

// Two records' template identifiers swapped inside the open file: a match is
// still decided by what the seal vouched for at open, so one user's touch
// never identifies as another's.
TEST_F(StorageRecords, TemplatesSwappedInTheOpenFileDecideNoMatch) {
    ASSERT_EQ(create_db(), S_OK);
    ASSERT_EQ(add(1, 1), S_OK);
    ASSERT_EQ(add(2, 1), S_OK);
    bytes b = file();
    std::swap_ranges(b.begin() + 1104 + 152, b.begin() + 1104 + 184, b.begin() + 1288 + 152);
    put_file(b);
    EXPECT_EQ(all_records(), (std::vector<seen>{rec(1), rec(2)}));
    WINBIO_IDENTITY two = guid_identity(2);
    si_->ClearContext(&pipe_);
    ASSERT_EQ(si_->QueryBySubject(&pipe_, &two, 1), S_OK);
    WINBIO_STORAGE_RECORD r{};
    ASSERT_EQ(si_->GetCurrentRecord(&pipe_, &r), S_OK);
    EXPECT_EQ(bytes(r.TemplateBlob, r.TemplateBlob + r.TemplateBlobSize), template_of(2, 1));
}

// A file put in place of the open one (a new file under the path), resealed
// with another index-vector length: the unit refuses to follow it, since
// records of two lengths must never share one file, and writes nothing.
TEST_F(StorageRecords, AddRefusesAFileWhoseIndexLengthIsNotTheUnits) {
    ASSERT_EQ(create_db(), S_OK);
    bytes b = file();
    zv_db_put64(b.data() + 1024 + 24, 1);
    put_file(b);
    reseal();
    replace_file(file());
    const bytes before = file();
    EXPECT_EQ(add(1, 1), WINBIO_E_DATABASE_CORRUPTED);
    EXPECT_EQ(si_->QueryByContent(&pipe_, WINBIO_SUBTYPE_ANY, nullptr, 0), WINBIO_E_DATABASE_CORRUPTED);
    WINBIO_IDENTITY any = wildcard();
    EXPECT_EQ(si_->QueryBySubject(&pipe_, &any, WINBIO_SUBTYPE_ANY), WINBIO_E_DATABASE_CORRUPTED);
    EXPECT_EQ(remove(1, 1), WINBIO_E_DATABASE_CORRUPTED);
    EXPECT_EQ(file(), before);
}

}  // namespace
