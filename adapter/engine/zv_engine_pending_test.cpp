// The pending-change mark at pipeline initialisation: what a failure left
// half done is settled and logged, a mark that is not this database's is
// refused, and a change another process still holds is left alone.
// GCC 12 misreads the fixture's answer copy once it is inlined here (a bound
// of 2^64 - 4 that no path reaches).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
#include "zv_engine_test_fixture.h"
#include "zv_pending_mark_file.h"
#include "zvp_dataprotect.h"

namespace {

constexpr const char* kDb = "C:\\db\\unit.dat";
constexpr uint8_t kRefused = 0x0A;

class ZvEnginePending : public ZvEngineFixture {
protected:
    std::vector<zv_pending_change> pending() {
        std::vector<zv_pending_change> out;
        zv_pending_mark_read(kDb, &out);
        return out;
    }
    bool mark_exists() { return zvp_file_exists(zv_pending_mark_path(kDb)); }
    // Pipeline initialisation with the reader holding `count` templates.
    void init(uint8_t count) {
        mcu_->answers[ZV_SC_CMD_MCU_ENROLL_COUNT] = {0, {count}};
        ASSERT_EQ(engine_->PipelineInit(&pipe_), S_OK);
    }
    std::vector<std::vector<uint8_t>> removals() {
        std::vector<std::vector<uint8_t>> out;
        for (size_t i = 0; i < mcu_->commands.size(); ++i)
            if (mcu_->commands[i] == ZV_SC_CMD_ENROLL_REMOVE) out.push_back(mcu_->request_data[i]);
        return out;
    }
};

// A commit the reader may have kept and a removal whose answer was lost: both
// stay named, and the next start removes the template and finishes the delete.
// A removal the reader refused leaves nothing named: it still holds the
// template the live record names.
TEST_F(ZvEnginePending, InitSettlesAnUnstoredEnrollmentAndAnUnfinishedDeleteAndLogsTheRepairs) {
    ASSERT_EQ(enroll(sid_identity(1), 1, 0x11), S_OK);
    EXPECT_FALSE(mark_exists()) << "a stored enrollment leaves nothing pending";

    mcu_->answers[ZV_SC_CMD_COMMIT_ENROLLMENT] = {kRefused, {}};
    EXPECT_EQ(enroll(sid_identity(2), 1, 0x22), WINBIO_E_INVALID_DEVICE_STATE);
    mcu_->answers.erase(ZV_SC_CMD_COMMIT_ENROLLMENT);
    engine_->DiscardEnrollment(&pipe_);
    mcu_->answers[ZV_SC_CMD_ENROLL_REMOVE] = {kRefused, {}};
    WINBIO_IDENTITY first = sid_identity(1);
    EXPECT_EQ(storage_->DeleteRecord(&pipe_, &first, 1), WINBIO_E_INVALID_DEVICE_STATE);
    ASSERT_EQ(pending().size(), 1u) << "a refused removal is settled at once";
    mcu_->answers[ZV_SC_CMD_ENROLL_REMOVE] = {0, {}, true};
    EXPECT_EQ(storage_->DeleteRecord(&pipe_, &first, 1), WINBIO_E_INVALID_DEVICE_STATE);
    mcu_->answers.erase(ZV_SC_CMD_ENROLL_REMOVE);
    ASSERT_EQ(pending().size(), 2u);
    EXPECT_EQ(host_records(), 1u);

    mcu_->commands.clear();
    mcu_->request_data.clear();
    init(1);
    EXPECT_EQ(removals(), (std::vector<std::vector<uint8_t>>{template_id(0x22), template_id(0x11), template_id(0x11)}))
        << "the commit's template, then the delete's (again by the deletion itself)";
    EXPECT_EQ(host_records(), 0u);
    EXPECT_FALSE(mark_exists());
    EXPECT_TRUE(logged("Repaired: removed the reader's template of an enrollment never stored"));
    EXPECT_TRUE(logged("Repaired: finished an interrupted delete"));

    mcu_->commands.clear();
    init(1);  // nothing pending any more: nothing sent, nothing written
    EXPECT_EQ(mcu_->count(ZV_SC_CMD_ENROLL_REMOVE), 0u);
}

// A mark forged, copied from another database or sealed by another account
// names nothing that is acted on: it is removed and the reader is not told.
TEST_F(ZvEnginePending, AMarkNotSealedForThisDatabaseIsRefused) {
    ASSERT_EQ(enroll(sid_identity(1), 1, 0x11), S_OK);
    zv_pending_change c{};
    c.kind = ZV_PENDING_DELETE;
    c.subfactor = 1;
    c.identity = sid_identity(1);
    std::memcpy(c.template_id, template_id(0x11).data(), 32);
    const std::string mark = zvp_map_path(zv_pending_mark_path(kDb));
    // The mark's plaintext as written by hand: magic, version, count, entries.
    auto list_of = [](const zv_pending_change& e, uint8_t subfactor) {
        std::vector<uint8_t> p = {'Z', 'V', 'P', 'M', 1, 0, 1, 0, e.kind, subfactor};
        const auto* id = reinterpret_cast<const uint8_t*>(&e.identity);
        p.insert(p.end(), id, id + sizeof e.identity);
        p.insert(p.end(), e.template_id, e.template_id + 32);
        return p;
    };
    auto seal_plain = [&](const std::vector<uint8_t>& plain) {
        const std::string entropy = std::string("zerinfp pending-change mark\n") + kDb;
        std::vector<uint8_t> sealed;
        ASSERT_EQ(zvp_protect(ZVP_SCOPE_ACCOUNT, plain.data(), static_cast<uint32_t>(plain.size()),
                              reinterpret_cast<const uint8_t*>(entropy.data()), static_cast<uint32_t>(entropy.size()),
                              nullptr, &sealed),
                  0);
        std::FILE* f = std::fopen(mark.c_str(), "wb");
        std::fwrite(sealed.data(), 1, sealed.size(), f);
        std::fclose(f);
    };
    struct Case {
        const char* what;
        std::function<void()> write;
    } cases[] = {
        {"bytes that are no seal",
         [&] {
             std::FILE* f = std::fopen(mark.c_str(), "wb");
             std::fputs("forged", f);
             std::fclose(f);
         }},
        {"another database's mark",
         [&] {
             ASSERT_EQ(zv_pending_mark_write("C:\\db\\other.dat", {c}), 0);
             std::filesystem::rename(zvp_map_path(zv_pending_mark_path("C:\\db\\other.dat")), mark);
         }},
        // Sealed for this database by this account, but not a list this
        // code writes: a delete of a finger numbered 0, and a list with
        // bytes after its last entry.
        {"a sealed entry of no finger", [&] { seal_plain(list_of(c, 0)); }},
        {"a sealed list longer than its count",
         [&] {
             std::vector<uint8_t> p = list_of(c, 1);
             p.push_back(0);
             seal_plain(p);
         }},
        {"another account's mark",
         [&] {
             zvp_protect_set_account_for_testing("someone-else");
             ASSERT_EQ(zv_pending_mark_write(kDb, {c}), 0);
             zvp_protect_set_account_for_testing("");
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_NO_FATAL_FAILURE(k.write());
        ASSERT_TRUE(mark_exists());
        mcu_->commands.clear();
        init(1);
        EXPECT_EQ(mcu_->count(ZV_SC_CMD_ENROLL_REMOVE), 0u);
        EXPECT_EQ(host_records(), 1u);
        EXPECT_FALSE(mark_exists());
        EXPECT_TRUE(logged("Pending-change mark refused"));
    }
}

// Another process holds the mark's lock (its change is still running): the
// start leaves the change alone instead of removing a template that process
// is about to store, and settles it once the lock is free.
TEST_F(ZvEnginePending, AChangeAnotherProcessStillHoldsIsLeftForItToFinish) {
    mcu_->answers[ZV_SC_CMD_COMMIT_ENROLLMENT] = {kRefused, {}};
    EXPECT_EQ(enroll(sid_identity(2), 1, 0x22), WINBIO_E_INVALID_DEVICE_STATE);
    mcu_->answers.erase(ZV_SC_CMD_COMMIT_ENROLLMENT);
    ASSERT_EQ(pending().size(), 1u);

    int32_t err = 0;
    zvp_file* other = zvp_file_open(zv_pending_mark_path(kDb) + ".lock", ZVP_FILE_READ | ZVP_FILE_WRITE,
                                    ZVP_SHARE_READ | ZVP_SHARE_WRITE | ZVP_SHARE_DELETE, ZVP_OPEN_ALWAYS, 0, &err);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(zvp_file_lock(other, 0, 1));
    mcu_->commands.clear();
    init(0);
    EXPECT_EQ(mcu_->count(ZV_SC_CMD_ENROLL_REMOVE), 0u);
    EXPECT_EQ(pending().size(), 1u);
    EXPECT_TRUE(logged("another process is changing the templates"));

    zvp_file_unlock(other, 0, 1);
    zvp_file_close(other);
    init(1);
    EXPECT_EQ(removals(), (std::vector<std::vector<uint8_t>>{template_id(0x22)}));
    EXPECT_FALSE(mark_exists());
}

// Nor does a delete or an enrollment start beside another process's change:
// the reader is not told, the record stays and no mark is written.
TEST_F(ZvEnginePending, NoChangeStartsWhileAnotherProcessHoldsTheMark) {
    ASSERT_EQ(enroll(sid_identity(1), 1, 0x11), S_OK);
    int32_t err = 0;
    zvp_file* other = zvp_file_open(zv_pending_mark_path(kDb) + ".lock", ZVP_FILE_READ | ZVP_FILE_WRITE,
                                    ZVP_SHARE_READ | ZVP_SHARE_WRITE | ZVP_SHARE_DELETE, ZVP_OPEN_ALWAYS, 0, &err);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(zvp_file_lock(other, 0, 1));
    mcu_->commands.clear();
    EXPECT_EQ(enroll(sid_identity(2), 2, 0x22), WINBIO_E_DATABASE_READ_ERROR);
    WINBIO_IDENTITY stored = sid_identity(1);
    EXPECT_EQ(storage_->DeleteRecord(&pipe_, &stored, 1), WINBIO_E_DATABASE_READ_ERROR);
    EXPECT_EQ(mcu_->count(ZV_SC_CMD_ENROLL_REMOVE), 0u);
    EXPECT_EQ(mcu_->count(ZV_SC_CMD_COMMIT_ENROLLMENT), 0u);
    EXPECT_EQ(host_records(), 1u);
    EXPECT_FALSE(mark_exists());
    zvp_file_unlock(other, 0, 1);
    zvp_file_close(other);
}

}  // namespace
