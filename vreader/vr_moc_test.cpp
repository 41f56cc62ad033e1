// The match-on-chip vocabulary driven with plaintext frames through the
// reader's zvp_usb_function interface, touches given to the on-chip step
// directly (the touch model calls the same step).
#include "vr_moc.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "vr_exchange_testing.h"
#include "vr_mcu.h"
#include "vr_moc_flash.h"
#include "zvp_files.h"
#include "zvp_testing.h"

namespace {

using bytes = std::vector<uint8_t>;
using step_result = std::array<uint8_t, 2>;

constexpr char kFlash[] = "vreader\\flash.bin";

bytes tag(uint8_t fill) { return bytes(32, fill); }

class VrMoc : public ::testing::Test {
protected:
    vr_answer exchange(uint8_t cmd, const bytes& payload = {}) {
        return vr_exchange_for_testing(reader_, cmd, payload);
    }

    // Opens an enrollment, touches `finger` until complete, commits with the
    // handed-out identifier (or `with` when given); returns the identifier.
    bytes enroll(vr_moc& moc, const std::string& finger, std::optional<bytes> with = std::nullopt) {
        const vr_answer created = exchange(0xA9);
        EXPECT_EQ(created.status, 0x04);
        for (uint8_t left = moc.state().enroll_touches; left > 0; --left)
            EXPECT_EQ(moc.step(finger), (step_result{0, static_cast<uint8_t>(left - 1)}));
        const bytes id = with.value_or(created.data);
        EXPECT_EQ(exchange(0xA3, id).status, 0x04);
        return id;
    }

    zvp_test_environment env_;
    vr_reader reader_;
    vr_mcu mcu_{reader_};
};

TEST_F(VrMoc, EnrollsOverItsTouchesThenIdentifiesTheFinger) {
    vr_moc moc(reader_, {.enroll_touches = 3, .seed = 7});
    EXPECT_EQ(exchange(0xA5).data, bytes{2});  // touches after the first
    EXPECT_EQ(exchange(0xA5, {0x02}).data, bytes{10});
    EXPECT_EQ(exchange(0xA5, {0x03}).status, 0x05);
    EXPECT_EQ(exchange(0xAD).data, bytes{0});

    const vr_answer created = exchange(0xA9);
    ASSERT_EQ(created.status, 0x04);
    ASSERT_EQ(created.data.size(), 32u);
    EXPECT_EQ(exchange(0xA3, created.data).status, 0x0A);  // no touch yet
    EXPECT_EQ(moc.step("alice-1"), (step_result{0, 2}));
    EXPECT_EQ(moc.step("bob-1"), (step_result{0x08, 2}));  // another finger: no progress
    EXPECT_EQ(moc.step("alice-1"), (step_result{0, 1}));
    EXPECT_EQ(exchange(0xA3, created.data).status, 0x0A);  // one touch short
    EXPECT_EQ(moc.step("alice-1"), (step_result{0, 0}));
    EXPECT_EQ(exchange(0xA3, bytes(31, 1)).status, 0x05);
    EXPECT_EQ(exchange(0xA3, created.data).status, 0x04);
    EXPECT_EQ(exchange(0xA3, created.data).status, 0x0A);  // the enrollment is closed
    EXPECT_EQ(exchange(0xAD).data, bytes{1});

    // A touch is a match attempt once no enrollment is open; identify answers
    // for it until the next touch.
    EXPECT_EQ(exchange(0xAA).status, 0x0A);
    EXPECT_EQ(moc.step("alice-1"), (step_result{0, 0}));
    EXPECT_EQ(exchange(0xAA).data, created.data);
    EXPECT_EQ(exchange(0xAA).data, created.data);
    EXPECT_EQ(exchange(0xAA, {1}).status, 0x05);
    moc.step("mallory-1");
    EXPECT_EQ(exchange(0xAA).status, 0x0A);

    // Identifiers are distinct and reproducible from the seed.
    const bytes second = exchange(0xA9).data;
    EXPECT_NE(second, created.data);
    EXPECT_EQ(moc.state().issued, 2u);
    vr_reader other;
    vr_moc again(other, {.seed = 7});
    EXPECT_EQ(vr_exchange_for_testing(other, 0xA9, {}).data, created.data);
}

TEST_F(VrMoc, DuplicateFingerCancelAndFullStore) {
    vr_moc_state s;
    s.enroll_touches = 2;
    s.slots.resize(2);
    vr_moc moc(reader_, s);
    enroll(moc, "alice-1");

    ASSERT_EQ(exchange(0xA9).status, 0x04);
    EXPECT_EQ(moc.step("alice-1"), (step_result{0x07, 2}));
    EXPECT_EQ(exchange(0xAE).data, (bytes{0x00, 0x00}));
    EXPECT_EQ(moc.step("bob-1"), (step_result{0, 1}));
    EXPECT_EQ(exchange(0xAE).data, (bytes{0x01, 0xFF}));
    EXPECT_EQ(exchange(0xA7).status, 0x04);
    EXPECT_FALSE(moc.state().enrolling);
    EXPECT_EQ(moc.step("bob-1"), (step_result{0, 0}));  // a match attempt again

    enroll(moc, "bob-1");
    EXPECT_EQ(exchange(0xA9).status, 0x30);
    EXPECT_EQ(exchange(0xA2).status, 0x30);
    moc.state().realm_status = 0x51;
    EXPECT_EQ(exchange(0xAD).status, 0x51);
    EXPECT_EQ(exchange(0xA9).status, 0x51);
}

TEST_F(VrMoc, SecureIdentityTagAndMacOverTheNonce) {
    vr_moc moc(reader_, {.enroll_touches = 1});
    const vr_answer nonce = exchange(0xA2);
    ASSERT_EQ(nonce.status, 0x04);
    ASSERT_EQ(nonce.data.size(), 32u);
    moc.step("carol-2");
    const bytes identity = tag(0xC3);
    ASSERT_EQ(exchange(0xA3, identity).status, 0x04);

    moc.step("carol-2");
    const bytes host_nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const vr_answer a = exchange(0xA4, host_nonce);
    ASSERT_EQ(a.status, 0x04);
    ASSERT_EQ(a.data.size(), 64u);
    EXPECT_EQ(bytes(a.data.begin(), a.data.begin() + 32), identity);
    bytes mac_input = host_nonce;
    mac_input.insert(mac_input.end(), identity.begin(), identity.end());
    uint8_t mac[32];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), moc.state().mac_key.data(), 32, mac_input.data(), mac_input.size(), mac, &mac_len);
    EXPECT_EQ(bytes(a.data.begin() + 32, a.data.end()), bytes(mac, mac + 32));
    EXPECT_EQ(exchange(0xA4).status, 0x05);
    moc.step("dave-1");
    EXPECT_EQ(exchange(0xA4, host_nonce).status, 0x0A);
}

TEST_F(VrMoc, RemoveByTagAndDeleteAll) {
    vr_moc moc(reader_, {.enroll_touches = 1});
    enroll(moc, "erin-1", tag(0xE1));
    enroll(moc, "erin-2", tag(0xE1));  // one identity, two fingers
    enroll(moc, "frank-1", tag(0xF1));
    EXPECT_EQ(exchange(0xAD).data, bytes{3});
    moc.step("erin-2");
    EXPECT_EQ(exchange(0xA8, tag(0xE1)).status, 0x04);
    EXPECT_EQ(exchange(0xAD).data, bytes{1});
    EXPECT_EQ(exchange(0xAA).status, 0x0A);  // the matched template went
    EXPECT_EQ(exchange(0xA8, tag(0x99)).status, 0x04);
    EXPECT_EQ(moc.state().removals_unknown, 1u);
    EXPECT_EQ(exchange(0xA8, bytes(5)).status, 0x05);
    EXPECT_EQ(exchange(0xAC).status, 0x04);
    EXPECT_EQ(exchange(0xAD).data, bytes{0});
}

TEST_F(VrMoc, FlashKeepsTheStoreAcrossRuns) {
    bytes first_id;
    {
        vr_moc moc(reader_, {.enroll_touches = 1, .flash = kFlash});
        EXPECT_FALSE(moc.state().flash_loaded);
        first_id = enroll(moc, "gina-1");
        enroll(moc, "gina-2");
        EXPECT_EQ(exchange(0xA8, enroll(moc, "hank-1")).status, 0x04);
    }
    vr_reader next_run;
    vr_moc moc(next_run, {.flash = kFlash});
    ASSERT_TRUE(moc.state().flash_loaded);
    EXPECT_EQ(vr_moc_count(moc.state()), 2u);
    moc.step("gina-1");
    EXPECT_EQ(moc.state().last_match, std::optional<size_t>(0));
    EXPECT_EQ(bytes(moc.state().slots[0]->id.begin(), moc.state().slots[0]->id.end()), first_id);
    EXPECT_EQ(moc.state().issued, 3u);  // identifiers never repeat across runs
}

// A change the flash cannot keep is answered "command execution fail" and
// undone, so the chip holds what it would load again after a restart: a
// refused commit leaves the enrollment open (a retry commits), a refused
// removal or delete-all leaves every template where it was.
TEST_F(VrMoc, AChangeTheFlashCannotSaveIsRefusedAndUndone) {
    vr_moc moc(reader_, {.enroll_touches = 1, .flash = kFlash});
    const bytes kept = enroll(moc, "kim-1");
    const auto saved = [&] {
        vr_reader next_run;
        vr_moc loaded(next_run, {.flash = kFlash});
        return loaded.state().slots;
    };

    const bytes id = exchange(0xA9).data;
    moc.step("kim-2");
    struct Case {
        const char* what;
        uint8_t cmd;
        bytes payload;
    } cases[] = {{"commit", 0xA3, id}, {"remove", 0xA8, kept}, {"delete all", 0xAC, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = moc.state().slots;
        moc.state().fail_flash_save = 1;
        EXPECT_EQ(exchange(c.cmd, c.payload).status, VR_MOC_EXEC_FAIL);
        EXPECT_EQ(moc.state().slots, before);
        EXPECT_EQ(saved(), before);
        EXPECT_EQ(moc.state().fail_flash_save, 0u);
    }
    EXPECT_EQ(moc.state().flash_save_failures, 3u);
    EXPECT_TRUE(moc.state().enrolling) << "the refused commit left the enrollment open";
    ASSERT_EQ(exchange(0xA3, id).status, 0x04);
    EXPECT_EQ(saved(), moc.state().slots);
    EXPECT_EQ(vr_moc_count(moc.state()), 2u);
    moc.step("kim-1");
    EXPECT_EQ(exchange(0xAA).data, kept) << "the refused removal left the template matching";

    // A process that dies during a save leaves at most the side file, half
    // written; the next run loads the last whole store.
    const std::string side = std::string(kFlash) + ".new";
    ASSERT_TRUE(vr_moc_flash_write(side, bytes(7, 0xEE)));
    EXPECT_EQ(saved(), moc.state().slots);
}

// A finger name longer than the flash's length byte holds is refused where
// it enters (the sensor) and where it would be cut (the flash image), so two
// long names never become one finger and no stored name stops matching.
TEST_F(VrMoc, AFingerNameTheFlashCannotHoldIsRefusedNeverCut) {
    const std::string longest(VR_FINGER_NAME_MAX, 'n');
    vr_touch touch(reader_);
    EXPECT_TRUE(touch.place(longest));
    EXPECT_EQ(touch.view().finger, longest);
    for (const std::string& refused : {longest + "a", longest + "b", std::string()}) {
        EXPECT_FALSE(touch.place(refused)) << refused.size();
        EXPECT_EQ(touch.view().finger, longest) << "nothing changed";
    }

    // Reached through the step directly: the commit cannot be saved.
    vr_moc moc(reader_, {.enroll_touches = 1, .flash = kFlash});
    enroll(moc, longest);
    const bytes id = exchange(0xA9).data;
    moc.step(longest + "a");
    EXPECT_EQ(exchange(0xA3, id).status, VR_MOC_EXEC_FAIL);
    EXPECT_EQ(vr_moc_count(moc.state()), 1u);
    vr_reader next_run;
    vr_moc loaded(next_run, {.flash = kFlash});
    ASSERT_TRUE(loaded.state().flash_loaded);
    loaded.step(longest);
    EXPECT_EQ(loaded.state().last_match, std::optional<size_t>(0)) << "the longest name still matches";

    vr_moc_state s;
    s.slots[0] = vr_moc_template{vr_moc_id{1}, longest + "a"};
    EXPECT_TRUE(vr_moc_flash_image(s).empty());
}

TEST_F(VrMoc, TouchModelFeedsTheStep) {
    vr_touch touch(reader_);
    vr_moc moc(reader_, {.enroll_touches = 2});
    vr_moc_attach(moc, touch);
    auto touch_and_read = [&](const std::string& finger, vr_quality q = vr_quality::good) {
        touch.place(finger, q);
        const vr_answer a = exchange(0xA6);
        touch.lift();
        return a.data;
    };
    const bytes id = exchange(0xA9).data;
    EXPECT_EQ(touch_and_read("jo-1"), (bytes{0, 1}));
    EXPECT_EQ(touch_and_read("jo-1", vr_quality::too_short), (bytes{0x02, 0}));  // no progress
    EXPECT_EQ(touch_and_read("jo-1"), (bytes{0, 0}));
    ASSERT_EQ(exchange(0xA3, id).status, 0x04);
    EXPECT_EQ(touch_and_read("jo-1"), (bytes{0, 0}));
    EXPECT_EQ(exchange(0xAA).data, id);
    ASSERT_EQ(exchange(0xA9).status, 0x04);
    EXPECT_EQ(touch_and_read("jo-1"), (bytes{0x07, 2}));
}

TEST(VrMocFlash, AMalformedImageIsAnEmptyChip) {
    vr_moc_state s;
    s.seed = 1;
    s.slots[3] = vr_moc_template{vr_moc_id{9}, "ivy-1"};
    const bytes image = vr_moc_flash_image(s);
    vr_moc_state back;
    ASSERT_TRUE(vr_moc_flash_parse(image.data(), image.size(), &back));
    EXPECT_EQ(back.slots, s.slots);

    struct Case {
        const char* name;
        bytes image;
    };
    std::vector<Case> cases = {{"empty", {}}, {"truncated", bytes(image.begin(), image.end() - 1)}};
    for (size_t at : {size_t{0}, size_t{4}, size_t{5}, size_t{30}, image.size() - 1}) {
        bytes flipped = image;
        flipped[at] ^= 0x01;
        cases.push_back({"flipped", flipped});
    }
    for (const auto& c : cases) {
        vr_moc_state untouched;
        EXPECT_FALSE(vr_moc_flash_parse(c.image.data(), c.image.size(), &untouched)) << c.name;
        EXPECT_EQ(vr_moc_count(untouched), 0u) << c.name;
    }

    zvp_test_environment env;
    ASSERT_TRUE(vr_moc_flash_write(kFlash, bytes(image.begin(), image.end() - 3)));
    vr_reader reader;
    vr_moc moc(reader, {.flash = kFlash});
    EXPECT_FALSE(moc.state().flash_loaded);
    EXPECT_EQ(vr_moc_count(moc.state()), 0u);
}

}  // namespace
