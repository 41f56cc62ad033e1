// Two handles on one database: a second unit of this process, or another
// process. Every change renames a new file into place; the other handle must
// follow it (or refuse), never list what was deleted, never bring a deleted
// record back and never drop one another handle added.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "zv_db_lock.h"
#include "zv_storage_test_fixture.h"
#include "zvp_file_faults.h"

namespace {

class DbHandles : public ZvStorageFixture {
protected:
    using records = std::vector<seen>;
    static records with(records r, const seen& s) {
        r.push_back(s);
        return r;
    }

    void SetUp() override {
        ZvStorageFixture::SetUp();
        b_.StorageHandle = INVALID_HANDLE_VALUE;
        b_.SensorHandle = pipe_.SensorHandle;
        b_.StorageInterface = si_;
        ASSERT_EQ(si_->Attach(&b_), S_OK);
    }
    void TearDown() override {
        if (b_.StorageContext) si_->Detach(&b_);
        ZvStorageFixture::TearDown();
    }

    // Runs f on the second unit: the fixture's helpers work on pipe_.
    template <class F>
    auto on_b(F f) {
        std::swap(pipe_, b_);
        auto r = f();
        std::swap(pipe_, b_);
        return r;
    }
    std::vector<seen> records_of_b(bool by_subject = false) {
        return on_b([&] { return all_records(by_subject); });
    }
    // What a unit opening the file now finds.
    std::vector<seen> fresh_view() {
        WINBIO_PIPELINE c{};
        c.StorageHandle = INVALID_HANDLE_VALUE;
        c.StorageInterface = si_;
        EXPECT_EQ(si_->Attach(&c), S_OK);
        std::swap(pipe_, c);
        std::vector<seen> out;
        if (open_db() == S_OK) out = all_records();
        si_->Detach(&pipe_);
        std::swap(pipe_, c);
        return out;
    }
    void three_records_open_twice() {
        ASSERT_EQ(create_db(), S_OK);
        for (uint32_t s = 1; s <= 3; ++s) ASSERT_EQ(add(s, 1), S_OK);
        ASSERT_EQ(on_b([&] { return open_db(); }), S_OK);
    }

    WINBIO_PIPELINE b_{};
};

TEST_F(DbHandles, ASecondUnitFollowsEveryChangeOfTheFirst) {
    three_records_open_twice();
    // A deletes: B's queries stop listing the record, by content and by subject.
    ASSERT_EQ(remove(2, 1), S_OK);
    EXPECT_EQ(records_of_b(), (records{rec(1), rec(3)}));
    EXPECT_EQ(records_of_b(true), (records{rec(1), rec(3)}));
    // B adds: A's delete stays, and A sees B's record.
    ASSERT_EQ(on_b([&] { return add(4, 1); }), S_OK);
    EXPECT_EQ(all_records(), (records{rec(1), rec(3), rec(4)}));
    // A adds: B's duplicate check sees it.
    ASSERT_EQ(add(5, 1), S_OK);
    EXPECT_EQ(on_b([&] { return add(5, 1); }), WINBIO_E_DUPLICATE_ENROLLMENT);
    // B deletes: A finds nothing left to delete and asks the MCU nothing.
    ASSERT_EQ(on_b([&] { return remove(1, 1); }), S_OK);
    EXPECT_EQ(remove(1, 1), WINBIO_E_DATABASE_NO_SUCH_RECORD);
    EXPECT_EQ(mcu_.removed, (std::vector<bytes>{template_of(2, 1), template_of(1, 1)}));
    // A closes and purges (a new file again): B follows that one too.
    ASSERT_EQ(close_db(), S_OK);
    size_t avail = 0, total = 0;
    ASSERT_EQ(on_b([&] { return si_->GetDatabaseSize(&pipe_, &avail, &total); }), S_OK);
    EXPECT_EQ(avail, 97u);
    EXPECT_EQ(total, 3u);
    ASSERT_EQ(on_b([&] { return add(6, 1); }), S_OK);
    const records want = {rec(3), rec(4), rec(5), rec(6)};
    EXPECT_EQ(records_of_b(), want);
    EXPECT_EQ(fresh_view(), want);
}

// While A is inside a change (here: its delete waits on the MCU, holding the
// lock), B's operations fail at once and write nothing; afterwards B follows
// A's file, so B's change keeps A's delete.
TEST_F(DbHandles, AChangeInProgressRefusesTheOtherUnitAtOnce) {
    three_records_open_twice();
    const bytes before = file();
    mcu_.during_removal = [&] {
        mcu_.during_removal = nullptr;
        EXPECT_EQ(on_b([&] { return add(4, 1); }), WINBIO_E_DATABASE_READ_ERROR);
        EXPECT_EQ(on_b([&] { return remove(3, 1); }), WINBIO_E_DATABASE_READ_ERROR);
        EXPECT_EQ(on_b([&] { return si_->QueryByContent(&pipe_, WINBIO_SUBTYPE_ANY, nullptr, 0); }),
                  WINBIO_E_DATABASE_READ_ERROR);
        EXPECT_EQ(file(), before);
    };
    ASSERT_EQ(remove(2, 1), S_OK);
    EXPECT_EQ(mcu_.removed.size(), 1u);  // B's delete never reached the MCU
    ASSERT_EQ(on_b([&] { return add(4, 1); }), S_OK);
    EXPECT_EQ(fresh_view(), (records{rec(1), rec(3), rec(4)}));
}

// A file B cannot follow (missing, or not a database) is refused by every
// operation that would read it, and nothing is written; once a sound file is
// back, B follows it.
TEST_F(DbHandles, AFileTheOtherUnitCannotFollowIsRefused) {
    three_records_open_twice();
    ASSERT_EQ(add(4, 1), S_OK);  // B's file is no longer the database
    const bytes good = file();
    struct bad {
        const char* what;
        std::optional<bytes> contents;  // none: the file is gone
        HRESULT hr;
    } cases[] = {
        {"missing", std::nullopt, WINBIO_E_DATABASE_CANT_FIND},
        {"garbage", bytes(1500, 0x5A), WINBIO_E_DATABASE_CORRUPTED},
        {"truncated", bytes(good.begin(), good.end() - 10), WINBIO_E_DATABASE_CORRUPTED},
    };
    for (const bad& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.contents)
            replace_file(*c.contents);
        else
            std::filesystem::remove(host());
        WINBIO_IDENTITY any = wildcard();
        EXPECT_EQ(on_b([&] { return si_->QueryBySubject(&pipe_, &any, WINBIO_SUBTYPE_ANY); }), c.hr);
        EXPECT_EQ(on_b([&] { return si_->QueryByContent(&pipe_, WINBIO_SUBTYPE_ANY, nullptr, 0); }), c.hr);
        EXPECT_EQ(on_b([&] { return add(5, 1); }), c.hr);
        EXPECT_EQ(on_b([&] { return remove(1, 1); }), c.hr);
        EXPECT_TRUE(mcu_.removed.empty());
        if (c.contents) {
            EXPECT_EQ(file(), *c.contents);
        }
        replace_file(good);
        EXPECT_EQ(records_of_b(), (records{rec(1), rec(2), rec(3), rec(4)}));
        on_b([&] { return close_db(); });
        ASSERT_EQ(on_b([&] { return open_db(); }), S_OK);
        ASSERT_EQ(add(9, 1), S_OK);  // B's file is stale again
        ASSERT_EQ(remove(9, 1), S_OK);
        mcu_.removed.clear();
    }
}

// A unit that dies in the middle of a change (nothing it does after the
// crash point reaches the disk, and its handles go with it) leaves the other
// unit a whole database: the old one or the new, and the other unit's next
// change lands on it.
TEST_F(DbHandles, AUnitThatDiesMidChangeLeavesTheOtherAWholeDatabase) {
    struct change {
        const char* what;
        std::function<HRESULT()> run;
        records before, after;
    } changes[] = {
        {"add", [&] { return add(3, 1); }, {rec(1), rec(2)}, {rec(1), rec(2), rec(3)}},
        {"delete", [&] { return remove(2, 1); }, {rec(1), rec(2)}, {rec(1)}},
    };
    for (const change& c : changes) {
        for (uint32_t k = 1;; ++k) {
            SCOPED_TRACE(std::string(c.what) + ", crash at event " + std::to_string(k));
            if (pipe_.StorageContext) si_->Detach(&pipe_);
            si_->Detach(&b_);
            std::filesystem::remove_all(zvp_map_path("C:\\db"));
            ASSERT_EQ(zvp_create_directory_tree("C:\\db"), ERROR_SUCCESS);
            pipe_.StorageHandle = b_.StorageHandle = INVALID_HANDLE_VALUE;
            ASSERT_EQ(si_->Attach(&pipe_), S_OK);
            ASSERT_EQ(si_->Attach(&b_), S_OK);
            ASSERT_EQ(create_db(), S_OK);
            ASSERT_EQ(add(1, 1), S_OK);
            ASSERT_EQ(add(2, 1), S_OK);
            ASSERT_EQ(on_b([&] { return open_db(); }), S_OK);
            zvp_file_faults plan("C:\\db\\");
            plan.crash_at(k);
            const HRESULT hr = c.run();
            const bool crashed = plan.crashed();
            si_->Detach(&pipe_);  // the dead unit: its handles close, its locks go
            plan.reset();
            ASSERT_EQ(on_b([&] { return add(4, 1); }), S_OK);
            if (!crashed) {
                EXPECT_EQ(hr, S_OK);
            }
            const records now = records_of_b();
            EXPECT_TRUE(now == with(c.before, rec(4)) || now == with(c.after, rec(4)));
            EXPECT_EQ(fresh_view(), now);
            if (!crashed) break;  // the change finished before the crash point
        }
    }
}

// Two creates of one database at once share the temporary name: a create
// never removes a temporary file that is still locked (the other create's,
// in progress), and fails instead; only the file a create wrote is put in place.
TEST_F(DbHandles, ACreateNeverTakesAwayAnotherCreatesFile) {
    const std::string tmp = zv_db_host_path(zv_db_temp_path(path_));
    zvp_file* other = zvp_file_open(tmp, ZVP_FILE_READ | ZVP_FILE_WRITE,
                                    ZVP_SHARE_READ | ZVP_SHARE_WRITE | ZVP_SHARE_DELETE, ZVP_CREATE_NEW, 0, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(zvp_file_lock(other, 0, 80));
    EXPECT_EQ(create_db(), WINBIO_E_DATABASE_CANT_CREATE);
    EXPECT_TRUE(zvp_file_named_by(other, tmp));
    EXPECT_FALSE(zvp_file_exists(zv_db_host_path(path_)));
    zvp_file_close(other);  // a create that died: its file is left, unlocked
    ASSERT_EQ(create_db(), S_OK);
    EXPECT_FALSE(zvp_file_exists(tmp));
}

// Another process: its changes are followed the same way, and when it dies
// holding the lock (here inside a delete, after the MCU removal and before
// the flag lands) the lock goes with it and the file is the one before.
TEST_F(DbHandles, AnotherProcessIsFollowedAndItsDeathReleasesTheLock) {
    three_records_open_twice();
    si_->Detach(&b_);
    auto in_child = [&](const std::function<int()>& body) {
        const pid_t pid = zvp_fork_for_testing();
        if (pid == 0) _exit(si_->Attach(&b_) == S_OK ? body() : 10);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const int changed = in_child([&] {
        if (on_b([&] { return open_db(); }) != S_OK) return 1;
        if (on_b([&] { return add(4, 1); }) != S_OK) return 2;
        if (on_b([&] { return remove(1, 1); }) != S_OK) return 3;
        return on_b([&] { return close_db(); }) == S_OK ? 0 : 4;  // purges: one more new file
    });
    ASSERT_EQ(changed, 0);
    EXPECT_EQ(all_records(), (records{rec(2), rec(3), rec(4)}));

    const bytes before = file();
    const int died = in_child([&] {
        mcu_.during_removal = [] { _exit(9); };
        on_b([&] { return open_db(); });
        on_b([&] { return remove(2, 1); });
        return 0;
    });
    ASSERT_EQ(died, 9);
    EXPECT_EQ(file(), before);
    ASSERT_EQ(add(5, 1), S_OK);
    EXPECT_EQ(fresh_view(), (records{rec(2), rec(3), rec(4), rec(5)}));
}

// The file a commit puts in place is locked before it takes the path and
// stays locked until the committing operation ends: another handle finds the
// path naming a new file but cannot take it while that operation still runs,
// and follows it once the lock is gone.
TEST_F(DbHandles, TheFileACommitPutsInPlaceIsLockedUntilItsOperationEnds) {
    three_records_open_twice();
    struct opened {
        zvp_file* f = nullptr;
        zv_db_image_ptr image;
        ~opened() { zvp_file_close(f); }
    } a, b;
    ZV_DB_FILE_HEADER h{};
    ASSERT_EQ(_OpenDatabase(path_, &a.f, &h, &a.image), S_OK);
    ASSERT_EQ(_OpenDatabase(path_, &b.f, &h, &b.image), S_OK);
    {
        zv_db_range_lock lock_a(path_.c_str(), &a.f, &a.image);
        ASSERT_EQ(lock_a.status(), S_OK);
        zv_db_image_ptr next;
        ASSERT_EQ(zv_db_image_flag(*a.image, {a.image->records[1]}, &next), S_OK);
        ASSERT_EQ(lock_a.commit(next, {0, 0, 0, 0}), S_OK);
        zv_db_range_lock lock_b(path_.c_str(), &b.f, &b.image);
        EXPECT_EQ(lock_b.status(), WINBIO_E_DATABASE_READ_ERROR) << "the new file's lock is still held";
    }
    zv_db_range_lock lock_b(path_.c_str(), &b.f, &b.image);
    ASSERT_EQ(lock_b.status(), S_OK);
    EXPECT_EQ(b.image->header.DeletedRecordCount, 1u) << "b follows the committed file";
}

}  // namespace
