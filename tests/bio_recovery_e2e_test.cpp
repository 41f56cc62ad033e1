// The host's database and the MCU's template store across the things that
// happen to a machine: a restart, one of the two lost while the other kept
// its enrolments, and the reader pulled out in the middle of an enrollment.
#include <filesystem>

#include "bio_stack_fixture.h"

namespace {

using records = std::vector<std::pair<uint8_t, uint8_t>>;
using fingers = std::vector<std::string>;

constexpr uint8_t kAnn = 0x31, kBob = 0x32;

using BioRecovery = BioStack;
class BioRestart : public BioStackOnEach {};

TEST_P(BioRestart, EverythingIsStillThereAfterARestart) {
    ASSERT_EQ(enroll(bio_account(kAnn), 1, "ann-1").committed, S_OK);
    ASSERT_EQ(enroll(bio_account(kAnn), 2, "ann-2").committed, S_OK);
    ASSERT_EQ(enroll(bio_account(kBob), 6, "bob-6").committed, S_OK);
    ASSERT_EQ(zvp_bio_delete(unit_, bio_account(kAnn), 2), S_OK);

    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_TRUE(r_->moc.state().flash_loaded);
    EXPECT_EQ(host_records(), (records{{kAnn, 1}, {kBob, 6}}));
    EXPECT_EQ(mcu_fingers(), (fingers{"ann-1", "bob-6"}));
    WINBIO_IDENTITY who{};
    WINBIO_BIOMETRIC_SUBTYPE subfactor = 0;
    EXPECT_EQ(identify("bob-6", &who, &subfactor), S_OK);
    EXPECT_TRUE(same_identity(who, bio_account(kBob)));
    EXPECT_EQ(subfactor, 6);
    EXPECT_EQ(identify("ann-2"), WINBIO_E_UNKNOWN_ID);
    bool match = false;
    EXPECT_EQ(verify(bio_account(kAnn), 1, "ann-1", &match), S_OK);
    EXPECT_TRUE(match);
    // A finger enrolled after the restart takes its own template.
    EXPECT_EQ(enroll(bio_account(kBob), 7, "bob-7").committed, S_OK);
    EXPECT_EQ(mcu_fingers(), (fingers{"ann-1", "bob-7", "bob-6"}));
}

INSTANTIATE_TEST_SUITE_P(Libraries, BioRestart, ::testing::ValuesIn(kBioLibraries), bio_library_name);

// One side lost while the stack was down; when the unit comes up again the
// pipeline initialisation (host records without MCU templates) or the
// driver's activation (MCU templates without host records) empties the other
// side, so no record names a template that is gone and no template is kept
// that no record names. An MCU whose realm still holds templates (it asks
// for the owner's proof) leaves the database alone.
struct desync_case {
    const char* name;
    // What happens while the stack is down, and to the new reader before
    // the unit opens on it.
    void (*while_down)();
    void (*before_open)(bio_reader& r);
    records host_after;
    fingers mcu_after;
};

void PrintTo(const desync_case& c, std::ostream* os) { *os << c.name; }

const records kBoth = {{kAnn, 1}, {kBob, 6}};
const fingers kBothFingers = {"ann-1", "bob-6"};

void nothing() {}
void as_it_is(bio_reader&) {}
void wipe_flash() { std::filesystem::remove(zvp_map_path(kBioFlash)); }
void delete_database() { std::filesystem::remove(zvp_map_path(kBioDatabase)); }
void realm_empty(bio_reader& r) { r.moc.state().realm_status = 0x52; }
void realm_owner_proof(bio_reader& r) { r.moc.state().realm_status = 0x51; }

const desync_case kDesyncCases[] = {
    {"McuFlashWiped", wipe_flash, as_it_is, {}, {}},
    {"McuRealmEmpty", nothing, realm_empty, {}, {}},
    {"McuRealmWantsOwnerProof", nothing, realm_owner_proof, kBoth, kBothFingers},
    {"DatabaseDeleted", delete_database, as_it_is, {}, {}},
};

class BioDesync : public BioStack, public ::testing::WithParamInterface<desync_case> {};

TEST_P(BioDesync, TheUnitComingUpBringsTheDatabaseInLineWithTheMcu) {
    const desync_case& c = GetParam();
    ASSERT_EQ(enroll(bio_account(kAnn), 1, "ann-1").committed, S_OK);
    ASSERT_EQ(enroll(bio_account(kBob), 6, "bob-6").committed, S_OK);
    close_unit();
    unplug();
    c.while_down();
    ASSERT_NO_FATAL_FAILURE(plug_in());
    c.before_open(*r_);
    ASSERT_NO_FATAL_FAILURE(open_unit());
    EXPECT_EQ(host_records(), c.host_after);
    EXPECT_EQ(mcu_fingers(), c.mcu_after);
    if (c.host_after.empty() && !r_->moc.state().realm_status) {
        // Both sides empty: the finger enrolls again as a new one.
        EXPECT_EQ(enroll(bio_account(kAnn), 1, "ann-1").committed, S_OK);
        EXPECT_EQ(mcu_fingers(), fingers{"ann-1"});
    }
}

INSTANTIATE_TEST_SUITE_P(Sides, BioDesync, ::testing::ValuesIn(kDesyncCases),
                         [](const ::testing::TestParamInfo<desync_case>& i) { return std::string(i.param.name); });

// The reader disappears between two touches or while a capture waits for a
// finger. The enrollment fails and is discarded without a hang; the database
// and the MCU keep exactly what they had; nothing is left waiting on the
// clock; plugged in again, the reader enrolls the same finger from scratch.
TEST_F(BioRecovery, AReaderUnpluggedDuringAnEnrollmentLeavesNothingHalfWritten) {
    for (const bool during_capture : {false, true}) {
        SCOPED_TRACE(during_capture ? "during a capture" : "between touches");
        ASSERT_EQ(enroll(bio_account(kBob), 6, "bob-6").committed, S_OK);
        touch_with("ann-1");
        ASSERT_EQ(zvp_bio_enroll_begin(unit_, 1), S_OK);
        zvp_bio_touch t;
        ASSERT_EQ(zvp_bio_enroll_capture(unit_, &t), WINBIO_I_MORE_DATA);
        auto pull_out = [this] { host_->surprise_remove(device_); };
        if (during_capture)
            instead_of_next_touch_ = pull_out;
        else
            pull_out();
        EXPECT_TRUE(FAILED(zvp_bio_enroll_capture(unit_, &t)));
        EXPECT_EQ(zvp_bio_enroll_discard(unit_), S_OK);
        EXPECT_EQ(host_records(), (records{{kBob, 6}}));
        EXPECT_EQ(mcu_fingers(), fingers{"bob-6"});
        close_unit();
        unplug();
        EXPECT_EQ(env_.clock().waiters(), 0u);

        ASSERT_NO_FATAL_FAILURE(plug_in());
        ASSERT_NO_FATAL_FAILURE(open_unit());
        EXPECT_EQ(host_records(), (records{{kBob, 6}}));
        EXPECT_EQ(enroll(bio_account(kAnn), 1, "ann-1").committed, S_OK);
        EXPECT_EQ(mcu_fingers(), (fingers{"bob-6", "ann-1"}));
        WINBIO_IDENTITY everyone{WINBIO_ID_TYPE_WILDCARD, {WINBIO_IDENTITY_WILDCARD}};
        ASSERT_EQ(zvp_bio_delete(unit_, everyone, WINBIO_SUBTYPE_ANY), S_OK);
    }
}

}  // namespace
