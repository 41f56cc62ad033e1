// The enhanced library's engine and storage against a scripted MCU: what it
// sends for each step and what it makes of the answers.
#include "zv_engine_ess.h"

#include "zv_adapter_result.h"
#include "zv_engine_test_fixture.h"
#include "zv_mcu_tag.h"
#include "zv_settings.h"

namespace {

using bytes = std::vector<uint8_t>;

class ZvEngineEss : public ZvEngineFixture {
protected:
    void SetUp() override {
        ZvEngineFixture::SetUp();
        mcu_->answers[ZV_SC_CMD_ENROLL_MAX_FINGERS] = {0, {10}};
    }
    // An enrollment as the enhanced flow runs it: the authenticated create,
    // one accepted touch, the commit.
    HRESULT enroll(const WINBIO_IDENTITY& identity, uint8_t finger) {
        uint8_t* nonce = nullptr;
        size_t nonce_size = 0;
        HRESULT hr = engine_->CreateEnrollmentAuthenticated(&pipe_, &nonce, &nonce_size);
        std::free(nonce);
        if (FAILED(hr)) return hr;
        accept(0, 0);
        WINBIO_IDENTITY id = identity;
        return engine_->CommitEnrollment(&pipe_, &id, finger, nullptr, 0);
    }
    static bytes tag(const WINBIO_IDENTITY& identity, uint8_t finger) {
        bytes t(ZV_MCU_TAG_LEN);
        EXPECT_TRUE(zv_mcu_finger_tag(identity, finger, t.data()));
        return t;
    }
    // The MCU's authenticated identify names this template.
    void mcu_matches(const bytes& t) {
        bytes a = t;
        a.resize(64, 0xAC);
        mcu_->answers[ZV_SC_CMD_IDENTIFY_AUTHENTICATED] = {0, a};
    }
    HRESULT identify(WINBIO_IDENTITY* found, uint8_t* finger) {
        uint8_t *payload = nullptr, *hash = nullptr;
        size_t payload_size = 0, hash_size = 0;
        WINBIO_REJECT_DETAIL detail = 0;
        const HRESULT hr =
            engine_->IdentifyFeatureSet(&pipe_, found, finger, &payload, &payload_size, &hash, &hash_size, &detail);
        EXPECT_EQ(payload, nullptr);
        EXPECT_EQ(hash, nullptr);
        return hr;
    }
    HRESULT verify(const WINBIO_IDENTITY& identity, uint8_t finger, bool* match) {
        WINBIO_IDENTITY id = identity;
        WINBIO_BOOLEAN m = 0;
        uint8_t *payload = nullptr, *hash = nullptr;
        size_t payload_size = 0, hash_size = 0;
        WINBIO_REJECT_DETAIL detail = 0;
        HRESULT hr =
            engine_->VerifyFeatureSet(&pipe_, &id, finger, &m, &payload, &payload_size, &hash, &hash_size, &detail);
        *match = m != 0;
        return hr;
    }
    std::vector<bytes> stored_templates() {
        std::vector<bytes> out;
        storage_->ClearContext(&pipe_);
        size_t n = 0;
        if (storage_->QueryByContent(&pipe_, WINBIO_SUBTYPE_ANY, nullptr, 0) == S_OK &&
            storage_->GetRecordCount(&pipe_, &n) == S_OK && n && storage_->FirstRecord(&pipe_) == S_OK) {
            for (size_t i = 0; i < n; ++i) {
                WINBIO_STORAGE_RECORD r{};
                if (storage_->GetCurrentRecord(&pipe_, &r) != S_OK) break;
                out.emplace_back(r.TemplateBlob, r.TemplateBlob + r.TemplateBlobSize);
                if (i + 1 < n) storage_->NextRecord(&pipe_);
            }
        }
        storage_->ClearContext(&pipe_);
        return out;
    }
    size_t sent_with(uint8_t cmd, const bytes& data) {
        std::lock_guard<std::mutex> lk(mcu_->m);
        size_t n = 0;
        for (size_t i = 0; i < mcu_->commands.size(); ++i)
            n += mcu_->commands[i] == cmd && mcu_->request_data[i] == data;
        return n;
    }
};

// A command the caller built longer than the MCU takes is refused whole, not
// cut to its first 123 bytes and sent as another command.
TEST_F(ZvEngineEss, CommandsLongerThanTheMcuTakesAreRefusedNotCut) {
    for (size_t len : {size_t{123}, size_t{124}, size_t{200}}) {
        SCOPED_TRACE(len);
        mcu_->commands.clear();
        const bytes data(len, 0x5A);
        const int32_t rc = zv_io_ctrl_WriteReadData(sensor_, 2, ZV_SC_CMD_IDENTIFY_AUTHENTICATED, data.data(),
                                                    data.size(), nullptr, 0);
        EXPECT_EQ(rc, len <= 123 ? ZV_RESULT_SUCCESS : ZV_RESULT_INVALID_BUFFER_SIZE);
        EXPECT_EQ(mcu_->count(ZV_SC_CMD_IDENTIFY_AUTHENTICATED), len <= 123 ? 1u : 0u);
    }
    // Any MCU status is a failed exchange to this library's callers.
    mcu_->answers[ZV_SC_CMD_MCU_ENROLL_COUNT] = {0x30, {}};
    uint8_t count = 7;
    EXPECT_EQ(zv_io_ctrl_WriteReadData(sensor_, 1, ZV_SC_CMD_MCU_ENROLL_COUNT, nullptr, 0, &count, 1),
              ZV_RESULT_COMMUNICATION_ERROR);
    EXPECT_TRUE(logged("sc read error in driver"));
    EXPECT_FALSE(logged("status=0x30"));
}

TEST_F(ZvEngineEss, CreateEnrollmentChecksTheMcuCapacityFirst) {
    struct Case {
        const char* what;
        scripted_mcu::answer max, count;
        HRESULT hr;
        const char* log;
    } cases[] = {
        {"room left", {0, {10}}, {0, {9}}, S_OK, ""},
        {"full, the maximum unknown",
         {0x05, {}},
         {0, {10}},
         WINBIO_E_DATABASE_FULL,
         "MCU enroll full: current=10, max=10"},
        {"full", {0, {3}}, {0, {3}}, WINBIO_E_DATABASE_FULL, "MCU enroll full: current=3, max=3"},
        {"count unknown",
         {0, {10}},
         {0x0A, {}},
         WINBIO_E_INVALID_DEVICE_STATE,
         "zv_io_ctrl_WriteReadData(..ZV_SC_CMD_MCU_ENROLL_COUNT..) = 'fffffffd' failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mcu_->answers[ZV_SC_CMD_ENROLL_MAX_FINGERS] = c.max;
        mcu_->answers[ZV_SC_CMD_MCU_ENROLL_COUNT] = c.count;
        mcu_->commands.clear();
        EXPECT_EQ(engine_->CreateEnrollment(&pipe_), c.hr);
        if (*c.log) {
            EXPECT_TRUE(logged(c.log));
        }
        EXPECT_EQ(pipe_.EngineContext->enrolling, c.hr == S_OK ? 1 : 0);
        EXPECT_EQ(sent_with(ZV_SC_CMD_ENROLL_MAX_FINGERS, {ZV_SC_MAX_FINGERS_ARG}), 1u);
        EXPECT_EQ(mcu_->count(ZV_SC_CMD_CREAT_ENROLLMENT), 0u) << "the MCU hands out no identifier";
        engine_->ClearContext(&pipe_);
    }
    // The authenticated create opens the enrollment with the MCU's nonce.
    mcu_->answers[ZV_SC_CMD_MCU_ENROLL_COUNT] = {0, {0}};
    mcu_->answers[ZV_SC_CMD_CREAT_ENROLLMENT_AUTH] = {0, bytes(32, 0x4E)};
    uint8_t* nonce = nullptr;
    size_t nonce_size = 0;
    ASSERT_EQ(engine_->CreateEnrollmentAuthenticated(&pipe_, &nonce, &nonce_size), S_OK);
    EXPECT_EQ(bytes(nonce, nonce + nonce_size), bytes(32, 0x4E));
    std::free(nonce);
    EXPECT_EQ(pipe_.EngineContext->enrolling, 1);
    uint8_t status[376] = {};
    EXPECT_EQ(engine_->QueryExtendedEnrollmentStatus(&pipe_, status, 363), E_INVALIDARG);
    EXPECT_EQ(engine_->QueryExtendedEnrollmentStatus(&pipe_, status, 364), S_OK);
}

// Each finger of an identity is committed under its own tag, and the host
// keeps a one-byte sequence number; identify and verify tell the two fingers
// apart, and deleting one removes only its template.
TEST_F(ZvEngineEss, TwoFingersOfOneIdentityHaveTheirOwnTemplates) {
    mcu_->answers[ZV_SC_CMD_MCU_ENROLL_COUNT] = {0, {0}};
    const WINBIO_IDENTITY ann = sid_identity(0x40), bob = sid_identity(0x50);
    ASSERT_EQ(enroll(ann, 1), S_OK);
    ASSERT_EQ(enroll(ann, 2), S_OK);
    ASSERT_EQ(enroll(bob, 1), S_OK);
    EXPECT_NE(tag(ann, 1), tag(ann, 2));
    for (const bytes& t : {tag(ann, 1), tag(ann, 2), tag(bob, 1)})
        EXPECT_EQ(sent_with(ZV_SC_CMD_COMMIT_ENROLLMENT, t), 1u);
    const std::vector<bytes> blobs = stored_templates();
    ASSERT_EQ(blobs.size(), 3u);
    EXPECT_EQ(blobs[1][0], static_cast<uint8_t>(blobs[0][0] + 1));
    EXPECT_EQ(blobs[2][0], static_cast<uint8_t>(blobs[0][0] + 2));
    for (const bytes& b : blobs) EXPECT_EQ(b.size(), 1u);

    struct Case {
        const char* what;
        bytes touched;  // the template the MCU matched
        WINBIO_IDENTITY who;
        uint8_t finger;
        bool match;
    } cases[] = {
        {"first finger", tag(ann, 1), ann, 1, true},
        {"second finger", tag(ann, 2), ann, 2, true},
        {"first for second", tag(ann, 1), ann, 2, false},
        {"second for first", tag(ann, 2), ann, 1, false},
        {"another identity", tag(bob, 1), ann, 1, false},
        // The finger found must be the one asked for; "any finger" names none.
        {"any finger", tag(ann, 1), ann, WINBIO_SUBTYPE_ANY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mcu_matches(c.touched);
        bool match = !c.match;
        EXPECT_EQ(verify(c.who, c.finger, &match), S_OK);
        EXPECT_EQ(match, c.match);
    }
    WINBIO_IDENTITY everyone{};
    everyone.Type = WINBIO_ID_TYPE_WILDCARD;
    everyone.Value.Wildcard = WINBIO_IDENTITY_WILDCARD;
    mcu_matches(tag(ann, 1));
    bool match = true;
    EXPECT_EQ(verify(everyone, 1, &match), S_OK);
    EXPECT_FALSE(match) << "a wildcard verifies no one";

    WINBIO_IDENTITY id = ann;
    ASSERT_EQ(storage_->DeleteRecord(&pipe_, &id, 1), S_OK);
    EXPECT_EQ(sent_with(ZV_SC_CMD_ENROLL_REMOVE, tag(ann, 1)), 1u);
    EXPECT_EQ(mcu_->count(ZV_SC_CMD_ENROLL_REMOVE), 1u) << "the second finger's template stays";
    id = everyone;
    ASSERT_EQ(storage_->DeleteRecord(&pipe_, &id, WINBIO_SUBTYPE_ANY), S_OK);
    EXPECT_EQ(sent_with(ZV_SC_CMD_ENROLL_REMOVE, tag(ann, 2)), 1u);
    EXPECT_EQ(sent_with(ZV_SC_CMD_ENROLL_REMOVE, tag(bob, 1)), 1u);
    EXPECT_EQ(host_records(), 0u);
}

// Only the outcome of the entry the framework called reaches the driver: a
// verify that finds another finger counts as a failed attempt, and only a
// verify that matches resets the count.
TEST_F(ZvEngineEss, OnlyAMatchingVerifyIsReportedAsAMatch) {
    zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "MatchFailLimit", 5);
    mcu_->answers[ZV_SC_CMD_MCU_ENROLL_COUNT] = {0, {0}};
    const WINBIO_IDENTITY ann = sid_identity(0x40), bob = sid_identity(0x50);
    ASSERT_EQ(enroll(ann, 1), S_OK);
    ASSERT_EQ(enroll(bob, 1), S_OK);
    bool match = true;
    mcu_matches(tag(bob, 1));
    EXPECT_EQ(verify(ann, 1, &match), S_OK);
    EXPECT_FALSE(match);
    EXPECT_EQ(mcu_->count_notification(IOCTL_BIOMETRIC_ADAPTER_MATCH_SUCCESS), 0u);
    EXPECT_EQ(mcu_->count_notification(IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL), 1u);
    EXPECT_EQ(zv_match_fail_count(), 1u);
    mcu_matches(tag(ann, 1));
    EXPECT_EQ(verify(ann, 1, &match), S_OK);
    EXPECT_TRUE(match);
    EXPECT_EQ(mcu_->count_notification(IOCTL_BIOMETRIC_ADAPTER_MATCH_SUCCESS), 1u);
    EXPECT_EQ(zv_match_fail_count(), 0u);
    // The MCU matched nothing: no match, counted.
    mcu_->answers[ZV_SC_CMD_IDENTIFY_AUTHENTICATED] = {0x0A, {}};
    EXPECT_EQ(verify(ann, 1, &match), WINBIO_E_NO_MATCH);
    EXPECT_EQ(zv_match_fail_count(), 1u);
}

// The tag hashes the identity's own bytes by type and the finger: bytes past
// a SID's size change nothing (and a size past the largest SID reads no
// further), and the same bytes under another identity type name another
// template.
TEST(ZvMcuTag, NamesTheIdentitysOwnBytesByTypeAndTheFinger) {
    WINBIO_IDENTITY sid{};
    sid.Type = WINBIO_ID_TYPE_SID;
    sid.Value.AccountSid.Size = 28;
    for (int i = 0; i < 28; ++i) sid.Value.AccountSid.Data[i] = static_cast<uint8_t>(0x30 + i);
    WINBIO_IDENTITY padded = sid;
    std::fill(std::begin(padded.Value.AccountSid.Data) + 28, std::end(padded.Value.AccountSid.Data), 0xEE);
    WINBIO_IDENTITY secure{};  // the SID's size and bytes as a secure ID
    secure.Type = WINBIO_ID_TYPE_SECURE_ID;
    std::memcpy(secure.Value.SecureId, &sid.Value.AccountSid, WINBIO_SECURE_ID_BYTES);
    const auto tag_of = [](const WINBIO_IDENTITY& id) {
        bytes t(ZV_MCU_TAG_LEN);
        EXPECT_TRUE(zv_mcu_finger_tag(id, 1, t.data()));
        return t;
    };
    EXPECT_EQ(tag_of(padded), tag_of(sid));
    // A size past the largest SID: the same tag whatever lies past the identity.
    WINBIO_IDENTITY oversized = padded;
    oversized.Value.AccountSid.Size = 4096;
    std::vector<bytes> tags;
    for (uint8_t fill : {0x11, 0x22}) {
        bytes room(sizeof(WINBIO_IDENTITY) + 4096, fill);
        std::memcpy(room.data(), &oversized, sizeof(oversized));
        tags.push_back(tag_of(*reinterpret_cast<const WINBIO_IDENTITY*>(room.data())));
    }
    EXPECT_EQ(tags[0], tags[1]);
    EXPECT_NE(tag_of(secure), tag_of(sid));
}

// An answer that names no stored finger (a stale tag of a deleted finger, a
// forged one) is a failed attempt for every entry, and plain identify says
// no one; a match gives the record's identity and finger and no payload.
TEST_F(ZvEngineEss, ATagNoRecordNamesIsAFailedAttempt) {
    zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "MatchFailLimit", 5);
    mcu_->answers[ZV_SC_CMD_MCU_ENROLL_COUNT] = {0, {0}};
    const WINBIO_IDENTITY ann = sid_identity(0x40);
    ASSERT_EQ(enroll(ann, 1), S_OK);
    ASSERT_EQ(enroll(ann, 2), S_OK);
    WINBIO_IDENTITY id = ann;
    ASSERT_EQ(storage_->DeleteRecord(&pipe_, &id, 2), S_OK);
    bool match = true;
    mcu_matches(tag(ann, 2));
    EXPECT_EQ(verify(ann, 2, &match), WINBIO_E_NO_MATCH);
    EXPECT_FALSE(match);
    EXPECT_EQ(zv_match_fail_count(), 1u);
    bytes forged = tag(ann, 1);  // all but its last byte
    forged.back() ^= 1;
    WINBIO_IDENTITY found = ann;
    uint8_t finger = 9;
    for (const bytes& t : {bytes(ZV_MCU_TAG_LEN, 0x77), forged}) {
        mcu_matches(t);
        EXPECT_EQ(identify(&found, &finger), WINBIO_E_UNKNOWN_ID);
        EXPECT_EQ(found.Type, WINBIO_ID_TYPE_NULL);
    }
    EXPECT_EQ(zv_match_fail_count(), 3u);
    EXPECT_EQ(mcu_->count_notification(IOCTL_BIOMETRIC_ADAPTER_MATCH_FAIL), 3u);
    EXPECT_EQ(mcu_->count_notification(IOCTL_BIOMETRIC_ADAPTER_MATCH_SUCCESS), 0u);
    mcu_matches(tag(ann, 1));
    ASSERT_EQ(identify(&found, &finger), S_OK);
    EXPECT_EQ(tag(found, finger), tag(ann, 1));
    EXPECT_EQ(zv_match_fail_count(), 0u);
}

// While an enrollment is open no touch is matched; a create the MCU refuses
// opens nothing and hands out no nonce.
TEST_F(ZvEngineEss, NoMatchingDuringAnEnrollmentAndNoEnrollmentTheMcuRefused) {
    mcu_->answers[ZV_SC_CMD_MCU_ENROLL_COUNT] = {0, {0}};
    const WINBIO_IDENTITY ann = sid_identity(0x40);
    ASSERT_EQ(enroll(ann, 1), S_OK);
    ASSERT_EQ(engine_->CreateEnrollment(&pipe_), S_OK);
    mcu_matches(tag(ann, 1));
    bool match = true;
    WINBIO_IDENTITY found{};
    uint8_t finger = 0;
    EXPECT_EQ(verify(ann, 1, &match), WINBIO_E_ENROLLMENT_IN_PROGRESS);
    ASSERT_EQ(engine_->DiscardEnrollment(&pipe_), S_OK);
    EXPECT_EQ(verify(ann, 0, &match), E_INVALIDARG) << "no finger named";
    ASSERT_EQ(engine_->CreateEnrollment(&pipe_), S_OK);
    EXPECT_EQ(identify(&found, &finger), WINBIO_E_ENROLLMENT_IN_PROGRESS);
    EXPECT_EQ(mcu_->count(ZV_SC_CMD_IDENTIFY_AUTHENTICATED), 0u);
    EXPECT_FALSE(match);

    mcu_->answers[ZV_SC_CMD_CREAT_ENROLLMENT_AUTH] = {0x0A, {}};
    uint8_t* nonce = nullptr;
    size_t nonce_size = 0;
    EXPECT_EQ(engine_->CreateEnrollmentAuthenticated(&pipe_, &nonce, &nonce_size), WINBIO_E_INVALID_DEVICE_STATE);
    EXPECT_EQ(nonce, nullptr);
    EXPECT_EQ(pipe_.EngineContext->enrolling, 0);
}

// Two readers' pipelines identify at once in one process: the tag the MCU
// answered one is matched against that pipeline's records, whatever the
// other's answer. The other identify is run inside the first one's walk.
TEST_F(ZvEngineEss, EachPipelineMatchesTheTagItsOwnMcuAnswered) {
    mcu_->answers[ZV_SC_CMD_MCU_ENROLL_COUNT] = {0, {0}};
    const WINBIO_IDENTITY ann = sid_identity(0x40), bob = sid_identity(0x50);
    ASSERT_EQ(enroll(ann, 1), S_OK);
    ASSERT_EQ(enroll(bob, 1), S_OK);
    // The second reader's pipeline, with a database of its own naming bob.
    WINBIO_PIPELINE other{};
    attach_other_pipeline(&other, bob, 1, {1});
    run_during_next_walk([&] {
        mcu_matches(tag(bob, 1));
        WINBIO_IDENTITY id{};
        WINBIO_BIOMETRIC_SUBTYPE sub = 0;
        WINBIO_REJECT_DETAIL detail = 0;
        uint8_t* mac = nullptr;
        size_t mac_size = 0;
        EXPECT_EQ(
            engine_->IdentifyFeatureSetAuthenticated(&other, kZvEssChallenge, 32, &id, &sub, &detail, &mac, &mac_size),
            S_OK);
    });
    mcu_matches(tag(ann, 1));
    WINBIO_IDENTITY found{};
    uint8_t finger = 0;
    EXPECT_EQ(identify(&found, &finger), S_OK);
    EXPECT_EQ(tag(found, finger), tag(ann, 1)) << "the other reader's answer named bob";
    detach_other_pipeline(&other);
}

// Two readers' pipelines commit at once: each record keeps the sequence
// number its own commit took. The other commit runs while the first one's
// record is being stored.
TEST_F(ZvEngineEss, EachRecordKeepsTheSequenceNumberItsOwnCommitTook) {
    const WINBIO_IDENTITY ann = sid_identity(0x40), bob = sid_identity(0x50);
    WINBIO_PIPELINE other{};
    attach_other_pipeline(&other, sid_identity(0x60), 2, bytes{1});
    uint8_t* nonce = nullptr;
    size_t nonce_size = 0;
    ASSERT_EQ(engine_->CreateEnrollmentAuthenticated(&other, &nonce, &nonce_size), S_OK);
    std::free(nonce);
    run_during_next_add([&] {
        WINBIO_IDENTITY id = bob;
        EXPECT_EQ(engine_->CommitEnrollment(&other, &id, 1, nullptr, 0), S_OK);
    });
    ASSERT_EQ(enroll(ann, 1), S_OK);
    EXPECT_EQ(sent_with(ZV_SC_CMD_COMMIT_ENROLLMENT, tag(bob, 1)), 1u);  // the other commit ran inside
    const std::vector<bytes> mine = stored_templates();
    ASSERT_EQ(mine.size(), 1u);
    WINBIO_IDENTITY id = bob;
    WINBIO_STORAGE_RECORD r{};
    ASSERT_EQ(storage_->QueryBySubject(&other, &id, 1), S_OK);
    ASSERT_EQ(storage_->GetCurrentRecord(&other, &r), S_OK);
    ASSERT_EQ(r.TemplateBlobSize, 1u);
    EXPECT_EQ(r.TemplateBlob[0], static_cast<uint8_t>(mine[0].at(0) + 1)) << "both records kept the later number";
    storage_->ClearContext(&other);
    detach_other_pipeline(&other);
}

TEST_F(ZvEngineEss, PipelineInitOnAnEmptyMcuRemovesEachRecordsTemplate) {
    mcu_->answers[ZV_SC_CMD_MCU_ENROLL_COUNT] = {0, {0}};
    const WINBIO_IDENTITY ann = sid_identity(0x40);
    ASSERT_EQ(enroll(ann, 1), S_OK);
    ASSERT_EQ(enroll(ann, 2), S_OK);
    mcu_->commands.clear();
    mcu_->request_data.clear();
    ASSERT_EQ(engine_->PipelineInit(&pipe_), S_OK);
    EXPECT_TRUE(logged("Mcu enroll templates empty, sync database!"));
    EXPECT_EQ(sent_with(ZV_SC_CMD_ENROLL_REMOVE, tag(ann, 1)), 1u);
    EXPECT_EQ(sent_with(ZV_SC_CMD_ENROLL_REMOVE, tag(ann, 2)), 1u);
    EXPECT_EQ(host_records(), 0u);
    // A count the MCU refuses leaves the database alone.
    ASSERT_EQ(enroll(ann, 1), S_OK);
    mcu_->answers[ZV_SC_CMD_MCU_ENROLL_COUNT] = {0x52, {}};
    ASSERT_EQ(engine_->PipelineInit(&pipe_), S_OK);
    EXPECT_EQ(host_records(), 1u);
    // So does a count the MCU answers without its byte: no count is not 0.
    mcu_->answers[ZV_SC_CMD_MCU_ENROLL_COUNT] = {0, {}};
    ASSERT_EQ(engine_->PipelineInit(&pipe_), S_OK);
    EXPECT_EQ(host_records(), 1u);
}

}  // namespace
