// Enroll, identify, verify and delete as the framework drives them: the unit
// host calls the adapter library's tables, each capture goes through the
// shipped driver to the virtual reader, and the MCU's template store decides.
#include <filesystem>
#include <fstream>

#include "bio_stack_fixture.h"
#include "zv_device_context.h"

namespace {

// Each scenario runs on both adapter libraries.
class BioEnrollIdentify : public BioStackOnEach {};
using records = std::vector<std::pair<uint8_t, uint8_t>>;
using fingers = std::vector<std::string>;

constexpr uint8_t kAnn = 0x21, kBob = 0x22, kCid = 0x23;

TEST_P(BioEnrollIdentify, EnrollmentTakesTheTouchesTheMcuAsksForAndRejectsATooShortOne) {
    const enroll_run run =
        enroll(bio_account(kAnn), 1, "ann-1", {vr_quality::good, vr_quality::too_short, vr_quality::good});
    EXPECT_EQ(run.captured, S_OK);
    EXPECT_EQ(run.committed, S_OK);
    ASSERT_EQ(run.results.size(), kEnrollTouches + 1u);
    const HRESULT expected[] = {WINBIO_I_MORE_DATA, WINBIO_E_BAD_CAPTURE, WINBIO_I_MORE_DATA, S_OK};
    for (size_t i = 0; i < run.results.size(); ++i) EXPECT_EQ(run.results[i], expected[i]) << "touch " << i;
    EXPECT_EQ(run.touches[1].reject_detail, 9u) << "too short";
    EXPECT_EQ(host_records(), (records{{kAnn, 1}}));
    EXPECT_EQ(mcu_fingers(), (fingers{"ann-1"}));
    EXPECT_FALSE(r_->moc.state().enrolling);
}

// A finger enrolled once cannot be enrolled again, neither as another
// account's finger (the MCU knows it at the first touch) nor under an
// account and finger already taken (the commit is refused). Neither leaves a
// template on the MCU that no record names, so the refused finger can be
// enrolled afterwards under a free name.
TEST_P(BioEnrollIdentify, ADuplicateIsRefusedAndLeavesNothingBehind) {
    struct Case {
        const char* what;
        uint8_t who, subfactor;
        const char* finger;
        HRESULT captured, committed;
    } cases[] = {
        {"the same finger for another account", kBob, 2, "ann-1", WINBIO_E_DUPLICATE_ENROLLMENT, E_FAIL},
        {"another finger under a taken name", kAnn, 1, "ann-9", S_OK, WINBIO_E_DUPLICATE_ENROLLMENT},
    };
    ASSERT_EQ(enroll(bio_account(kAnn), 1, "ann-1").committed, S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const enroll_run run = enroll(bio_account(c.who), c.subfactor, c.finger);
        EXPECT_EQ(run.captured, c.captured);
        EXPECT_EQ(run.committed, c.committed);
        if (run.captured == S_OK) {
            EXPECT_EQ(zvp_bio_enroll_discard(unit_), S_OK);
        }
        EXPECT_EQ(run.touches.size(), c.captured == S_OK ? kEnrollTouches : 1u);
        EXPECT_EQ(host_records(), (records{{kAnn, 1}}));
        EXPECT_EQ(mcu_fingers(), (fingers{"ann-1"}));
        EXPECT_FALSE(r_->moc.state().enrolling);
    }
    EXPECT_EQ(enroll(bio_account(kAnn), 2, "ann-9").committed, S_OK);
    EXPECT_EQ(mcu_fingers(), (fingers{"ann-1", "ann-9"}));
    WINBIO_BIOMETRIC_SUBTYPE subfactor = 0;
    EXPECT_EQ(identify("ann-9", nullptr, &subfactor), S_OK);
    EXPECT_EQ(subfactor, 2);
}

TEST_P(BioEnrollIdentify, IdentifyNamesTheEnrolledFingerAndNoOneForAStranger) {
    ASSERT_EQ(enroll(bio_account(kAnn), 1, "ann-1").committed, S_OK);
    ASSERT_EQ(enroll(bio_account(kBob), 6, "bob-6").committed, S_OK);
    struct Case {
        const char* finger;
        HRESULT hr;
        uint8_t who, subfactor;
    } cases[] = {{"ann-1", S_OK, kAnn, 1}, {"bob-6", S_OK, kBob, 6}, {"stranger", WINBIO_E_UNKNOWN_ID, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.finger);
        WINBIO_IDENTITY who{};
        WINBIO_BIOMETRIC_SUBTYPE subfactor = 0;
        EXPECT_EQ(identify(c.finger, &who, &subfactor), c.hr);
        if (c.hr != S_OK) continue;
        EXPECT_TRUE(same_identity(who, bio_account(c.who)));
        EXPECT_EQ(subfactor, c.subfactor);
    }
}

// Two fingers of one account are told apart: each verifies as itself and
// not as the other. The enhanced library answers a touch the MCU matched to
// another enrolled finger with success and no match.
TEST_P(BioEnrollIdentify, VerifyMatchesOnlyTheAccountAndFingerThatWereEnrolled) {
    ASSERT_EQ(enroll(bio_account(kAnn), 1, "ann-1").committed, S_OK);
    ASSERT_EQ(enroll(bio_account(kAnn), 2, "ann-2").committed, S_OK);
    ASSERT_EQ(enroll(bio_account(kBob), 1, "bob-1").committed, S_OK);
    const HRESULT enrolled_elsewhere = GetParam().enhanced ? S_OK : WINBIO_E_NO_MATCH;
    struct Case {
        const char* what;
        uint8_t who, subfactor;
        const char* finger;
        bool match;
        HRESULT hr;
    } cases[] = {
        {"the right account", kAnn, 1, "ann-1", true, S_OK},
        {"the right account's second finger", kAnn, 2, "ann-2", true, S_OK},
        {"another enrolled account", kBob, 1, "ann-1", false, enrolled_elsewhere},
        {"the right account, its other finger", kAnn, 2, "ann-1", false, enrolled_elsewhere},
        {"the right account, its first finger for the second", kAnn, 1, "ann-2", false, enrolled_elsewhere},
        {"the right account, a finger never enrolled", kAnn, 3, "ann-1", false, enrolled_elsewhere},
        {"an account nobody enrolled", kCid, 1, "ann-1", false, enrolled_elsewhere},
        {"a stranger's finger", kAnn, 1, "stranger", false, WINBIO_E_NO_MATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool match = !c.match;
        EXPECT_EQ(verify(bio_account(c.who), c.subfactor, c.finger, &match), c.hr);
        EXPECT_EQ(match, c.match);
    }
}

// The enhanced unit host identifies through the authenticated identify with
// a fresh nonce each time, never the fixed challenge of plain identify.
TEST_P(BioEnrollIdentify, TheEnhancedFlowPutsAFreshNonceToEachIdentify) {
    if (!GetParam().enhanced) GTEST_SKIP() << "the standard flow sends no nonce";
    ASSERT_EQ(enroll(bio_account(kAnn), 1, "ann-1").committed, S_OK);
    ASSERT_EQ(identify("ann-1"), S_OK);
    ASSERT_EQ(identify("stranger"), WINBIO_E_UNKNOWN_ID);
    std::vector<std::vector<uint8_t>> nonces;
    for (const vr_secure_command& c : r_->reader.secure_commands())
        if (c.cmd == 0xA4) nonces.push_back(c.payload);
    ASSERT_EQ(nonces.size(), 2u);
    EXPECT_NE(nonces[0], nonces[1]);
    const std::string challenge = "zerinfp enhanced challenge";  // plain identify's, as the library has it
    for (const auto& n : nonces) {
        EXPECT_EQ(n.size(), 32u);
        EXPECT_EQ(std::string(n.begin(), n.end()).find(challenge), std::string::npos);
    }
}

// Lines of the HTML logs under the system root that contain `text`.
size_t log_lines_with(const std::string& text) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(zvp_map_path("C:\\zerinova\\Logs"), ec)) {
        std::ifstream f(e.path());
        for (std::string line; std::getline(f, line);) n += line.find(text) != std::string::npos;
    }
    return n;
}

// Three failed identifications in a row (the limit set here) are reported to
// the driver as fail, fail, exhausted: only the last marks the attempts
// exhausted. A success afterwards is reported as one.
TEST_P(BioEnrollIdentify, TheMatchFailureLimitSendsTheExhaustedNotificationToTheDriver) {
    zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "fplog", 1);  // the driver's log shows what it got
    zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "drvlevel", 2);
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_EQ(enroll(bio_account(kAnn), 1, "ann-1").committed, S_OK);
    auto* ctx = static_cast<DEVICE_CONTEXT*>(zvp_wdf_device_context(device_));
    for (uint32_t attempt = 1; attempt <= kMatchFailLimit; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(identify("stranger"), WINBIO_E_UNKNOWN_ID);
        const bool exhausted = attempt == kMatchFailLimit;
        EXPECT_EQ(ctx->m_AttemptsExhausted.load(), exhausted ? 1 : 0);
        EXPECT_EQ(log_lines_with("Fingerprint recognition failed. Purpose=2."), exhausted ? attempt - 1 : attempt);
        EXPECT_EQ(log_lines_with("Fingerprint attempts exhausted. Purpose=2."), exhausted ? 1u : 0u);
    }
    WINBIO_IDENTITY who{};
    EXPECT_EQ(identify("ann-1", &who), S_OK);
    EXPECT_TRUE(same_identity(who, bio_account(kAnn)));
    EXPECT_EQ(log_lines_with("Fingerprint recognition successful."), 1u);
}

// A verify that fails because the touch is another enrolled account's finger
// is never reported as a match: it neither tells the driver of a success nor
// clears the failures counted so far, so an enrolled stranger cannot lift the
// lockout another person's failed attempts are building.
TEST_P(BioEnrollIdentify, AFailedVerifyOfAnotherEnrolledFingerIsNoMatchAtTheDriver) {
    zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "fplog", 1);
    zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "drvlevel", 2);
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_EQ(enroll(bio_account(kAnn), 1, "ann-1").committed, S_OK);
    ASSERT_EQ(enroll(bio_account(kBob), 1, "bob-1").committed, S_OK);
    for (uint32_t attempt = 1; attempt < kMatchFailLimit; ++attempt)
        EXPECT_EQ(identify("stranger"), WINBIO_E_UNKNOWN_ID);
    bool match = true;
    verify(bio_account(kAnn), 1, "bob-1", &match);
    EXPECT_FALSE(match);
    EXPECT_EQ(identify("stranger"), WINBIO_E_UNKNOWN_ID);
    EXPECT_EQ(log_lines_with("Fingerprint recognition successful."), 0u);
    EXPECT_EQ(log_lines_with("Fingerprint attempts exhausted."), 1u)
        << "the limit was reached within the four failed attempts";
}

TEST_P(BioEnrollIdentify, DeletingRemovesTheRecordAndTheMcuTemplate) {
    ASSERT_EQ(enroll(bio_account(kAnn), 1, "ann-1").committed, S_OK);
    ASSERT_EQ(enroll(bio_account(kAnn), 2, "ann-2").committed, S_OK);
    ASSERT_EQ(enroll(bio_account(kBob), 1, "bob-1").committed, S_OK);

    EXPECT_EQ(zvp_bio_delete(unit_, bio_account(kAnn), 1), S_OK);
    EXPECT_EQ(host_records(), (records{{kAnn, 2}, {kBob, 1}}));
    EXPECT_EQ(mcu_fingers(), (fingers{"ann-2", "bob-1"}));
    EXPECT_EQ(identify("ann-1"), WINBIO_E_UNKNOWN_ID);
    WINBIO_BIOMETRIC_SUBTYPE subfactor = 0;
    EXPECT_EQ(identify("ann-2", nullptr, &subfactor), S_OK) << "the other finger of the account still works";
    EXPECT_EQ(subfactor, 2);
    bool match = false;
    EXPECT_EQ(verify(bio_account(kAnn), 2, "ann-2", &match), S_OK);
    EXPECT_TRUE(match);
    EXPECT_EQ(zvp_bio_delete(unit_, bio_account(kAnn), 1), WINBIO_E_DATABASE_NO_SUCH_RECORD);

    WINBIO_IDENTITY everyone{};
    everyone.Type = WINBIO_ID_TYPE_WILDCARD;
    everyone.Value.Wildcard = WINBIO_IDENTITY_WILDCARD;
    EXPECT_EQ(zvp_bio_delete(unit_, everyone, WINBIO_SUBTYPE_ANY), S_OK);
    EXPECT_EQ(host_records(), records{});
    EXPECT_EQ(mcu_fingers(), fingers{});
    EXPECT_EQ(r_->moc.state().removals_unknown, 0u) << "every removal named a template the MCU had";
    EXPECT_EQ(identify("bob-1"), WINBIO_E_UNKNOWN_ID);
}

INSTANTIATE_TEST_SUITE_P(Libraries, BioEnrollIdentify, ::testing::ValuesIn(kBioLibraries), bio_library_name);

}  // namespace
