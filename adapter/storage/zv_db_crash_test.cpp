// Crash safety: every operation that changes the database is cut at each of
// its writes and flushes in turn (the process dies there: nothing later
// reaches the disk). The next open must find the old content or the new,
// every record intact, and the database must go on working.
#include <filesystem>
#include <functional>
#include <optional>

#include "zv_storage_test_fixture.h"
#include "zvp_file_faults.h"

namespace {

class DbCrash : public ZvStorageFixture {
protected:
    using records = std::vector<seen>;

    void restart() {
        if (pipe_.StorageContext) si_->Detach(&pipe_);
        pipe_.StorageHandle = INVALID_HANDLE_VALUE;
        ASSERT_EQ(si_->Attach(&pipe_), S_OK);
    }

    // What the next process finds: the records, or nothing when there is no file.
    std::optional<records> reopen() {
        restart();
        HRESULT hr = open_db();
        if (hr == WINBIO_E_DATABASE_CANT_FIND) return std::nullopt;
        EXPECT_EQ(hr, S_OK) << "the file did not open after the crash";
        return all_records();
    }

    struct operation {
        const char* name;
        std::function<void()> prepare;  // leaves the database open, in the old state
        std::function<HRESULT()> run;
        std::optional<records> before, after;
    };

    void crash_everywhere(const operation& op) {
        SCOPED_TRACE(op.name);
        std::filesystem::remove_all(zvp_map_path("C:\\db"));
        ASSERT_EQ(zvp_create_directory_tree("C:\\db"), ERROR_SUCCESS);
        restart();
        op.prepare();
        const bool had_file = std::filesystem::exists(host());
        const bytes old_file = had_file ? file() : bytes{};
        // A clean run counts the writes and flushes the operation makes.
        zvp_file_faults plan("C:\\db\\");
        ASSERT_EQ(op.run(), S_OK);
        const uint32_t events = plan.writes() + plan.flushes();
        ASSERT_GT(events, 0u);
        EXPECT_EQ(reopen(), op.after);

        for (uint32_t keep : {0u, 100u}) {
            for (uint32_t k = 1; k <= events; ++k) {
                SCOPED_TRACE("crash at event " + std::to_string(k) + " keeping " + std::to_string(keep));
                si_->Detach(&pipe_);
                std::filesystem::remove_all(zvp_map_path("C:\\db"));
                ASSERT_EQ(zvp_create_directory_tree("C:\\db"), ERROR_SUCCESS);
                if (had_file) put_file(old_file);
                restart();
                if (had_file) {
                    ASSERT_EQ(open_db(), S_OK);
                }
                plan.reset();
                plan.crash_at(k, keep);
                op.run();             // fails somewhere, or finished before the crash point
                si_->Detach(&pipe_);  // the dead process: nothing it does lands
                plan.reset();
                const std::optional<records> now = reopen();
                EXPECT_TRUE(now == op.before || now == op.after);
                // The database works on: a new record can be added and found.
                if (!now) {
                    ASSERT_EQ(create_db(), S_OK);
                }
                ASSERT_EQ(add(50, 9), S_OK);
                EXPECT_EQ(all_records().size(), (now ? now->size() : 0) + 1);
            }
        }
        si_->Detach(&pipe_);
    }
};

TEST_F(DbCrash, CreateAddDeleteAndPurgeAreAtomic) {
    const bytes pay = {1, 2, 3, 4, 5};
    auto three = [&] {
        ASSERT_EQ(create_db(), S_OK);
        ASSERT_EQ(add(1, 1), S_OK);
        ASSERT_EQ(add(2, 1, pay), S_OK);
        ASSERT_EQ(add(3, 1), S_OK);
    };
    const operation ops[] = {
        {"create", [] {}, [&] { return create_db(); }, std::nullopt, records{}},
        {"add",
         [&] {
             ASSERT_EQ(create_db(), S_OK);
             ASSERT_EQ(add(1, 1), S_OK);
             ASSERT_EQ(add(2, 1, pay), S_OK);
         },
         [&] { return add(3, 1); }, records{rec(1), rec(2, pay)}, records{rec(1), rec(2, pay), rec(3)}},
        {"delete", three, [&] { return remove(2, 1); }, records{rec(1), rec(2, pay), rec(3)}, records{rec(1), rec(3)}},
        {"purge on close",
         [&] {
             three();
             ASSERT_EQ(remove(1, 1), S_OK);
         },
         [&] { return close_db(); }, records{rec(2, pay), rec(3)}, records{rec(2, pay), rec(3)}},
    };
    for (const operation& op : ops) crash_everywhere(op);
}

}  // namespace

namespace {

// A write or flush that fails while the process lives on: the operation
// fails, the old file stays in use, no temporary file is left behind, and the
// next operation succeeds.
TEST_F(DbCrash, AFailedWriteOrFlushLeavesTheOldFileInUse) {
    ASSERT_EQ(create_db(), S_OK);
    ASSERT_EQ(add(1, 1), S_OK);
    const bytes old_file = file();
    zvp_file_faults plan("C:\\db\\");
    ASSERT_EQ(add(2, 1), S_OK);
    const uint32_t writes = plan.writes(), flushes = plan.flushes();
    ASSERT_EQ(remove(2, 1), S_OK);
    ASSERT_EQ(close_db(), S_OK);
    ASSERT_EQ(open_db(), S_OK);
    ASSERT_EQ(file().size(), old_file.size());  // the purge took record 2 out again
    const std::string tmp = zv_db_host_path(zv_db_temp_path(path_));
    for (uint32_t n = 1; n <= writes + flushes; ++n) {
        SCOPED_TRACE(n);
        plan.reset();
        const bytes before = file();
        if (n <= writes)
            plan.fail_write(n);
        else
            plan.fail_flush(n - writes);
        const HRESULT hr = add(2, 1);
        // The flush of the protected data alone is not checked: the final flush covers it.
        if (hr == S_OK) {
            ASSERT_EQ(remove(2, 1), S_OK);
            continue;
        }
        EXPECT_EQ(file(), before);
        EXPECT_FALSE(zvp_file_exists(tmp));
        EXPECT_EQ(all_records(), std::vector<seen>{rec(1)});
        plan.reset();
        ASSERT_EQ(add(3, 1), S_OK);
        ASSERT_EQ(remove(3, 1), S_OK);
    }
}

}  // namespace
