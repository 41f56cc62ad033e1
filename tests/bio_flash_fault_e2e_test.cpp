// The reader's flash refuses to save: an enrollment's commit, a delete and a
// delete of everyone then fail through the whole stack, and neither the
// host's database nor the MCU keeps a trace of what did not happen, before
// and after a restart.
#include "bio_stack_fixture.h"

namespace {

using records = std::vector<std::pair<uint8_t, uint8_t>>;
using fingers = std::vector<std::string>;

constexpr uint8_t kAnn = 0x51, kBob = 0x52;

using BioFlashFault = BioStack;

WINBIO_IDENTITY everyone() {
    WINBIO_IDENTITY id{};
    id.Type = WINBIO_ID_TYPE_WILDCARD;
    id.Value.Wildcard = WINBIO_IDENTITY_WILDCARD;
    return id;
}

TEST_F(BioFlashFault, AChangeTheFlashCannotSaveFailsAndLeavesHostAndReaderInStep) {
    ASSERT_EQ(enroll(bio_account(kAnn), 1, "ann-1").committed, S_OK);
    const records kRecords = {{kAnn, 1}};
    const fingers kFingers = {"ann-1"};

    struct Case {
        const char* what;
        std::function<HRESULT()> change;
    } cases[] = {
        {"enroll",
         [&] {
             const enroll_run run = enroll(bio_account(kBob), 1, "bob-1");
             if (run.committed != S_OK) zvp_bio_enroll_discard(unit_);
             return run.captured != S_OK ? run.captured : run.committed;
         }},
        {"delete one", [&] { return zvp_bio_delete(unit_, bio_account(kAnn), 1); }},
        {"delete everyone", [&] { return zvp_bio_delete(unit_, everyone(), WINBIO_SUBTYPE_ANY); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r_->moc.state().fail_flash_save = 1;
        EXPECT_TRUE(FAILED(c.change()));
        EXPECT_EQ(r_->moc.state().flash_save_failures, 1u) << "the flash was asked exactly once";
        r_->moc.state().flash_save_failures = 0;
        EXPECT_EQ(host_records(), kRecords);
        EXPECT_EQ(mcu_fingers(), kFingers);
        EXPECT_FALSE(r_->moc.state().enrolling);
        EXPECT_EQ(identify("bob-1"), WINBIO_E_UNKNOWN_ID);
        WINBIO_IDENTITY who{};
        EXPECT_EQ(identify("ann-1", &who), S_OK);
        EXPECT_TRUE(same_identity(who, bio_account(kAnn)));

        ASSERT_NO_FATAL_FAILURE(restart());
        EXPECT_EQ(host_records(), kRecords);
        EXPECT_EQ(mcu_fingers(), kFingers);
        EXPECT_EQ(identify("bob-1"), WINBIO_E_UNKNOWN_ID);
        EXPECT_EQ(identify("ann-1"), S_OK);
    }

    // With the flash working again every change goes through.
    ASSERT_EQ(enroll(bio_account(kBob), 1, "bob-1").committed, S_OK);
    EXPECT_EQ(zvp_bio_delete(unit_, bio_account(kAnn), 1), S_OK);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(host_records(), (records{{kBob, 1}}));
    EXPECT_EQ(mcu_fingers(), (fingers{"bob-1"}));
    EXPECT_EQ(identify("bob-1"), S_OK);
    EXPECT_EQ(identify("ann-1"), WINBIO_E_UNKNOWN_ID);
}

}  // namespace
