/*
 * Models the fingerprint sensor behind a vr_reader by answering the finger-status query and clear,
 * the finger-detect switch and the image-state read, and passing every other 0x80 and 0x82 payload
 * on to the handler that was installed before. The host's handlers and the test-facing calls share
 * the state in v_, the cached image and the armed touch, all under lock_. A touch sets data_ready
 * and touch_pending_. The first 0xA6 read after it runs step_locked and keeps the result in image_
 * until the next touch or a status clear. place() takes the wake callback out of the locked
 * section and runs it unlocked.
 */
#include "vr_touch.h"

#include <utility>

namespace {

constexpr uint8_t kCmdSensorQuery = 0x80;
constexpr uint8_t kCmdSensorSet = 0x82;
constexpr uint8_t kCmdImageState = 0xA6;
constexpr uint8_t kArgsError = 0x05;

// With no earlier handler, a payload this model does not claim is refused with the invalid-command
// status.
vr_answer forward(const vr_reader::handler& next, const vr_command& c) {
    return next ? next(c) : vr_answer{VR_STATUS_INVALID_CMD, {}};
}

// Index into forced_: enroll is slot 1, verify slot 0.
size_t purpose_index(vr_touch_purpose p) { return p == vr_touch_purpose::enroll ? 1 : 0; }

}  // namespace

uint8_t vr_quality_result(vr_quality q) {
    switch (q) {
        case vr_quality::good:
            return VR_IMAGE_OK;
        case vr_quality::too_short:
            return VR_IMAGE_SMALL_AREA;
        case vr_quality::too_fast:
            return VR_IMAGE_LOW_AREA;
        case vr_quality::smudged:
            return VR_IMAGE_POOR_QUALITY;
    }
    // Reached only for a value outside the enum.
    return VR_IMAGE_POOR_QUALITY;
}

vr_touch::vr_touch(vr_reader& reader)
    : reader_(reader),
      sensor_query_next_(reader.command_handler(kCmdSensorQuery)),
      sensor_set_next_(reader.command_handler(kCmdSensorSet)) {
    // The earlier handlers were read in the initializer list before these calls replace them, so
    // forward reaches the old handler and not this one.
    reader_.on_command(kCmdSensorQuery, [this](const vr_command& c) {
        if (c.payload.size() != 2 || c.payload[0] != 0x02 || c.payload[1] != 0x01)
            return forward(sensor_query_next_, c);
        std::lock_guard<std::mutex> g(lock_);
        ++v_.status_queries;
        // An armed touch comes down inside this query, so the byte returned below already shows it
        // (when detection is on). While armed_held is set, it waits for a later query.
        if (v_.touch_armed && !v_.armed_held) {
            // The host is polling, so the link is up: no remote wake to send.
            v_.touch_armed = false;
            place_locked(armed_finger_, armed_quality_);
        }
        return vr_answer{VR_STATUS_SUCCESS, {static_cast<uint8_t>(v_.data_ready ? 1 : 0)}};
    });
    reader_.on_command(kCmdSensorSet, [this](const vr_command& c) {
        const auto& p = c.payload;
        if (p.size() == 2 && p[0] == 0x71) {
            // Only mode 0x02 (on) and 0x04 (off) are taken; for example 0x03 is answered with
            // status 0x05.
            if (p[1] != 0x02 && p[1] != 0x04) return vr_answer{kArgsError, {}};
            std::lock_guard<std::mutex> g(lock_);
            ++v_.fdt_switches;
            fdt_locked(p[1] == 0x02);
            return vr_answer{VR_STATUS_SUCCESS, {}};
        }
        if (p.size() == 1 && p[0] == 0x78) {
            std::lock_guard<std::mutex> g(lock_);
            ++v_.status_clears;
            // Clearing forgets the touch. The status drops, and the pending step and the cached
            // image go, so 0xA6 answers NO_FINGER. A finger still down counts as a touch again
            // only after it is lifted and placed.
            v_.data_ready = false;
            touch_pending_ = false;
            image_.reset();
            return vr_answer{VR_STATUS_SUCCESS, {}};
        }
        return forward(sensor_set_next_, c);
    });
    reader_.on_command(kCmdImageState, [this](const vr_command&) {
        std::lock_guard<std::mutex> g(lock_);
        ++v_.image_reads;
        return image_state_locked();
    });
}

bool vr_touch::place(const std::string& finger, vr_quality quality) {
    if (finger.empty() || finger.size() > VR_FINGER_NAME_MAX) return false;
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> g(lock_);
        // A direct placement cancels any armed touch.
        v_.touch_armed = false;
        wake = place_locked(finger, quality);
    }
    // Runs after the guard's scope has closed, so the callback may call into this object without
    // blocking on lock_.
    if (wake) wake();
    return true;
}

bool vr_touch::place_at_next_poll(const std::string& finger, vr_quality quality) {
    if (finger.empty() || finger.size() > VR_FINGER_NAME_MAX) return false;
    std::lock_guard<std::mutex> g(lock_);
    v_.touch_armed = true;
    armed_finger_ = finger;
    armed_quality_ = quality;
    return true;
}

std::function<void()> vr_touch::place_locked(const std::string& finger, vr_quality quality) {
    v_.finger = finger;
    v_.down = true;
    quality_ = quality;
    // With detection off, the finger is recorded but gives no touch. Turning detection on later
    // makes it one through fdt_locked.
    if (!v_.fdt_on) return nullptr;
    touch_locked();
    // Clearing link_suspended means only the first touch of a suspension wakes the host.
    if (!v_.link_suspended || !remote_wake_) return nullptr;
    v_.link_suspended = false;
    ++v_.wakes;
    return wake_;
}

void vr_touch::lift() {
    std::lock_guard<std::mutex> g(lock_);
    v_.down = false;
    v_.touch_armed = false;
}

void vr_touch::lift_keeping_armed() {
    std::lock_guard<std::mutex> g(lock_);
    v_.down = false;
}

void vr_touch::hold_armed(bool hold) {
    std::lock_guard<std::mutex> g(lock_);
    v_.armed_held = hold;
}

void vr_touch::touch_locked() {
    ++v_.touches;
    v_.data_ready = true;
    touch_pending_ = true;
    image_.reset();
}

vr_answer vr_touch::image_state_locked() {
    if (touch_pending_) {
        image_ = step_locked();
        touch_pending_ = false;
    }
    if (!image_) return {VR_STATUS_NO_FINGER, {}};
    return {VR_STATUS_SUCCESS, {image_->result, image_->detail}};
}

vr_image_state vr_touch::step_locked() {
    // A poor image gives its quality result before forced states, the step hook or the enroll
    // count are looked at.
    if (quality_ != vr_quality::good) return {vr_quality_result(quality_), 0};
    if (const auto& forced = forced_[purpose_index(v_.purpose)]) return *forced;
    if (step_) return step_(v_.finger, v_.purpose);
    if (v_.purpose == vr_touch_purpose::verify) return {VR_IMAGE_OK, 0};
    // The count stops at 0. For example, with 2 remaining, three touches give details 1, 0, 0.
    if (v_.enroll_remaining) --v_.enroll_remaining;
    return {VR_IMAGE_OK, v_.enroll_remaining};
}

void vr_touch::set_purpose(vr_touch_purpose purpose) {
    std::lock_guard<std::mutex> g(lock_);
    v_.purpose = purpose;
}

void vr_touch::set_enroll_remaining(uint8_t n) {
    std::lock_guard<std::mutex> g(lock_);
    v_.enroll_remaining = n;
}

void vr_touch::force_image_state(vr_touch_purpose purpose, std::optional<vr_image_state> state) {
    std::lock_guard<std::mutex> g(lock_);
    forced_[purpose_index(purpose)] = state;
}

void vr_touch::set_image_step(image_step step) {
    std::lock_guard<std::mutex> g(lock_);
    step_ = std::move(step);
}

void vr_touch::set_fdt(bool on) {
    std::lock_guard<std::mutex> g(lock_);
    fdt_locked(on);
}

void vr_touch::fdt_locked(bool on) {
    // Only an off-to-on switch with a finger down is a touch. Turning detection on again while it
    // is already on is not.
    if (on && !v_.fdt_on && v_.down) touch_locked();
    v_.fdt_on = on;
}

void vr_touch::set_link_suspended(bool suspended) {
    std::lock_guard<std::mutex> g(lock_);
    v_.link_suspended = suspended;
}

void vr_touch::set_remote_wake(bool enabled) {
    std::lock_guard<std::mutex> g(lock_);
    remote_wake_ = enabled;
}

void vr_touch::on_remote_wake(std::function<void()> callback) {
    std::lock_guard<std::mutex> g(lock_);
    wake_ = std::move(callback);
}

vr_touch_view vr_touch::view() {
    std::lock_guard<std::mutex> g(lock_);
    return v_;
}
