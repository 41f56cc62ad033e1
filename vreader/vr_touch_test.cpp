// The touch model driven with plaintext frames, as the host's finger polls,
// status clears, detection switches and image-state reads reach it.
#include "vr_touch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vr_exchange_testing.h"
#include "vr_mcu.h"
#include "zvp_testing.h"

namespace {

using bytes = std::vector<uint8_t>;

class VrTouch : public ::testing::Test {
protected:
    vr_answer exchange(uint8_t cmd, const bytes& payload) { return vr_exchange_for_testing(reader_, cmd, payload); }
    int finger_status() {
        const vr_answer a = exchange(0x80, {0x02, 0x01});
        return a.status == VR_STATUS_SUCCESS && a.data.size() == 1 ? a.data[0] : -1;
    }
    void clear_status() { EXPECT_EQ(exchange(0x82, {0x78}).status, VR_STATUS_SUCCESS); }
    vr_answer image_state() { return exchange(0xA6, {}); }

    zvp_test_environment env_;
    vr_reader reader_;
    vr_mcu mcu_{reader_};
    vr_touch touch_{reader_};
};

// A touch armed for the next poll comes down when the host asks, after
// whatever the host cleared before; lifting cancels it.
TEST_F(VrTouch, AnArmedTouchComesDownAtTheNextFingerStatusQuery) {
    EXPECT_TRUE(touch_.place_at_next_poll("right-index", vr_quality::too_fast));
    EXPECT_TRUE(touch_.view().touch_armed);
    clear_status();
    EXPECT_EQ(touch_.view().touches, 0u);
    EXPECT_EQ(finger_status(), 1) << "the query that armed it sees it";
    EXPECT_EQ(image_state().data, (bytes{VR_IMAGE_LOW_AREA, 0x00}));
    EXPECT_FALSE(touch_.view().touch_armed);
    clear_status();
    EXPECT_EQ(finger_status(), 0) << "it came down once";

    touch_.place_at_next_poll("left-thumb");
    touch_.lift();
    EXPECT_EQ(finger_status(), 0);
    EXPECT_FALSE(touch_.place_at_next_poll(std::string(VR_FINGER_NAME_MAX + 1, 'x')));
    EXPECT_FALSE(touch_.view().touch_armed);
    EXPECT_EQ(touch_.view().touches, 1u);
}

// A host stopping its capture holds an armed touch back for its next one,
// and lifting the finger its capture took leaves that touch armed.
TEST_F(VrTouch, AHeldArmedTouchWaitsForTheQueryAfterTheHold) {
    touch_.place_at_next_poll("right-index");
    EXPECT_EQ(finger_status(), 1);
    touch_.place_at_next_poll("left-thumb");
    touch_.hold_armed(true);
    EXPECT_EQ(finger_status(), 1) << "the finger already down";
    clear_status();
    touch_.lift_keeping_armed();
    EXPECT_EQ(finger_status(), 0);
    EXPECT_FALSE(touch_.view().down);
    EXPECT_TRUE(touch_.view().touch_armed);
    touch_.hold_armed(false);
    EXPECT_EQ(finger_status(), 1);
    EXPECT_EQ(touch_.view().finger, "left-thumb");
    EXPECT_EQ(touch_.view().touches, 2u);
}

TEST_F(VrTouch, ATouchRaisesTheStatusUntilClearedAndAFingerLeftDownDoesNotRaiseItAgain) {
    EXPECT_EQ(finger_status(), 0);
    EXPECT_EQ(image_state().status, VR_STATUS_NO_FINGER);

    touch_.place("right-index");
    EXPECT_EQ(finger_status(), 1);
    EXPECT_EQ(image_state().data, (bytes{0x00, 0x00}));
    touch_.lift();
    EXPECT_EQ(finger_status(), 1);  // latched until the host clears it

    clear_status();
    EXPECT_EQ(finger_status(), 0);
    EXPECT_EQ(image_state().status, VR_STATUS_NO_FINGER);  // the touch and its image are gone

    touch_.place("right-index");
    clear_status();
    EXPECT_EQ(finger_status(), 0);  // still down, but the touch was consumed
    touch_.lift();
    touch_.place("left-thumb");
    EXPECT_EQ(finger_status(), 1);

    const vr_touch_view v = touch_.view();
    EXPECT_EQ(v.finger, "left-thumb");
    EXPECT_EQ(v.touches, 3u);
    EXPECT_EQ(v.status_clears, 2u);
    EXPECT_EQ(mcu_.state().finger_clears, 0u);  // the touch model answered, not the bare MCU
}

TEST_F(VrTouch, ImageStateFollowsPurposeAndQuality) {
    struct Case {
        vr_touch_purpose purpose;
        vr_quality quality;
        bytes state;
        uint8_t remaining_after;
    };
    const Case cases[] = {
        {vr_touch_purpose::verify, vr_quality::good, {0x00, 0x00}, 3},
        {vr_touch_purpose::enroll, vr_quality::good, {0x00, 0x02}, 2},  // one touch of three taken
        {vr_touch_purpose::enroll, vr_quality::smudged, {0x01, 0x00}, 3},
        {vr_touch_purpose::enroll, vr_quality::too_short, {0x02, 0x00}, 3},
        {vr_touch_purpose::verify, vr_quality::too_fast, {0x09, 0x00}, 3},
    };
    for (const Case& c : cases) {
        touch_.set_purpose(c.purpose);
        touch_.set_enroll_remaining(3);
        touch_.place("f", c.quality);
        EXPECT_EQ(image_state().data, c.state) << static_cast<int>(c.quality);
        EXPECT_EQ(image_state().data, c.state) << "a second read repeats the step's outcome";
        EXPECT_EQ(touch_.view().enroll_remaining, c.remaining_after);
        clear_status();
        touch_.lift();
    }

    // An enrollment counts down to 0 and stays there.
    touch_.set_purpose(vr_touch_purpose::enroll);
    touch_.set_enroll_remaining(2);
    bytes details;
    for (int i = 0; i < 3; ++i) {
        touch_.place("f");
        details.push_back(image_state().data.at(1));
        touch_.lift();
    }
    EXPECT_EQ(details, (bytes{1, 0, 0}));

    // Forced states and a template store's step replace the built-in one for
    // good images only.
    touch_.force_image_state(vr_touch_purpose::enroll, vr_image_state{VR_IMAGE_DUPLICATE, 0x00});
    touch_.place("f");
    EXPECT_EQ(image_state().data, (bytes{0x07, 0x00}));
    touch_.force_image_state(vr_touch_purpose::enroll, std::nullopt);
    touch_.set_image_step([](const std::string& finger, vr_touch_purpose p) {
        return vr_image_state{static_cast<uint8_t>(finger.size()), static_cast<uint8_t>(p)};
    });
    touch_.place("thumb");
    EXPECT_EQ(image_state().data, (bytes{5, 1}));
    touch_.place("thumb", vr_quality::smudged);
    EXPECT_EQ(image_state().data, (bytes{0x01, 0x00}));
}

TEST_F(VrTouch, DetectionOffIgnoresTouchesAndOtherSensorPayloadsStillReachTheMcu) {
    EXPECT_EQ(exchange(0x82, {0x71, 0x04}).status, VR_STATUS_SUCCESS);
    touch_.set_link_suspended(true);
    int wakes = 0;
    touch_.on_remote_wake([&] { ++wakes; });
    touch_.place("f");
    EXPECT_EQ(finger_status(), 0);
    EXPECT_EQ(wakes, 0);  // no detection, no wake
    EXPECT_FALSE(touch_.view().fdt_on);

    // Switching detection on with the finger down is a new touch.
    EXPECT_EQ(exchange(0x82, {0x71, 0x02}).status, VR_STATUS_SUCCESS);
    EXPECT_EQ(finger_status(), 1);
    EXPECT_EQ(touch_.view().fdt_switches, 2u);
    EXPECT_EQ(exchange(0x82, {0x71, 0x03}).status, 0x05);

    EXPECT_EQ(exchange(0x80, {0x03, 0x01}).data, (bytes{80}));
    EXPECT_EQ(exchange(0x82, {0x74}).status, VR_STATUS_SUCCESS);
    EXPECT_TRUE(mcu_.state().sensor_initialised);
}

TEST_F(VrTouch, ATouchWhileTheLinkIsSuspendedWakesTheHostOnce) {
    vr_reader other_reader;
    vr_touch other{other_reader};
    int wakes = 0;
    int other_wakes = 0;
    touch_.on_remote_wake([&] { ++wakes; });
    other.on_remote_wake([&] { ++other_wakes; });

    touch_.place("f");  // link up: no wake
    touch_.set_link_suspended(true);
    touch_.place("f");
    touch_.place("f");  // the first wake resumed the link
    EXPECT_EQ(wakes, 1);
    EXPECT_FALSE(touch_.view().link_suspended);

    touch_.set_link_suspended(true);
    touch_.set_remote_wake(false);
    touch_.place("f");
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(touch_.view().wakes, 1u);
    EXPECT_EQ(other_wakes, 0);  // each reader has its own sensor
    EXPECT_EQ(other.view().touches, 0u);
}

// Placing and lifting on one thread while another polls and clears: the
// touch state keeps its own lock (the sanitizer builds check it).
TEST_F(VrTouch, FingersMoveWhileTheHostPolls) {
    std::atomic<bool> stop{false};
    std::thread finger([&] {
        for (int i = 0; i < 500; ++i) {
            touch_.place(i % 2 ? "a" : "b", i % 3 ? vr_quality::good : vr_quality::smudged);
            touch_.lift();
        }
        stop = true;
    });
    int polls = 0;
    while (!stop || polls < 10) {
        if (finger_status() == 1) {
            image_state();
            clear_status();
        }
        ++polls;
    }
    finger.join();
    EXPECT_EQ(touch_.view().touches, 500u);
}

}  // namespace
