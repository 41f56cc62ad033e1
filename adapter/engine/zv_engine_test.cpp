/*
 * Tests the engine adapter through the fixture's engine interface, its storage adapter, and an MCU
 * object whose answers are set per command and which records the commands, request data and
 * notifications it receives. Each test sets those answers, calls engine entries and checks the
 * returned HRESULT, reject details, host record counts and what reached the MCU. Helpers such as
 * enroll, accept, sample, mcu_matches and sid_identity come from the fixture. Some tests attach a
 * second pipeline to show that enrollment and identify state is kept per pipeline. Others check
 * the match failure limit's build and setting rules and the keyed proofs returned by secure and
 * authenticated identify.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "zv_engine_test_fixture.h"
#include "zv_settings.h"
#include "zvp_osversion.h"

namespace {

using ZvEngine = ZvEngineFixture;

// Each row gives a sample state, the result of accepting it and the reject detail expected. A
// detail of 0xFF is only a marker in this table: for those rows any detail from 1 to 4 passes.
TEST_F(ZvEngine, SampleStateDecidesAcceptOrRejectWithItsDetail) {
    struct Case {
        uint8_t state;
        HRESULT hr;
        WINBIO_REJECT_DETAIL detail;  // 0xFF: a position hint, 1 to 4
    } cases[] = {
        {0, S_OK, 0}, {1, WINBIO_E_BAD_CAPTURE, 7}, {2, WINBIO_E_BAD_CAPTURE, 9},      {6, WINBIO_E_BAD_CAPTURE, 0xFF},
        {7, S_OK, 0}, {9, WINBIO_E_BAD_CAPTURE, 7}, {0x33, WINBIO_E_BAD_CAPTURE, 0xFF}};
    for (const Case& c : cases) {
        // Starts at a value no row expects, so an accept that leaves the detail unwritten fails
        // every row, including the S_OK rows that expect 0.
        WINBIO_REJECT_DETAIL d = 0xABCD;
        EXPECT_EQ(accept(c.state, 2, &d), c.hr) << int(c.state);
        if (c.detail == 0xFF)
            EXPECT_TRUE(d >= 1 && d <= 4) << int(c.state) << " " << d;
        else
            EXPECT_EQ(d, c.detail) << int(c.state);
    }
}

// Four refusals of AcceptSampleData: a sample built with format 0x0402, the same sample declared
// as 130 bytes, a vendor block offset beyond the sample, and a purpose of 0.
TEST_F(ZvEngine, SampleWithAnotherFormatOrBlocksOutsideItIsRefused) {
    WINBIO_REJECT_DETAIL d = 0;
    std::vector<uint8_t> s = sample(0, 0, 0x0402);
    EXPECT_EQ(engine_->AcceptSampleData(&pipe_, reinterpret_cast<WINBIO_BIR*>(s.data()), s.size(), 4, &d),
              E_INVALIDARG);
    s = sample(0, 0);
    EXPECT_EQ(engine_->AcceptSampleData(&pipe_, reinterpret_cast<WINBIO_BIR*>(s.data()), 130, 4, &d), E_INVALIDARG);
    // Byte 20 of the sample holds the vendor block offset, and 0xFFFFFFF0 lies past any sample
    // size.
    uint32_t far = 0xFFFFFFF0;
    std::memcpy(&s[20], &far, 4);  // vendor block offset past the end
    EXPECT_EQ(engine_->AcceptSampleData(&pipe_, reinterpret_cast<WINBIO_BIR*>(s.data()), s.size(), 4, &d),
              E_INVALIDARG);
    // The offset from the previous step is still set, so only the earlier refusal proves the
    // offset check; this call checks purpose 0.
    EXPECT_EQ(engine_->AcceptSampleData(&pipe_, reinterpret_cast<WINBIO_BIR*>(s.data()), s.size(), 0, &d),
              E_INVALIDARG);
}

// Each row gives the MCU's maximum template answer, then the sample hint and the centre and
// left-edge enrollment requirements reported after activation. In the accepted rows the hint is
// one more than the maximum (9 gives 10, 11 gives 12), while 1 and 100 leave all three values at
// 0.
TEST_F(ZvEngine, ActivationSetsTheSampleHintFromTheMcuMaximum) {
    struct Case {
        uint8_t mcu_max;
        uint32_t hint, centre, edge;
    } cases[] = {{1, 0, 0, 0}, {100, 0, 0, 0}, {9, 10, 10, 0}, {11, 12, 8, 10}};
    for (const Case& c : cases) {
        // Reset so that each row's hint comes from its own activation, not from the previous
        // row's.
        pipe_.EngineContext->sample_hint = 0;
        mcu_->answers[ZV_SC_CMD_ENROLL_MAX_TEMPLATES] = {0, {c.mcu_max}};
        ASSERT_EQ(engine_->Activate(&pipe_), S_OK);
        size_t hint = 99;
        EXPECT_EQ(engine_->QuerySampleHint(&pipe_, &hint), S_OK);
        EXPECT_EQ(hint, c.hint) << int(c.mcu_max);
        WINBIO_EXTENDED_ENGINE_INFO info{};
        ASSERT_EQ(engine_->QueryExtendedInfo(&pipe_, &info, sizeof(info)), S_OK);
        EXPECT_EQ(info.Factor, WINBIO_TYPE_FINGERPRINT);
        EXPECT_EQ(info.Fingerprint.EnrollmentRequirements.Center, c.centre) << int(c.mcu_max);
        EXPECT_EQ(info.Fingerprint.EnrollmentRequirements.LeftEdge, c.edge) << int(c.mcu_max);
    }
    WINBIO_EXTENDED_ENGINE_INFO info{};
    // A 35-byte buffer is refused even though info is large enough; only the declared size is
    // checked here.
    EXPECT_EQ(engine_->QueryExtendedInfo(&pipe_, &info, 35), E_INVALIDARG);
}

TEST_F(ZvEngine, ActivationTellsTheDriverTheHostCountWithoutEverWrappingToZero) {
    // Clears the recorded notifications, activates, expects exactly one notification, and returns
    // the first byte of its input, which is the count sent to the driver.
    auto sent_count = [&] {
        mcu_->notification_input.clear();
        mcu_->notifications.clear();
        EXPECT_EQ(engine_->Activate(&pipe_), S_OK);
        EXPECT_EQ(mcu_->notifications.size(), 1u);
        return mcu_->notification_input.back().at(0);
    };
    EXPECT_EQ(sent_count(), 0);  // empty database: the driver may clear the MCU
    // Finger i % 254 + 1 runs from 1 to 254 for i below 254, then repeats 1 and 2 for i = 254 and
    // 255, which are refused as duplicates. That leaves 254 records.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(enroll(sid_identity(1), static_cast<uint8_t>(i % 254 + 1), static_cast<uint8_t>(i)),
                  i < 254 ? S_OK : WINBIO_E_DUPLICATE_ENROLLMENT)
            << i;
    EXPECT_EQ(host_records(), 254u);
    // Two more records under another identity bring the total to 256, whose low byte is 0.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(enroll(sid_identity(2), static_cast<uint8_t>(i + 1), 0x77), S_OK);
    EXPECT_EQ(host_records(), 256u);
    EXPECT_EQ(sent_count(), 255);  // 256 records: never the low byte 0
    storage_->CloseDatabase(&pipe_);
    // With the database closed the count cannot be read, and the driver is sent 204 instead.
    EXPECT_EQ(sent_count(), 204);  // the database could not be asked
}

// Each row gives the MCU's enroll-count result and count, and whether PipelineInit empties the
// host database. That happens, with one ENROLL_REMOVE sent, only for {0, 0} and {0x52, 0}.
TEST_F(ZvEngine, PipelineInitEmptiesTheHostDatabaseOnlyWhenTheMcuHasNoTemplates) {
    struct Case {
        uint32_t result;
        uint8_t count;
        bool emptied;
    } cases[] = {{0, 0, true}, {0x52, 0, true}, {0x51, 0, false}, {0, 2, false}, {0x0D, 0, false}};
    for (const Case& c : cases) {
        // Counted before the enrollment: the order in which a call's arguments
        // are evaluated differs between compilers.
        const HRESULT expected = host_records() ? WINBIO_E_DUPLICATE_ENROLLMENT : S_OK;
        // Each row starts with exactly one host record: a new enrollment after a row that emptied
        // the database, or a refused duplicate when the record survived.
        ASSERT_EQ(enroll(sid_identity(3), 1, 0x31), expected);
        // Cleared so that the ENROLL_REMOVE count below covers only this PipelineInit.
        mcu_->commands.clear();
        mcu_->answers[ZV_SC_CMD_MCU_ENROLL_COUNT] = {c.result, {c.count}};
        EXPECT_EQ(engine_->PipelineInit(&pipe_), S_OK);
        EXPECT_EQ(host_records(), c.emptied ? 0u : 1u) << c.result << "/" << int(c.count);
        EXPECT_EQ(mcu_->count(ZV_SC_CMD_ENROLL_REMOVE), c.emptied ? 1u : 0u);
    }
}

// The MCU hands out template identifier 0x42 at creation. The second argument of accept decides
// whether the MCU wants more touches: 3 leaves the enrollment needing more data, and 0 completes
// it.
TEST_F(ZvEngine, EnrollmentRunsUntilTheMcuNeedsNoMoreTouchesThenStoresTheTemplateId) {
    mcu_->answers[ZV_SC_CMD_CREAT_ENROLLMENT] = {0, template_id(0x42)};
    ASSERT_EQ(engine_->CreateEnrollment(&pipe_), S_OK);
    WINBIO_REJECT_DETAIL d = 1;
    ASSERT_EQ(accept(0, 3), S_OK);
    EXPECT_EQ(engine_->UpdateEnrollment(&pipe_, &d), WINBIO_I_MORE_DATA);
    ASSERT_EQ(accept(0, 0), S_OK);
    EXPECT_EQ(engine_->UpdateEnrollment(&pipe_, &d), S_OK);
    uint8_t status[376];
    // A status buffer of 375 bytes is refused; 376 bytes is the size used elsewhere in these
    // tests.
    EXPECT_EQ(engine_->QueryExtendedEnrollmentStatus(&pipe_, status, 375), E_INVALIDARG);
    WINBIO_IDENTITY id = sid_identity(5);
    // Sub-factor 0 is refused before anything is sent to the MCU, as the commit count of 0 below
    // shows.
    EXPECT_EQ(engine_->CommitEnrollment(&pipe_, &id, 0, nullptr, 0), E_INVALIDARG);
    EXPECT_EQ(mcu_->count(ZV_SC_CMD_COMMIT_ENROLLMENT), 0u);
    ASSERT_EQ(engine_->CommitEnrollment(&pipe_, &id, 2, nullptr, 0), S_OK);
    EXPECT_EQ(mcu_->request_data.back(), template_id(0x42));  // the commit names the template
    EXPECT_EQ(host_records(), 1u);
    // The same identity and finger again: refused before the MCU commits
    // anything, nothing added.
    EXPECT_EQ(enroll(id, 2, 0x43), WINBIO_E_DUPLICATE_ENROLLMENT);
    EXPECT_EQ(host_records(), 1u);
    // The MCU still has exactly one commit: the refused duplicate never reached it.
    EXPECT_EQ(mcu_->count(ZV_SC_CMD_COMMIT_ENROLLMENT), 1u);
}

TEST_F(ZvEngine, EnrollmentEndsOnADuplicateTouchAndANewCreateCancelsAnOpenOne) {
    // The second create cancels the first: the MCU sees create, cancel, create, in that order.
    ASSERT_EQ(engine_->CreateEnrollment(&pipe_), S_OK);
    ASSERT_EQ(engine_->CreateEnrollment(&pipe_), S_OK);
    ASSERT_EQ(mcu_->commands.size(), 3u);
    EXPECT_EQ(mcu_->commands[1], ZV_SC_CMD_ENROLL_CANCEL);
    // State 7 is accepted, as in the first test, but UpdateEnrollment reports it as a duplicate
    // and closes the enrollment.
    ASSERT_EQ(accept(7, 2), S_OK);
    WINBIO_REJECT_DETAIL d = 0;
    EXPECT_EQ(engine_->UpdateEnrollment(&pipe_, &d), WINBIO_E_DUPLICATE_ENROLLMENT);
    EXPECT_EQ(pipe_.EngineContext->enrolling, 0);
    // Two cancel notifications are expected: one from the second create and one from the
    // enrollment closed on the duplicate.
    EXPECT_EQ(mcu_->count_notification(IOCTL_BIOMETRIC_ADAPTER_ENROLL_CANCEL), 2u);
}

// Two readers' pipelines in one process enroll at once: each commit sends
// back the template identifier its own create-enrollment was handed, and its
// record keeps that identifier, whichever pipeline opened last; one
// pipeline's discard leaves the other's open enrollment as it was.
TEST_F(ZvEngine, EachPipelineCommitsTheTemplateIdItsOwnEnrollmentOpened) {
    WINBIO_PIPELINE other{};
    attach_other_pipeline(&other, sid_identity(9), 3, template_id(0x99));
    // The create answer is set just before each create, so the two pipelines receive different
    // template identifiers.
    auto open = [&](WINBIO_PIPELINE* p, uint8_t seed) {
        mcu_->answers[ZV_SC_CMD_CREAT_ENROLLMENT] = {0, template_id(seed)};
        ASSERT_EQ(engine_->CreateEnrollment(p), S_OK);
    };
    // Checks the last MCU command and its request data, then the template blob stored for the
    // identity, and clears the storage result set so the next query starts empty.
    auto commit = [&](WINBIO_PIPELINE* p, uint8_t identity_seed, std::vector<uint8_t> sent) {
        WINBIO_IDENTITY id = sid_identity(identity_seed);
        ASSERT_EQ(engine_->CommitEnrollment(p, &id, 1, nullptr, 0), S_OK);
        EXPECT_EQ(mcu_->commands.back(), ZV_SC_CMD_COMMIT_ENROLLMENT);
        EXPECT_EQ(mcu_->request_data.back(), sent) << "commit of identity " << int(identity_seed);
        WINBIO_STORAGE_RECORD r{};
        ASSERT_EQ(storage_->QueryBySubject(p, &id, 1), S_OK);
        ASSERT_EQ(storage_->GetCurrentRecord(p, &r), S_OK);
        EXPECT_EQ(std::vector<uint8_t>(r.TemplateBlob, r.TemplateBlob + r.TemplateBlobSize), sent)
            << "record of identity " << int(identity_seed);
        storage_->ClearContext(p);
    };
    open(&pipe_, 0x11);
    open(&other, 0x22);
    commit(&pipe_, 1, template_id(0x11));
    commit(&other, 2, template_id(0x22));

    // This time other opens last and is then discarded; pipe_ must still commit 0x33, the
    // identifier it was given.
    open(&pipe_, 0x33);
    open(&other, 0x44);
    ASSERT_EQ(engine_->DiscardEnrollment(&other), S_OK);
    commit(&pipe_, 3, template_id(0x33));
    // Two commits from the first round plus one from pipe_; the discarded enrollment never
    // commits.
    EXPECT_EQ(mcu_->count(ZV_SC_CMD_COMMIT_ENROLLMENT), 3u);
    detach_other_pipeline(&other);
}

// Each MCU status maps to the HRESULT in its row, and each refusal leaves no enrollment open.
TEST_F(ZvEngine, CreateEnrollmentMapsTheMcuRefusals) {
    struct Case {
        uint32_t status;
        HRESULT hr;
    } cases[] = {{0x30, WINBIO_E_DATABASE_FULL},
                 {0x51, WINBIO_E_INVALID_DEVICE_STATE},
                 {0x52, WINBIO_E_INVALID_DEVICE_STATE},
                 {0x0D, WINBIO_E_INVALID_DEVICE_STATE}};
    for (const Case& c : cases) {
        mcu_->answers[ZV_SC_CMD_CREAT_ENROLLMENT] = {c.status, {}};
        EXPECT_EQ(engine_->CreateEnrollment(&pipe_), c.hr) << c.status;
        EXPECT_EQ(pipe_.EngineContext->enrolling, 0);
    }
}

TEST_F(ZvEngine, IdentifyAnswersTheMatchedRecordAndCountsFailuresAgainstTheLimit) {
    ASSERT_EQ(enroll(sid_identity(1), 1, 0x11), S_OK);
    ASSERT_EQ(enroll(sid_identity(2), 6, 0x22), S_OK);
    auto identify = [&](WINBIO_IDENTITY* id, WINBIO_BIOMETRIC_SUBTYPE* sf) {
        uint8_t *payload = nullptr, *hash = nullptr;
        size_t ps = 0, hs = 0;
        WINBIO_REJECT_DETAIL d = 0;
        return engine_->IdentifyFeatureSet(&pipe_, id, sf, &payload, &ps, &hash, &hs, &d);
    };
    WINBIO_IDENTITY id{};
    WINBIO_BIOMETRIC_SUBTYPE sf = 0;
    // The MCU's identify answer is set to name template 0x22, which belongs to identity 2 and
    // finger 6.
    mcu_matches(0x22);
    ASSERT_EQ(identify(&id, &sf), S_OK);
    const WINBIO_IDENTITY second = sid_identity(2);
    EXPECT_EQ(std::memcmp(&id, &second, sizeof(id)), 0);
    EXPECT_EQ(sf, 6);
    EXPECT_EQ(mcu_->count_notification(IOCTL_BIOMETRIC_ADAPTER_MATCH_SUCCESS), 1u);

    // Limit 3 (build 26100, no update revision): fail, fail, exhausted; a
    // success in between starts the count again.
    mcu_matches(0x99);
    std::vector<uint32_t> sent;
    // Returns the identify result together with the last notification sent, or 0 when none was
    // sent.
    auto outcome = [&] {
        mcu_->notifications.clear();
        HRESULT hr = identify(&id, &sf);
        return std::make_pair(hr, mcu_->notifications.empty() ? 0u : mcu_->notifications.back());
    };
    EXPECT_EQ(outcome(), std::make_pair(WINBIO_E_UNKNOWN_ID, IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL));
    mcu_matches(0x11);
    // A success between failures starts the failure count again from zero.
    EXPECT_EQ(outcome(), std::make_pair(S_OK, IOCTL_BIOMETRIC_ADAPTER_MATCH_SUCCESS));
    mcu_matches(0x99);
    EXPECT_EQ(outcome(), std::make_pair(WINBIO_E_UNKNOWN_ID, IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL));
    EXPECT_EQ(outcome(), std::make_pair(WINBIO_E_UNKNOWN_ID, IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL));
    // The third failure in a row reaches the limit of 3 and sends the exhausted notification
    // instead of a plain failure.
    EXPECT_EQ(outcome(), std::make_pair(WINBIO_E_UNKNOWN_ID, IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL_EXHAUSTED));
    // After the exhausted notification the count starts again, so the next failure is a plain one.
    EXPECT_EQ(outcome(), std::make_pair(WINBIO_E_UNKNOWN_ID, IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL));
    // An MCU refusal counts as a failure too.
    mcu_->answers[ZV_SC_CMD_IDENTIFY] = {0x0D, {}};
    // This refusal is only the second failure since the exhausted notification, so it is still a
    // plain failure.
    EXPECT_EQ(outcome(), std::make_pair(WINBIO_E_UNKNOWN_ID, IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL));
    // Never while an enrollment is open.
    ASSERT_EQ(engine_->CreateEnrollment(&pipe_), S_OK);
    // The enrollment is opened without a prior refusal here, so the identify is refused only
    // because an enrollment is open.
    EXPECT_EQ(identify(&id, &sf), WINBIO_E_ENROLLMENT_IN_PROGRESS);
}

TEST_F(ZvEngine, VerifyMatchesOnlyTheNamedIdentitysTemplate) {
    ASSERT_EQ(enroll(sid_identity(1), 1, 0x11), S_OK);
    ASSERT_EQ(enroll(sid_identity(2), 1, 0x22), S_OK);
    // match starts at 7, so a verify that never writes it cannot pass for either 0 or 1.
    auto verify = [&](uint8_t who, uint8_t finger) {
        WINBIO_IDENTITY id = sid_identity(who);
        WINBIO_BOOLEAN match = 7;
        uint8_t *payload = nullptr, *hash = nullptr;
        size_t ps = 0, hs = 0;
        WINBIO_REJECT_DETAIL d = 0;
        HRESULT hr = engine_->VerifyFeatureSet(&pipe_, &id, finger, &match, &payload, &ps, &hash, &hs, &d);
        return std::make_pair(hr, int(match));
    };
    mcu_matches(0x22);
    EXPECT_EQ(verify(2, 1), std::make_pair(S_OK, 1));
    // Both identities are enrolled on finger 1, but only identity 2 owns template 0x22.
    EXPECT_EQ(verify(1, 1), std::make_pair(WINBIO_E_NO_MATCH, 0));
    EXPECT_EQ(verify(2, 3), std::make_pair(WINBIO_E_NO_MATCH, 0));  // no such record
    // Even the refused call writes 0 to match.
    EXPECT_EQ(verify(2, 0), std::make_pair(E_INVALIDARG, 0));
    EXPECT_EQ(mcu_->notifications.size(), 0u);  // verification neither counts nor notifies
}

TEST_F(ZvEngine, MatchFailLimitFollowsTheBuildAndTheSetting) {
    struct Build {
        bool known;
        uint32_t build, revision, limit;
    } builds[] = {{true, 26100, 8456, 3}, {true, 26100, 8457, 10}, {true, 26200, 9000, 10}, {true, 22631, 0, 3},
                  {true, 28000, 2112, 3}, {true, 28000, 2113, 10}, {true, 28001, 0, 10},    {false, 0, 0, 3}};
    for (const Build& b : builds)
        EXPECT_EQ(zv_match_fail_default(b.known, b.build, b.revision), b.limit) << b.build << "." << b.revision;

    struct Setting {
        uint32_t value;
        uint8_t limit;
    } settings[] = {{0, 1}, {300, 255}, {5, 5}};
    for (const Setting& s : settings) {
        zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "MatchFailLimit", s.value);
        // Resets the limit read by zv_match_fail_limit, so that the newly seeded value is used.
        zv_match_fail_limit_reset_for_testing();
        EXPECT_EQ(zv_match_fail_limit(), s.limit) << s.value;
    }
    // Without an OS version the limit stays at its default and the message is logged. The version
    // is then restored to 10.0.26100, the build the other tests assume.
    zvp_os_version_set(nullptr);
    zv_match_fail_limit_reset_for_testing();
    zv_match_fail_limit();
    EXPECT_TRUE(logged("RtlGetVersion unavailable, keeping the legacy match fail limit."));
    zvp_os_version v{10, 0, 26100};
    zvp_os_version_set(&v);
}

TEST_F(ZvEngine, SecureIdentifyProvesTheAnswerWithAOneUseKey) {
    ASSERT_EQ(enroll(sid_identity(1), 1, 0x11), S_OK);
    mcu_matches(0x11);
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t key_id[4];
    size_t id_size = 0;
    // A 3-byte identifier buffer is refused, and the required size, 4, is still reported.
    EXPECT_EQ(engine_->CreateKey(&pipe_, key, sizeof(key), key_id, 3, &id_size),
              WINBIO_E_KEY_IDENTIFIER_BUFFER_TOO_SMALL);
    EXPECT_EQ(id_size, 4u);
    ASSERT_EQ(engine_->CreateKey(&pipe_, key, sizeof(key), key_id, sizeof(key_id), &id_size), S_OK);

    const uint8_t nonce[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    auto secure = [&](size_t id_len, uint8_t** auth, size_t* auth_size) {
        WINBIO_IDENTITY id{};
        WINBIO_BIOMETRIC_SUBTYPE sf = 0;
        WINBIO_REJECT_DETAIL d = 0;
        return engine_->IdentifyFeatureSetSecure(&pipe_, nonce, sizeof(nonce), key_id, id_len, &id, &sf, &d, auth,
                                                 auth_size);
    };
    uint8_t* auth = nullptr;
    size_t auth_size = 0;
    // A key identifier of 3 bytes does not name the key created above.
    EXPECT_EQ(secure(3, &auth, &auth_size), WINBIO_E_INVALID_KEY_IDENTIFIER);
    ASSERT_EQ(secure(4, &auth, &auth_size), S_OK);
    ASSERT_EQ(auth_size, 32u);

    // The same bytes computed here: HMAC(key, SHA-256(nonce || FF FF FF E2 || SHA-256(SID))).
    WINBIO_IDENTITY who = sid_identity(1);
    uint8_t h1[32], h2[32], expected[32];
    // h1 is the SHA-256 of the SID, and h2 is the SHA-256 of the nonce, the four fixed bytes and
    // h1. The HMAC is computed over h2 with the 16-byte key.
    SHA256(who.Value.AccountSid.Data, who.Value.AccountSid.Size, h1);
    std::vector<uint8_t> m(nonce, nonce + sizeof(nonce));
    m.insert(m.end(), {0xFF, 0xFF, 0xFF, 0xE2});
    m.insert(m.end(), h1, h1 + 32);
    SHA256(m.data(), m.size(), h2);
    unsigned len = 0;
    HMAC(EVP_sha256(), key, sizeof(key), h2, sizeof(h2), expected, &len);
    EXPECT_EQ(std::memcmp(auth, expected, 32), 0);
    // The proof buffer is handed to the caller, and the test releases it with std::free.
    std::free(auth);
    // The same key identifier is refused on a second use.
    EXPECT_EQ(secure(4, &auth, &auth_size), WINBIO_E_INVALID_KEY_IDENTIFIER);  // the key was used up
}

TEST_F(ZvEngine, SecureIdentifyRefusesAnIdentityThatIsNotAnAccount) {
    WINBIO_IDENTITY guid{};
    guid.Type = WINBIO_ID_TYPE_GUID;
    guid.Value.TemplateGuid.data1 = 77;
    // A GUID identity is enrolled and matched, but secure identify needs a SID to hash.
    ASSERT_EQ(enroll(guid, 1, 0x11), S_OK);
    mcu_matches(0x11);
    const uint8_t key[4] = {1, 2, 3, 4};
    uint8_t key_id[4];
    size_t id_size = 0;
    ASSERT_EQ(engine_->CreateKey(&pipe_, key, sizeof(key), key_id, sizeof(key_id), &id_size), S_OK);
    WINBIO_IDENTITY id{};
    WINBIO_BIOMETRIC_SUBTYPE sf = 0;
    WINBIO_REJECT_DETAIL d = 0;
    uint8_t* auth = nullptr;
    size_t auth_size = 0;
    const uint8_t nonce[4] = {};
    EXPECT_EQ(engine_->IdentifyFeatureSetSecure(&pipe_, nonce, 4, key_id, 4, &id, &sf, &d, &auth, &auth_size),
              WINBIO_E_UNSUPPORTED_DATA_TYPE);
    // The match itself succeeded and was notified; only the proof is refused, and no buffer is
    // returned.
    EXPECT_EQ(mcu_->count_notification(IOCTL_BIOMETRIC_ADAPTER_MATCH_SUCCESS), 1u);
    EXPECT_EQ(auth, nullptr);
}

TEST_F(ZvEngine, AuthenticatedIdentifyMatchesTheSecureIdentifierAndReturnsTheMac) {
    WINBIO_IDENTITY secure{};
    secure.Type = WINBIO_ID_TYPE_SECURE_ID;
    std::memset(secure.Value.SecureId, 0x5A, 32);
    ASSERT_EQ(enroll(secure, 1, 0x11), S_OK);
    // The answer is 32 bytes of secure identifier followed by 32 bytes of MAC.
    std::vector<uint8_t> answer(32, 0x5A);
    answer.insert(answer.end(), 32, 0xC3);
    mcu_->answers[ZV_SC_CMD_IDENTIFY_AUTHENTICATED] = {0, answer};
    const uint8_t nonce[32] = {7};
    WINBIO_IDENTITY id{};
    WINBIO_BIOMETRIC_SUBTYPE sf = 0;
    WINBIO_REJECT_DETAIL d = 0;
    uint8_t* mac = nullptr;
    size_t mac_size = 0;
    ASSERT_EQ(engine_->IdentifyFeatureSetAuthenticated(&pipe_, nonce, sizeof(nonce), &id, &sf, &d, &mac, &mac_size),
              S_OK);
    EXPECT_EQ(mcu_->request_data.back(), std::vector<uint8_t>(nonce, nonce + 32));  // the nonce went to the MCU
    EXPECT_EQ(std::memcmp(&id, &secure, sizeof(id)), 0);
    ASSERT_EQ(mac_size, 32u);
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 32), std::vector<uint8_t>(32, 0xC3));
    // Flipping one bit of the identifier makes the answer name no enrolled record.
    answer[0] ^= 1;
    mcu_->answers[ZV_SC_CMD_IDENTIFY_AUTHENTICATED] = {0, answer};
    EXPECT_EQ(engine_->IdentifyFeatureSetAuthenticated(&pipe_, nonce, sizeof(nonce), &id, &sf, &d, &mac, &mac_size),
              WINBIO_E_UNKNOWN_ID);
}

// Two readers' pipelines identify at once in one process: each matches the
// secure identifier its own MCU answered and hands back that answer's MAC,
// whatever the other's answer. The other identify runs inside the first
// one's record walk.
TEST_F(ZvEngine, EachPipelineMatchesTheSecureIdentifierItsOwnMcuAnswered) {
    auto secure_id = [](uint8_t fill) {
        WINBIO_IDENTITY id{};
        id.Type = WINBIO_ID_TYPE_SECURE_ID;
        std::memset(id.Value.SecureId, fill, 32);
        return id;
    };
    auto answer = [](uint8_t id_fill, uint8_t mac_fill) {
        std::vector<uint8_t> a(32, id_fill);
        a.insert(a.end(), 32, mac_fill);
        return a;
    };
    const WINBIO_IDENTITY ann = secure_id(0x5A), bob = secure_id(0x6B);
    ASSERT_EQ(enroll(ann, 1, 0x11), S_OK);
    ASSERT_EQ(enroll(bob, 1, 0x22), S_OK);
    WINBIO_PIPELINE other{};
    attach_other_pipeline(&other, bob, 1, template_id(0x22));
    const uint8_t nonce[32] = {7};
    // The fixture runs this callback during the next storage record walk. The identify on other
    // happens inside pipe_'s own identify and replaces the MCU answer with bob's.
    run_during_next_walk([&] {
        mcu_->answers[ZV_SC_CMD_IDENTIFY_AUTHENTICATED] = {0, answer(0x6B, 0xB0)};
        WINBIO_IDENTITY id{};
        WINBIO_BIOMETRIC_SUBTYPE sf = 0;
        WINBIO_REJECT_DETAIL d = 0;
        uint8_t* mac = nullptr;
        size_t mac_size = 0;
        EXPECT_EQ(engine_->IdentifyFeatureSetAuthenticated(&other, nonce, sizeof(nonce), &id, &sf, &d, &mac, &mac_size),
                  S_OK);
        EXPECT_EQ(std::memcmp(&id, &bob, sizeof(id)), 0);
    });
    // This answer is set after the callback is registered and before the call, so pipe_'s command
    // reads ann's answer before the callback replaces it.
    mcu_->answers[ZV_SC_CMD_IDENTIFY_AUTHENTICATED] = {0, answer(0x5A, 0xA0)};
    WINBIO_IDENTITY id{};
    WINBIO_BIOMETRIC_SUBTYPE sf = 0;
    WINBIO_REJECT_DETAIL d = 0;
    uint8_t* mac = nullptr;
    size_t mac_size = 0;
    EXPECT_EQ(engine_->IdentifyFeatureSetAuthenticated(&pipe_, nonce, sizeof(nonce), &id, &sf, &d, &mac, &mac_size),
              S_OK);
    EXPECT_EQ(mcu_->count(ZV_SC_CMD_IDENTIFY_AUTHENTICATED), 2u);  // the other identify ran inside the walk
    EXPECT_EQ(std::memcmp(&id, &ann, sizeof(id)), 0) << "the other reader's answer named bob";
    ASSERT_EQ(mac_size, 32u);
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 32), std::vector<uint8_t>(32, 0xA0));
    detach_other_pipeline(&other);
}

// The MCU answers success but shorter than the command's answer: every
// caller fails, none reads a default (or the request's own bytes) as the
// MCU's word. Before, the duplicate check read "no duplicate" and the
// authenticated identify returned the host's nonce as the MAC.
TEST_F(ZvEngine, ShortMcuAnswersFailClosedAtEveryCaller) {
    WINBIO_IDENTITY secure{};
    secure.Type = WINBIO_ID_TYPE_SECURE_ID;
    std::memset(secure.Value.SecureId, 0x5A, 32);
    ASSERT_EQ(enroll(secure, 1, 0x11), S_OK);

    // An empty success answer to the duplicate check is refused; duplicate stays 0 and the
    // identity stays NULL.
    mcu_->answers[ZV_SC_CMD_CHECK_DUPLICATE] = {0, {}};
    WINBIO_IDENTITY id{};
    WINBIO_BIOMETRIC_SUBTYPE sf = 0;
    WINBIO_BOOLEAN duplicate = 0;
    EXPECT_EQ(engine_->CheckForDuplicate(&pipe_, &id, &sf, &duplicate), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(duplicate, 0);
    EXPECT_EQ(id.Type, WINBIO_ID_TYPE_NULL);

    // The answer holds only the 32-byte identifier, with no MAC after it.
    mcu_->answers[ZV_SC_CMD_IDENTIFY_AUTHENTICATED] = {0, std::vector<uint8_t>(32, 0x5A)};  // no MAC
    const uint8_t nonce[32] = {7};
    WINBIO_REJECT_DETAIL d = 0;
    uint8_t* mac = nullptr;
    size_t mac_size = 0;
    EXPECT_EQ(engine_->IdentifyFeatureSetAuthenticated(&pipe_, nonce, sizeof(nonce), &id, &sf, &d, &mac, &mac_size),
              WINBIO_E_UNKNOWN_ID);
    EXPECT_EQ(mac, nullptr);

    // A 16-byte create answer is refused, and no enrollment stays open.
    mcu_->answers[ZV_SC_CMD_CREAT_ENROLLMENT] = {0, std::vector<uint8_t>(16, 0x42)};
    EXPECT_EQ(engine_->CreateEnrollment(&pipe_), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(pipe_.EngineContext->enrolling, 0);
}

TEST_F(ZvEngine, PowerEventsAndAttachState) {
    ASSERT_EQ(engine_->CreateEnrollment(&pipe_), S_OK);
    // A power event of 7 is refused.
    EXPECT_EQ(engine_->NotifyPowerChange(&pipe_, 7), E_INVALIDARG);
    EXPECT_EQ(engine_->NotifyPowerChange(&pipe_, PBT_APMSUSPEND), S_OK);
    EXPECT_EQ(pipe_.EngineContext->enrolling, 0);  // a suspend discards the enrollment
    EXPECT_EQ(mcu_->count(ZV_SC_CMD_ENROLL_CANCEL), 1u);
    // The fixture has already attached the pipeline, so a second Attach is refused.
    EXPECT_EQ(engine_->Attach(&pipe_), WINBIO_E_INVALID_DEVICE_STATE);  // already attached
}

TEST_F(ZvEngine, EveryEntryRefusesMissingPointers) {
    WINBIO_ENGINE_INTERFACE& e = *engine_;
    // Expects interface version 6, the engine adapter type and a declared size of 360 bytes.
    EXPECT_EQ(e.Version.MajorVersion, 6);
    EXPECT_EQ(e.Type, WINBIO_ADAPTER_TYPE_ENGINE);
    EXPECT_EQ(e.Size, 360u);
    size_t n = 0;
    uint8_t* p = nullptr;
    WINBIO_REJECT_DETAIL d = 0;
    WINBIO_IDENTITY id{};
    WINBIO_BIOMETRIC_SUBTYPE sf = 0;
    // Each call gives null for one required pointer and must return E_POINTER.
    HRESULT results[] = {
        e.Attach(nullptr),
        e.Detach(nullptr),
        e.QueryPreferredFormat(&pipe_, nullptr, nullptr),
        e.QueryIndexVectorSize(&pipe_, nullptr),
        e.QuerySampleHint(&pipe_, nullptr),
        e.AcceptSampleData(&pipe_, nullptr, 10, 1, &d),
        e.VerifyFeatureSet(&pipe_, &id, 1, nullptr, &p, &n, &p, &n, &d),
        e.IdentifyFeatureSet(&pipe_, &id, &sf, &p, &n, nullptr, &n, &d),
        e.UpdateEnrollment(&pipe_, nullptr),
        e.CheckForDuplicate(&pipe_, &id, &sf, nullptr),
        e.CommitEnrollment(&pipe_, nullptr, 1, nullptr, 0),
        e.QueryExtendedInfo(&pipe_, nullptr, 36),
        e.CreateKey(&pipe_, nullptr, 4, p, 4, &n),
        e.CreateEnrollmentAuthenticated(&pipe_, nullptr, &n),
        e.QueryHashAlgorithms(&pipe_, &n, &n, nullptr),
        e.GetEnrollmentHash(&pipe_, nullptr, &n),
    };
    for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], E_POINTER) << i;
    // With every pointer supplied, QueryHashAlgorithms reports that it is not implemented.
    EXPECT_EQ(e.QueryHashAlgorithms(&pipe_, &n, &n, &p), E_NOTIMPL);
    uint8_t b = 0;
    // Zero values for the hash algorithm size and the enrollment selector, and a ControlUnit call
    // with 1-byte buffers, are all refused as invalid arguments.
    EXPECT_EQ(e.SetHashAlgorithm(&pipe_, 0, &b), E_INVALIDARG);
    uint32_t st = 0;
    EXPECT_EQ(e.ControlUnit(&pipe_, 1, &b, 1, &b, 1, &n, &st), E_INVALIDARG);
    EXPECT_EQ(e.SetEnrollmentSelector(&pipe_, 0), E_INVALIDARG);
    EXPECT_EQ(mcu_->commands.size(), 0u);  // nothing reached the MCU
}

}  // namespace

// The refusals the test above leaves out: the remaining entries without
// their pipeline or an out pointer, arguments out of range, and a pipeline
// whose engine context is gone. None reaches the MCU.
TEST_F(ZvEngine, EveryOtherEntryRefusesBadArgumentsWithItsResult) {
    WINBIO_ENGINE_INTERFACE& e = *engine_;
    size_t n = 0;
    uint8_t b[400] = {};
    uint8_t* p = nullptr;
    WINBIO_REJECT_DETAIL d = 0;
    WINBIO_IDENTITY id = sid_identity(1);
    WINBIO_BIOMETRIC_SUBTYPE sf = 0;
    WINBIO_BOOLEAN match = 0;
    WINBIO_BIR* bir = nullptr;
    WINBIO_PRESENCE* presence = nullptr;
    WINBIO_EXTENDED_ENGINE_INFO info{};
    WINBIO_EXTENDED_ENROLLMENT_PARAMETERS short_params{8, 1}, params{sizeof(params), 1};
    const uint8_t key[4] = {1, 2, 3, 4}, nonce[32] = {};
    std::vector<uint8_t> s = sample(0, 0);
    auto* sample_bir = reinterpret_cast<WINBIO_BIR*>(s.data());
    // A copy of the fixture's pipeline with the engine context removed.
    WINBIO_PIPELINE bare = pipe_;
    bare.EngineContext = nullptr;
    // Each call runs while the array is initialized, in the listed order, since a braced
    // initializer list evaluates its elements from left to right; got keeps the result, and call
    // names the row in a failure message.
    struct Case {
        const char* call;
        HRESULT got, want;
    } cases[] = {
        {"ClearContext(null)", e.ClearContext(nullptr), E_POINTER},
        {"PipelineInit(null)", e.PipelineInit(nullptr), E_POINTER},
        {"Activate(null)", e.Activate(nullptr), E_POINTER},
        {"Deactivate(null)", e.Deactivate(nullptr), E_POINTER},
        {"NotifyPowerChange(null)", e.NotifyPowerChange(nullptr, PBT_APMSUSPEND), E_POINTER},
        {"CreateEnrollment(null)", e.CreateEnrollment(nullptr), E_POINTER},
        {"GetEnrollmentStatus(no detail)", e.GetEnrollmentStatus(&pipe_, nullptr), E_POINTER},
        {"DiscardEnrollment(null)", e.DiscardEnrollment(nullptr), E_POINTER},
        {"SetEnrollmentSelector(null)", e.SetEnrollmentSelector(nullptr, 1), E_POINTER},
        {"SetEnrollmentParameters(no parameters)", e.SetEnrollmentParameters(&pipe_, nullptr), E_POINTER},
        {"QueryExtendedEnrollmentStatus(no status)", e.QueryExtendedEnrollmentStatus(&pipe_, nullptr, 376), E_POINTER},
        {"IdentifyAll(no count)", e.IdentifyAll(&pipe_, nullptr, &presence), E_POINTER},
        {"ExportEngineData(no data)", e.ExportEngineData(&pipe_, 0, nullptr, &n), E_POINTER},
        {"SetHashAlgorithm(no algorithm)", e.SetHashAlgorithm(&pipe_, 4, nullptr), E_POINTER},
        {"ControlUnit(no output)", e.ControlUnit(&pipe_, 1, b, 1, nullptr, 1, &n, nullptr), E_POINTER},
        {"IdentifyFeatureSetSecure(no identity)",
         e.IdentifyFeatureSetSecure(&pipe_, nonce, 32, key, 4, nullptr, &sf, &d, &p, &n), E_POINTER},
        {"IdentifyFeatureSetAuthenticated(no nonce)",
         e.IdentifyFeatureSetAuthenticated(&pipe_, nullptr, 32, &id, &sf, &d, &p, &n), E_POINTER},
        {"AcceptSampleData(size 0)", e.AcceptSampleData(&pipe_, sample_bir, 0, WINBIO_PURPOSE_IDENTIFY, &d),
         E_INVALIDARG},
        {"AcceptSampleData(purpose 0)", e.AcceptSampleData(&pipe_, sample_bir, s.size(), 0, &d), E_INVALIDARG},
        {"VerifyFeatureSet(sub-factor 0)", e.VerifyFeatureSet(&pipe_, &id, 0, &match, &p, &n, &p, &n, &d),
         E_INVALIDARG},
        {"QueryExtendedInfo(35 bytes)", e.QueryExtendedInfo(&pipe_, &info, 35), E_INVALIDARG},
        {"SetEnrollmentParameters(8 bytes)", e.SetEnrollmentParameters(&pipe_, &short_params), E_INVALIDARG},
        {"CreateKey(size 0)", e.CreateKey(&pipe_, key, 0, b, 4, &n), E_INVALIDARG},
        {"CreateKey(3-byte identifier buffer)", e.CreateKey(&pipe_, key, 4, b, 3, &n),
         WINBIO_E_KEY_IDENTIFIER_BUFFER_TOO_SMALL},
        {"ExportEngineData", e.ExportEngineData(&pipe_, 0, &bir, &n), E_NOTIMPL},
        {"AcceptSampleData(no context)", e.AcceptSampleData(&bare, sample_bir, s.size(), WINBIO_PURPOSE_IDENTIFY, &d),
         WINBIO_E_INVALID_DEVICE_STATE},
        {"CreateEnrollment(no context)", e.CreateEnrollment(&bare), WINBIO_E_INVALID_DEVICE_STATE},
        {"UpdateEnrollment(no context)", e.UpdateEnrollment(&bare, &d), WINBIO_E_INVALID_DEVICE_STATE},
        {"GetEnrollmentStatus(no context)", e.GetEnrollmentStatus(&bare, &d), E_POINTER},
        {"CommitEnrollment(no context)", e.CommitEnrollment(&bare, &id, 1, nullptr, 0), WINBIO_E_INVALID_DEVICE_STATE},
        {"DiscardEnrollment(no context)", e.DiscardEnrollment(&bare), WINBIO_E_INVALID_DEVICE_STATE},
        {"SetEnrollmentParameters(no context)", e.SetEnrollmentParameters(&bare, &params),
         WINBIO_E_INVALID_DEVICE_STATE},
        {"VerifyFeatureSet(no context)", e.VerifyFeatureSet(&bare, &id, 1, &match, &p, &n, &p, &n, &d),
         WINBIO_E_INVALID_DEVICE_STATE},
        {"IdentifyFeatureSet(no context)", e.IdentifyFeatureSet(&bare, &id, &sf, &p, &n, &p, &n, &d),
         WINBIO_E_INVALID_DEVICE_STATE},
        {"IdentifyFeatureSetSecure(no context)",
         e.IdentifyFeatureSetSecure(&bare, nonce, 32, key, 4, &id, &sf, &d, &p, &n), WINBIO_E_INVALID_DEVICE_STATE},
    };
    // Checks every row, then confirms that none of these calls sent a command to the MCU.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.call;
    EXPECT_EQ(mcu_->commands.size(), 0u);
}
