// The host's template database and the reader's templates stay in step
// across failures and crashes: a commit whose record cannot be stored takes
// its template off the reader again, and a delete or a commit cut by a crash
// at any point (any write or flush of the database folder, or just before or
// after any template command reaches the reader) is settled by the next
// start, which finds both sides naming the same templates.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include "bio_stack_fixture.h"
#include "zv_mcu_tag.h"
#include "zvp_file_faults.h"

namespace {

namespace fs = std::filesystem;
using records = std::vector<std::pair<uint8_t, uint8_t>>;
using id_set = std::set<std::vector<uint8_t>>;

constexpr uint8_t kAnn = 0x21, kBob = 0x22;
constexpr const char* kDbFolder = "C:\\zerinova\\WinBioDatabase\\";
constexpr uint8_t kTemplateCommands[] = {0xA3 /* commit */, 0xA8 /* remove */, 0xAC /* remove all */};
constexpr uint8_t kExecFail = 0x0A;

std::string mark_of_database() { return zvp_map_path(std::string(kBioDatabase) + ".pending"); }

// On each adapter library.
class BioConsistency : public BioStackOnEach {
protected:
    // The templates each side names: the host's records (the stored
    // identifier, or the enhanced library's tag of the identity and finger)
    // and the reader's slots.
    id_set host_ids() {
        std::vector<zvp_bio_record> all;
        zvp_bio_enumerate(unit_, &all);
        id_set out;
        for (const zvp_bio_record& r : all) {
            if (!library().enhanced) {
                out.insert(r.template_blob);
                continue;
            }
            std::vector<uint8_t> tag(ZV_MCU_TAG_LEN);
            EXPECT_TRUE(zv_mcu_finger_tag(r.identity, r.subfactor, tag.data()));
            out.insert(tag);
        }
        return out;
    }
    id_set reader_ids() {
        id_set out;
        for (const auto& slot : r_->moc.state().slots)
            if (slot) out.emplace(slot->id.begin(), slot->id.end());
        return out;
    }
    void expect_in_step() {
        EXPECT_EQ(host_ids(), reader_ids()) << "host records and reader templates differ";
        EXPECT_FALSE(fs::exists(mark_of_database())) << "a pending change was left unsettled";
    }
    void enroll_ok(uint8_t who, uint8_t finger, const std::string& touch) {
        ASSERT_EQ(enroll(bio_account(who), finger, touch).committed, S_OK) << touch;
    }
    // An enrollment whose touches are all taken, waiting for its commit.
    void captured(uint8_t finger, const std::string& touch) {
        touch_with(touch);
        ASSERT_EQ(zvp_bio_enroll_begin(unit_, finger), S_OK);
        for (uint8_t i = 0; i < kEnrollTouches; ++i) {
            zvp_bio_touch t;
            const HRESULT hr = zvp_bio_enroll_capture(unit_, &t);
            ASSERT_TRUE(hr == S_OK || hr == WINBIO_I_MORE_DATA) << std::hex << hr;
        }
    }
};

// A commit whose record cannot be stored: the reader's template goes again,
// so the same finger enrolls afterwards.
TEST_P(BioConsistency, ACommitWhoseRecordCannotBeStoredLeavesNoTemplateBehind) {
    struct Case {
        const char* what;
        std::function<std::function<void()>(zvp_file_faults&)> arm;  // returns the undo
    } cases[] = {
        {"a write fault",
         [](zvp_file_faults& f) {
             f.fail_write(2);  // the first write of the new database file (the mark is the first)
             return std::function<void()>([] {});
         }},
        {"a failed flush",
         [](zvp_file_faults& f) {
             f.fail_flush(2);
             return std::function<void()>([] {});
         }},
        {"the database locked by another handle once the reader committed",
         [this](zvp_file_faults&) {
             auto other = std::make_shared<zvp_file*>(nullptr);
             vr_reader::handler inner = r_->reader.command_handler(0xA3);
             r_->reader.on_command(0xA3, [inner, other](const vr_command& c) {
                 vr_answer a = inner(c);
                 int32_t err = 0;
                 *other =
                     zvp_file_open(kBioDatabase, ZVP_FILE_READ | ZVP_FILE_WRITE,
                                   ZVP_SHARE_READ | ZVP_SHARE_WRITE | ZVP_SHARE_DELETE, ZVP_OPEN_EXISTING, 0, &err);
                 EXPECT_TRUE(*other && zvp_file_lock(*other, 0, 80));
                 return a;
             });
             return std::function<void()>([this, inner, other] {
                 r_->reader.on_command(0xA3, inner);
                 if (*other) zvp_file_close(*other);
             });
         }},
    };
    enroll_ok(kAnn, 1, "ann-1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(captured(2, "ann-2"));
        HRESULT committed;
        {
            zvp_file_faults plan(kDbFolder);
            const std::function<void()> undo = c.arm(plan);
            committed = zvp_bio_enroll_commit(unit_, bio_account(kAnn), 2);
            undo();
        }
        EXPECT_TRUE(FAILED(committed)) << std::hex << committed;
        EXPECT_EQ(host_records(), (records{{kAnn, 1}}));
        EXPECT_EQ(mcu_fingers(), (std::vector<std::string>{"ann-1"}));
        expect_in_step();
    }
    enroll_ok(kAnn, 2, "ann-2");  // not refused as a duplicate
    WINBIO_BIOMETRIC_SUBTYPE finger = 0;
    EXPECT_EQ(identify("ann-2", nullptr, &finger), S_OK);
    EXPECT_EQ(finger, 2);
}

// Crash points. The dead process changes nothing more: every later write,
// flush, create, rename or delete in the database folder fails, and the
// reader refuses every template command.
class BioCrash : public BioConsistency {
protected:
    struct crash_point {
        uint32_t file_event = 0, keep = 0;  // the n-th write or flush of the folder, bytes of it kept
        uint32_t command = 0;               // or the n-th template command...
        bool after_command = false;         // ...just before or just after the reader runs it
    };
    struct operation {
        const char* name;
        std::function<void()> setup;    // from an empty root, leaves the unit open
        std::function<void()> prepare;  // on the restored state, before the crash is armed
        std::function<HRESULT()> run;
        records before, after;
        std::vector<records> between = {};  // a removal per record: the ones before the crash are finished
    };

    // Snapshot of both sides after setup, restored before each crash.
    void save_state() {
        close_unit();
        unplug();
        fs::remove_all(saved_);
        fs::create_directories(saved_);
        fs::copy(zvp_map_path(kDbFolder), saved_ / "db", fs::copy_options::recursive);
        fs::copy_file(zvp_map_path(kBioFlash), saved_ / "flash.bin");
    }
    void restore_state() {
        fs::remove_all(zvp_map_path(kDbFolder));
        fs::copy(saved_ / "db", zvp_map_path(kDbFolder), fs::copy_options::recursive);
        fs::copy_file(saved_ / "flash.bin", zvp_map_path(kBioFlash), fs::copy_options::overwrite_existing);
        ASSERT_NO_FATAL_FAILURE(plug_in());
        ASSERT_NO_FATAL_FAILURE(open_unit());
    }

    // The process dies now: the next folder write is cut to nothing.
    void die() {
        plan_->crash_at(1);
        int32_t err = 0;
        zvp_file* f =
            zvp_file_open(std::string(kDbFolder) + "crash.point", ZVP_FILE_WRITE, 0, ZVP_CREATE_ALWAYS, 0, &err);
        uint32_t put = 0;
        if (f) zvp_file_write(f, "x", 1, &put);
        if (f) zvp_file_close(f);
    }
    void watch_reader(const crash_point& at) {
        commands_ = 0;
        for (uint8_t cmd : kTemplateCommands) {
            vr_reader::handler inner = r_->reader.command_handler(cmd);
            r_->reader.on_command(cmd, [this, inner, at](const vr_command& c) {
                if (plan_->crashed()) return vr_answer{kExecFail, {}};
                const bool here = ++commands_ == at.command;
                if (here && !at.after_command) {
                    die();
                    return vr_answer{kExecFail, {}};
                }
                vr_answer a = inner(c);
                if (here) die();
                return a;
            });
        }
    }

    // One run of the operation, crashed at `at` (or not at all).
    void run_once(const operation& op, const crash_point& at, uint32_t* events, uint32_t* commands) {
        ASSERT_NO_FATAL_FAILURE(restore_state());
        ASSERT_NO_FATAL_FAILURE(op.prepare());
        zvp_file_faults plan(kDbFolder);
        plan_ = &plan;
        watch_reader(at);
        if (at.file_event) plan.crash_at(at.file_event, at.keep);
        const HRESULT hr = op.run();
        if (events) *events = plan.writes() + plan.flushes();
        if (commands) *commands = commands_;
        if (!at.file_event && !at.command) {
            EXPECT_EQ(hr, S_OK);
        }
        close_unit();  // the dead process goes
        unplug();
        plan_ = nullptr;
    }

    void crash_everywhere(const operation& op) {
        SCOPED_TRACE(op.name);
        fs::remove_all(zvp_map_path(kDbFolder));
        fs::remove(zvp_map_path(kBioFlash));
        ASSERT_NO_FATAL_FAILURE(restart());
        ASSERT_NO_FATAL_FAILURE(op.setup());
        ASSERT_EQ(host_records(), op.before);
        save_state();

        uint32_t events = 0, commands = 0;
        ASSERT_NO_FATAL_FAILURE(run_once(op, {}, &events, &commands));
        ASSERT_GT(events, 0u);
        ASSERT_GT(commands, 0u);
        std::vector<crash_point> points;
        for (uint32_t keep : {0u, 60u})
            for (uint32_t k = 1; k <= events; ++k) points.push_back({k, keep, 0, false});
        for (uint32_t k = 1; k <= commands; ++k)
            for (bool after : {false, true}) points.push_back({0, 0, k, after});

        for (const crash_point& at : points) {
            SCOPED_TRACE("crash at " + (at.file_event ? "file event " + std::to_string(at.file_event) + " keeping " +
                                                            std::to_string(at.keep)
                                                      : std::string(at.after_command ? "after" : "before") +
                                                            " template command " + std::to_string(at.command)));
            ASSERT_NO_FATAL_FAILURE(run_once(op, at, nullptr, nullptr));
            fs::remove(zvp_map_path(std::string(kDbFolder) + "crash.point"));
            ASSERT_NO_FATAL_FAILURE(plug_in());
            ASSERT_NO_FATAL_FAILURE(open_unit());  // the next start settles what is pending
            const records now = host_records();
            EXPECT_TRUE(now == op.before || now == op.after ||
                        std::find(op.between.begin(), op.between.end(), now) != op.between.end())
                << "unexpected records";
            expect_in_step();
            close_unit();
            unplug();
        }
        ASSERT_NO_FATAL_FAILURE(restore_state());  // TearDown closes what is open
    }

    fs::path saved_ = fs::path(zvp_system_root()) / "saved-state";
    zvp_file_faults* plan_ = nullptr;
    uint32_t commands_ = 0;
};

TEST_P(BioCrash, EveryCrashPointOfADeleteOrACommitIsSettledAtTheNextStart) {
    auto three = [&] {
        enroll_ok(kAnn, 1, "ann-1");
        enroll_ok(kAnn, 2, "ann-2");
        enroll_ok(kBob, 6, "bob-6");
    };
    const operation ops[] = {
        {"delete one finger", three, [] {}, [&] { return zvp_bio_delete(unit_, bio_account(kAnn), 1); },
         records{{kAnn, 1}, {kAnn, 2}, {kBob, 6}}, records{{kAnn, 2}, {kBob, 6}}},
        {"delete every finger of a user",
         three,
         [] {},
         [&] { return zvp_bio_delete(unit_, bio_account(kAnn), WINBIO_SUBTYPE_ANY); },
         records{{kAnn, 1}, {kAnn, 2}, {kBob, 6}},
         records{{kBob, 6}},
         {records{{kAnn, 2}, {kBob, 6}}}},
        {"commit an enrollment", [&] { enroll_ok(kAnn, 1, "ann-1"); }, [&] { captured(6, "bob-6"); },
         [&] { return zvp_bio_enroll_commit(unit_, bio_account(kBob), 6); }, records{{kAnn, 1}},
         records{{kAnn, 1}, {kBob, 6}}},
    };
    for (const operation& op : ops) crash_everywhere(op);
}

INSTANTIATE_TEST_SUITE_P(Libraries, BioConsistency, ::testing::ValuesIn(kBioLibraries), bio_library_name);
INSTANTIATE_TEST_SUITE_P(Libraries, BioCrash, ::testing::ValuesIn(kBioLibraries), bio_library_name);

}  // namespace
