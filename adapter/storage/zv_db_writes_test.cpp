// What reaches the disk: reads write nothing, and each change flushes its
// new file and the folder of the rename once each (a delete also flushes the
// pending-change mark that names its removals before the reader is touched).
#include "zv_storage_test_fixture.h"
#include "zvp_file_faults.h"

namespace {

class DbWrites : public ZvStorageFixture {};

TEST_F(DbWrites, OpenQueriesAndACloseWithoutDeletionsWriteNothing) {
    ASSERT_EQ(create_db(), S_OK);
    ASSERT_EQ(add(1, 1), S_OK);
    ASSERT_EQ(add(2, 1), S_OK);
    ASSERT_EQ(close_db(), S_OK);
    const bytes before = file();
    zvp_file_faults plan("C:\\db\\");
    ASSERT_EQ(open_db(), S_OK);
    EXPECT_EQ(all_records().size(), 2u);
    EXPECT_EQ(all_records(true).size(), 2u);
    size_t avail = 0, total = 0;
    EXPECT_EQ(si_->GetDatabaseSize(&pipe_, &avail, &total), S_OK);
    EXPECT_EQ(add(1, 1), WINBIO_E_DUPLICATE_ENROLLMENT);
    EXPECT_EQ(remove(3, 1), WINBIO_E_DATABASE_NO_SUCH_RECORD);
    ASSERT_EQ(close_db(), S_OK);
    EXPECT_EQ(plan.writes(), 0u);
    EXPECT_EQ(plan.flushes(), 0u);
    EXPECT_EQ(plan.folder_flushes(), 0u);
    EXPECT_EQ(file(), before);
    EXPECT_FALSE(zvp_file_exists(zv_db_host_path(zv_db_temp_path(path_))));
}

TEST_F(DbWrites, EachChangeFlushesItsNewFileAndTheFolderOnce) {
    const struct change {
        const char* what;
        std::function<HRESULT()> run;
        size_t flushes;  // of files, and of the folder after a rename
    } changes[] = {
        {"create", [&] { return create_db(); }, 1},
        {"add", [&] { return add(1, 1); }, 1},
        {"second add", [&] { return add(2, 1); }, 1},
        {"delete", [&] { return remove(1, 1); }, 2},
        {"wildcard delete",
         [&] {
             WINBIO_IDENTITY any = wildcard();
             return si_->DeleteRecord(&pipe_, &any, WINBIO_SUBTYPE_ANY);
         },
         2},
        {"purge on close", [&] { return close_db(); }, 1},
    };
    zvp_file_faults plan("C:\\db\\");
    for (const change& c : changes) {
        SCOPED_TRACE(c.what);
        plan.reset();
        ASSERT_EQ(c.run(), S_OK);
        EXPECT_EQ(plan.flushes(), c.flushes);
        EXPECT_EQ(plan.folder_flushes(), c.flushes);
    }
    EXPECT_EQ(file().size(), 1104u);
}

}  // namespace
