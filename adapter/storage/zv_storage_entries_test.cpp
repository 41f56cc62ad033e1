/*
 * Exercises the storage adapter through its exported interface table, on the fixture's attached
 * pipeline (si_, pipe_), its fake MCU (mcu_) and its captured log (log_). One test checks the
 * table's layout and identity. The rest drive the entries in order, from attach through create,
 * open, size and detach, and the argument checks of add, delete and query. The remaining entries
 * only validate their input, and the last test shows that erase removes the file even when the MCU
 * refuses to wipe its templates. Each expected code pins how an entry reacts to null, empty,
 * out-of-range or wrong-state input.
 */
#include "zv_storage_test_fixture.h"

namespace {

class StorageEntries : public ZvStorageFixture {};

TEST_F(StorageEntries, TableAndExport) {
    EXPECT_EQ(WbioQueryStorageInterface(nullptr), E_POINTER);
    EXPECT_EQ(si_->Version.MajorVersion, 5);
    EXPECT_EQ(si_->Version.MinorVersion, 0);
    EXPECT_EQ(si_->Type, WINBIO_ADAPTER_TYPE_STORAGE);
    EXPECT_EQ(si_->Size, 272u);
    const uint8_t id[16] = {0x7f, 0x6c, 0x26, 0x10, 0xfd, 0xba, 0x41, 0xa3,
                            0xae, 0x1c, 0x8f, 0xd5, 0x84, 0x59, 0x8d, 0x13};
    // The adapter id is compared as raw bytes against the table's AdapterId field.
    EXPECT_EQ(std::memcmp(&si_->AdapterId, id, 16), 0);
    EXPECT_GT(log_.count("Implementing StorageAdapter interface version 5.0"), 0u);
    // Every entry is there, in table order.
    auto** entries = reinterpret_cast<void**>(&si_->Attach);
    for (int i = 0; i < 30; ++i) EXPECT_NE(entries[i], nullptr) << i;
    EXPECT_EQ(reinterpret_cast<void*>(si_->UpdateRecordCommit), entries[29]);
}

TEST_F(StorageEntries, LifecyclePreconditions) {
    WINBIO_UUID id = kDbId, format = kFormat;
    // The fixture has already attached, so a second attach reports a wrong state.
    EXPECT_EQ(si_->Attach(&pipe_), WINBIO_E_INVALID_DEVICE_STATE);  // already attached
    // An empty path fails the path check before anything else is looked at.
    EXPECT_EQ(si_->OpenDatabase(&pipe_, &id, u"", u""), WINBIO_E_CONFIGURATION_FAILURE);
    EXPECT_EQ(si_->OpenDatabase(&pipe_, &id, u"C:\\db\\none.dat", u""), WINBIO_E_DATABASE_CANT_FIND);
    // With a valid path, a null database id is still caught as a null pointer.
    EXPECT_EQ(si_->OpenDatabase(&pipe_, nullptr, path_.c_str(), u""), E_POINTER);
    EXPECT_EQ(si_->CloseDatabase(&pipe_), WINBIO_E_INVALID_DEVICE_STATE);  // nothing open
    const std::u16string too_long = u"C:\\db\\" + std::u16string(260, u'a');
    // 6 + 260 characters is over kZvDbPathMax, so the path is refused rather than cut.
    EXPECT_EQ(si_->CreateDatabase(&pipe_, &id, 8, &format, too_long.c_str(), u"", 0, 0), E_INVALIDARG);
    ASSERT_EQ(create_db(), S_OK);
    HANDLE first = pipe_.StorageHandle;
    EXPECT_EQ(create_db(), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(open_db(), S_OK);
    // A second open on an open pipeline keeps the handle that create stored.
    EXPECT_EQ(pipe_.StorageHandle, first);
    EXPECT_EQ(si_->EraseDatabase(&pipe_, &id, path_.c_str(), u""), WINBIO_E_INVALID_DEVICE_STATE);
    WINBIO_UUID got{};
    WINBIO_VERSION v{};
    ASSERT_EQ(si_->GetDataFormat(&pipe_, &got, &v), S_OK);
    EXPECT_EQ(std::memcmp(&got, &kFormat, 16), 0);
    EXPECT_EQ(v.MajorVersion, 1u);
    EXPECT_EQ(v.MinorVersion, 0u);
    size_t avail = 0, total = 0;
    ASSERT_EQ(si_->GetDatabaseSize(&pipe_, &avail, &total), S_OK);
    // A new database has no records, so all 100 places are available.
    EXPECT_EQ(avail, 100u);
    EXPECT_EQ(total, 0u);
    // Detach must close the database and free the context by itself, with no close_db first.
    ASSERT_EQ(si_->Detach(&pipe_), S_OK);  // closes (and purges) the open database
    EXPECT_EQ(pipe_.StorageHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(pipe_.StorageContext, nullptr);
    EXPECT_EQ(si_->Detach(&pipe_), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(si_->ClearContext(&pipe_), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(si_->Attach(nullptr), E_POINTER);
    EXPECT_EQ(open(), S_OK);
}

TEST_F(StorageEntries, AddRecordArgumentsInTheirOrder) {
    // The database is created with one index element, which the count-0 row below violates.
    ASSERT_EQ(create_db(1), S_OK);
    WINBIO_IDENTITY id = guid_identity(1), sid{}, wild = wildcard();
    sid.Type = WINBIO_ID_TYPE_SID;
    bytes tmpl = template_of(1, 1), short_tmpl(31, 1), payload(4, 2);
    uint32_t vec[1] = {5};
    struct c {
        WINBIO_IDENTITY* id;
        uint8_t finger;
        uint32_t* vec;
        size_t count;
        uint8_t* t;
        size_t tsize;
        uint8_t* p;
        size_t psize;
        HRESULT want;
    } cases[] = {
        {nullptr, 1, vec, 1, tmpl.data(), 32, nullptr, 0, E_POINTER},
        {&wild, 1, vec, 1, tmpl.data(), 32, nullptr, 0, E_INVALIDARG},
        {&id, 0, vec, 1, tmpl.data(), 32, nullptr, 0, E_INVALIDARG},
        {&id, 0xFF, vec, 1, tmpl.data(), 32, nullptr, 0, E_INVALIDARG},
        {&id, 1, vec, 1, tmpl.data(), 0, nullptr, 0, E_INVALIDARG},
        {&id, 1, vec, 1, nullptr, 32, nullptr, 0, E_INVALIDARG},
        {&id, 1, vec, 1, short_tmpl.data(), 31, nullptr, 0, E_INVALIDARG},
        {&id, 1, vec, 1, tmpl.data(), 32, nullptr, 4, E_POINTER},
        {&id, 1, vec, 0, tmpl.data(), 32, nullptr, 0, WINBIO_E_DATABASE_BAD_INDEX_VECTOR},
        {&id, 1, nullptr, 1, tmpl.data(), 32, nullptr, 0, E_POINTER},
        {&sid, 1, vec, 1, tmpl.data(), 32, payload.data(), 4, S_OK},
        {&id, 1, vec, 1, tmpl.data(), 32, nullptr, 0, S_OK},
    };
    for (const c& x : cases) {
        WINBIO_STORAGE_RECORD r{x.id, x.finger, x.vec, x.count, x.t, x.tsize, x.p, x.psize};
        EXPECT_EQ(si_->AddRecord(&pipe_, &r), x.want) << &x - cases;
    }
    EXPECT_EQ(si_->AddRecord(&pipe_, nullptr), E_POINTER);
    // The two accepted rows (SID with payload, GUID without) are already counted in the on-disk
    // header, so each add is written at once.
    EXPECT_EQ(header_on_disk().TotalRecordCount, 2u);
    ASSERT_EQ(close_db(), S_OK);
    WINBIO_STORAGE_RECORD r{&id, 1, vec, 1, tmpl.data(), 32, nullptr, 0};
    // With the database closed, even a valid record is refused for device state.
    EXPECT_EQ(si_->AddRecord(&pipe_, &r), WINBIO_E_INVALID_DEVICE_STATE);
}

TEST_F(StorageEntries, DeleteAndQueryIdentityRules) {
    ASSERT_EQ(create_db(), S_OK);
    WINBIO_IDENTITY bad_wild{}, null_type{};
    bad_wild.Type = WINBIO_ID_TYPE_WILDCARD;
    bad_wild.Value.Wildcard = 1;
    WINBIO_IDENTITY g = guid_identity(1);
    for (WINBIO_IDENTITY* id : {&bad_wild, &null_type}) {
        // A wildcard identity with a nonzero value, and an identity of type 0, are both rejected
        // as arguments by delete and query alike.
        EXPECT_EQ(si_->DeleteRecord(&pipe_, id, 1), E_INVALIDARG);
        EXPECT_EQ(si_->QueryBySubject(&pipe_, id, 1), E_INVALIDARG);
    }
    EXPECT_EQ(si_->DeleteRecord(&pipe_, &g, 0), E_INVALIDARG);
    EXPECT_EQ(si_->DeleteRecord(&pipe_, nullptr, 1), E_POINTER);
    // Deleting from an empty database reports NO_SUCH_RECORD and logs why.
    EXPECT_EQ(si_->DeleteRecord(&pipe_, &g, 1), WINBIO_E_DATABASE_NO_SUCH_RECORD);
    EXPECT_EQ(log_.count("no records or records had deleted"), 1u);
    EXPECT_EQ(si_->QueryByContent(&pipe_, 0, nullptr, 0), E_INVALIDARG);
    size_t n = 7;
    EXPECT_EQ(si_->GetRecordCount(&pipe_, &n), WINBIO_E_DATABASE_NO_RESULTS);
    // The count is overwritten with 0 even though the call fails, as _ResultSetGetCount does.
    EXPECT_EQ(n, 0u);
}

TEST_F(StorageEntries, EntriesThatOnlyCheck) {
    ASSERT_EQ(create_db(), S_OK);
    uint8_t send[64] = {}, recv[4] = {};
    size_t got = 0;
    uint32_t status = 0;
    for (uint32_t code : {0u, 7u, 0xFFFFFFFFu})
        EXPECT_EQ(si_->ControlUnit(&pipe_, code, send, 64, recv, 4, &got, &status), S_OK);
    EXPECT_EQ(si_->ControlUnit(&pipe_, 1, send, 63, recv, 4, &got, &status), E_INVALIDARG);
    EXPECT_EQ(si_->ControlUnit(&pipe_, 1, send, 64, recv, 5, &got, &status), E_INVALIDARG);
    EXPECT_EQ(si_->ControlUnit(&pipe_, 1, send, 64, recv, 4, nullptr, &status), E_POINTER);
    // The privileged variant accepts sizes the plain one refuses.
    EXPECT_EQ(si_->ControlUnitPrivileged(&pipe_, 1, send, 3, recv, 9, &got, &status), S_OK);
    // Only these three power events are accepted. Event 7 is rejected, and the resume event is
    // logged once by name.
    for (uint32_t ev : {4u, 10u, 18u}) EXPECT_EQ(si_->NotifyPowerChange(&pipe_, ev), S_OK);
    EXPECT_EQ(si_->NotifyPowerChange(&pipe_, 7), E_INVALIDARG);
    EXPECT_EQ(log_.count("PBT_APMRESUMEAUTOMATIC"), 1u);
    WINBIO_EXTENDED_STORAGE_INFO info{};
    // The extended-info buffer must be at least 12 bytes.
    EXPECT_EQ(si_->QueryExtendedInfo(&pipe_, &info, 11), E_INVALIDARG);
    ASSERT_EQ(si_->QueryExtendedInfo(&pipe_, &info, 12), S_OK);
    EXPECT_EQ(info.GenericStorageCapabilities, 4u);
    EXPECT_EQ(info.Factor, 8u);
    EXPECT_EQ(info.Specific.Fingerprint.Capabilities, 4u);
    EXPECT_EQ(si_->NotifyDatabaseChange(&pipe_, 1), S_OK);
    WINBIO_IDENTITY id = guid_identity(1);
    uint64_t r1 = 0, r2 = 0;
    WINBIO_STORAGE_RECORD rec{};
    EXPECT_EQ(si_->Reserved1(&pipe_, &id, &r1, &r2), S_OK);
    EXPECT_EQ(si_->Reserved1(&pipe_, &id, nullptr, &r2), E_POINTER);
    EXPECT_EQ(si_->Reserved2(&pipe_, nullptr), E_POINTER);
    EXPECT_EQ(si_->UpdateRecordBegin(&pipe_, &id, 1, &rec), S_OK);
    EXPECT_EQ(si_->UpdateRecordCommit(&pipe_, nullptr), E_POINTER);
    for (auto entry : {si_->PipelineInit, si_->PipelineCleanup, si_->Activate, si_->Deactivate})
        EXPECT_EQ(entry(&pipe_), S_OK);
    ASSERT_EQ(si_->Detach(&pipe_), S_OK);
    // After detach they report a wrong device state and log it.
    EXPECT_EQ(si_->Activate(&pipe_), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(si_->NotifyPowerChange(&pipe_, 4), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_GT(log_.count("Invalid device state."), 0u);
}

TEST_F(StorageEntries, EraseWipesTheMcuAndDeletesTheFileEvenWhenTheMcuFails) {
    WINBIO_UUID id = kDbId;
    ASSERT_EQ(create_db(), S_OK);
    ASSERT_EQ(close_db(), S_OK);
    ASSERT_EQ(si_->EraseDatabase(&pipe_, &id, path_.c_str(), u""), S_OK);
    EXPECT_EQ(mcu_.removed_all, 1);
    EXPECT_FALSE(zvp_file_exists(zv_db_host_path(path_)));
    // Once the file is gone, a second erase reports CANT_FIND rather than succeeding.
    EXPECT_EQ(si_->EraseDatabase(&pipe_, &id, path_.c_str(), u""), WINBIO_E_DATABASE_CANT_FIND);
    ASSERT_EQ(create_db(), S_OK);
    ASSERT_EQ(close_db(), S_OK);
    mcu_.refuse_all = true;  // the device is unplugged
    // The MCU wipe fails, the file is still deleted, and the MCU's error code is only logged.
    ASSERT_EQ(si_->EraseDatabase(&pipe_, &id, path_.c_str(), u""), S_OK);
    EXPECT_FALSE(zvp_file_exists(zv_db_host_path(path_)));
    EXPECT_EQ(log_.count("DeleteAllFWFinger error 0x8009800f"), 1u);
}

}  // namespace
