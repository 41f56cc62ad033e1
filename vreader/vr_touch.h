// The sensor side of the virtual reader: a named finger placed on it or
// lifted, the quality of the image a touch gives, finger detection, the
// finger status the host polls and clears, the image state the MCU's on-chip
// step leaves for the host, and the remote wake a touch sends while the USB
// link is suspended.
//
// Installed into a vr_reader after vr_mcu, it takes over the finger status
// query (0x80 02 01), the finger-detect mode (0x82 71 m), the finger status
// clear (0x82 78) and the image state (0xA6); every other payload of 0x80
// and 0x82 still reaches the handler installed before it.
//
// Model: a touch is a finger coming down while finger detection is on. It
// raises the finger status and leaves an image for the MCU's step. The step
// runs on the first image-state read after the touch, for the purpose the
// MCU is in (verify, or enroll while an enrollment is open), and its two
// bytes (result, detail) are kept until the next touch. A poor image gives
// its quality result whatever the purpose. Clearing the finger status
// forgets the touch and its image: a finger that stays down raises the
// status again only once it is lifted and placed again. Without a touch the
// image state is refused with MCU status 0x12 ("No detected finger").
//
// Threads: tests place and lift from their own thread while the host polls.
// The touch state has its own lock, taken inside the reader's handlers
// (reader lock, then touch lock) or alone by the switches below; the image
// step hook runs in a handler with both locks held, so it must not call back
// into this object; the wake callback runs on the thread that placed the finger,
// with no lock held.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "vr_reader.h"

// Longest finger name the sensor takes (the flash keeps it behind one length
// byte); a longer one is refused, never cut short.
constexpr size_t VR_FINGER_NAME_MAX = 255;

// What the image of a touch is like.
enum class vr_quality : uint8_t { good, too_short, too_fast, smudged };

// Which on-chip step a touch feeds.
enum class vr_touch_purpose : uint8_t { verify, enroll };

// The MCU's two-byte outcome of a touch, as the host reads it (0xA6).
struct vr_image_state {
    uint8_t result = 0;
    uint8_t detail = 0;
    bool operator==(const vr_image_state&) const = default;
};

// Result bytes of the on-chip step. A good image gives ok (verify: detail 0;
// enroll: detail = touches still needed) or duplicate (enroll of a finger
// already stored); a poor one its quality result.
enum : uint8_t {
    VR_IMAGE_OK = 0x00,
    VR_IMAGE_POOR_QUALITY = 0x01,  // smudged
    VR_IMAGE_SMALL_AREA = 0x02,    // too short a touch
    VR_IMAGE_DUPLICATE = 0x07,
    VR_IMAGE_LOW_AREA = 0x09,  // lifted too fast
};
constexpr uint8_t VR_STATUS_NO_FINGER = 0x12;

// Result byte of a touch of this quality that is not good; VR_IMAGE_OK for good.
uint8_t vr_quality_result(vr_quality q);

// What a test sees of the sensor (a copy, taken under the lock).
struct vr_touch_view {
    std::string finger;       // the finger down, or the last one placed
    bool down = false;        // a finger rests on the sensor
    bool data_ready = false;  // the finger status the host polls
    bool fdt_on = true;       // finger detection
    bool link_suspended = false;
    vr_touch_purpose purpose = vr_touch_purpose::verify;
    uint8_t enroll_remaining = 0;
    bool touch_armed = false;  // a touch waits for the next finger-status query
    bool armed_held = false;   // queries leave it armed for now (hold_armed)
    uint32_t touches = 0;      // touches detected
    uint32_t wakes = 0;        // remote wakes sent
    uint32_t status_queries = 0;
    uint32_t status_clears = 0;
    uint32_t image_reads = 0;
    uint32_t fdt_switches = 0;  // 0x82 71 m received
};

class vr_touch {
public:
    // The on-chip step for a good image of `finger`: replaces the built-in
    // verify/enroll outcome (a template store installs one). Runs with the
    // reader's and the touch locks held: it must not call this object.
    using image_step = std::function<vr_image_state(const std::string& finger, vr_touch_purpose purpose)>;

    // Takes over the sensor commands of `reader`; both must outlive every
    // exchange. Install after vr_mcu, whose other sensor payloads it forwards.
    explicit vr_touch(vr_reader& reader);
    vr_touch(const vr_touch&) = delete;
    vr_touch& operator=(const vr_touch&) = delete;

    // A finger comes down (a finger already down is lifted first). With
    // detection on it is a touch; with the link suspended and remote wake
    // enabled it also wakes the host (the link resumes). A name that is
    // empty or over VR_FINGER_NAME_MAX bytes is refused (false, nothing
    // changes).
    bool place(const std::string& finger, vr_quality quality = vr_quality::good);
    // The same touch, coming down when the host next asks for the finger
    // status (that query sees it): a person touching once the sensor is
    // ready, whatever the host did before it asked (a hold after a concluded
    // match, a clear of a stale touch). A later arming replaces this one;
    // place() and lift() cancel it.
    bool place_at_next_poll(const std::string& finger, vr_quality quality = vr_quality::good);
    // While held, finger-status queries leave an armed touch armed: the host
    // polling now is a capture being stopped, and the touch is meant for the
    // capture after it. Releasing lets the next query take it.
    void hold_armed(bool hold);
    // The finger comes up, and an armed touch is cancelled.
    void lift();
    // The finger comes up, and an armed touch stays armed: a host done with
    // the touch its capture took must not cancel one already given for its
    // next capture.
    void lift_keeping_armed();

    // Switches.
    void set_purpose(vr_touch_purpose purpose);
    // Touches an enrollment still needs; each good enroll touch takes one.
    void set_enroll_remaining(uint8_t n);
    // Forces the state a good touch gives for `purpose` (unset: computed).
    void force_image_state(vr_touch_purpose purpose, std::optional<vr_image_state> state);
    void set_image_step(image_step step);
    // Detection as 0x82 71 m sets it; a finger already down when it comes on
    // counts as a new touch.
    void set_fdt(bool on);
    void set_link_suspended(bool suspended);
    void set_remote_wake(bool enabled);
    // Called on every remote wake (wire it to what resumes the host).
    void on_remote_wake(std::function<void()> callback);

    vr_touch_view view();

private:
    // With lock_ held.
    void touch_locked();
    // place() with lock_ held; the remote wake to send, if any.
    std::function<void()> place_locked(const std::string& finger, vr_quality quality);
    void fdt_locked(bool on);
    vr_answer image_state_locked();
    vr_image_state step_locked();

    vr_reader& reader_;
    vr_reader::handler sensor_query_next_;
    vr_reader::handler sensor_set_next_;

    std::mutex lock_;
    vr_touch_view v_;
    vr_quality quality_ = vr_quality::good;
    bool remote_wake_ = true;
    bool touch_pending_ = false;  // a touch whose image the step has not seen yet
    std::optional<vr_image_state> image_;
    std::string armed_finger_;
    vr_quality armed_quality_ = vr_quality::good;
    std::optional<vr_image_state> forced_[2];
    image_step step_;
    std::function<void()> wake_;
};
