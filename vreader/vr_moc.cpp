#include "vr_moc.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "vr_crypto.h"
#include "vr_moc_flash.h"

namespace {

constexpr uint8_t kCreateEnrollmentAuth = 0xA2;
constexpr uint8_t kCommitEnrollment = 0xA3;
constexpr uint8_t kIdentifyAuthenticated = 0xA4;
constexpr uint8_t kEnrollMaxTemplates = 0xA5;
constexpr uint8_t kEnrollCancel = 0xA7;
constexpr uint8_t kEnrollRemove = 0xA8;
constexpr uint8_t kCreateEnrollment = 0xA9;
constexpr uint8_t kIdentify = 0xAA;
constexpr uint8_t kDeleteAll = 0xAC;
constexpr uint8_t kEnrollCount = 0xAD;
constexpr uint8_t kCheckDuplicate = 0xAE;

// 0xA5 with this argument asks for the slot count instead of the touches.
constexpr uint8_t kMaxFingersSelector = 0x02;

vr_answer ok(std::vector<uint8_t> data = {}) { return {VR_STATUS_SUCCESS, std::move(data)}; }
vr_answer fail(uint8_t status) { return {status, {}}; }

std::vector<uint8_t> bytes_of(const vr_moc_id& id) { return std::vector<uint8_t>(id.begin(), id.end()); }

}  // namespace

size_t vr_moc_count(const vr_moc_state& s) {
    return static_cast<size_t>(std::count_if(s.slots.begin(), s.slots.end(), [](const auto& t) { return t; }));
}

vr_moc::vr_moc(vr_reader& reader, vr_moc_state state) : reader_(reader), state_(std::move(state)) {
    if (state_.flash) {
        const auto image = vr_moc_flash_read(*state_.flash);
        state_.flash_loaded = image && vr_moc_flash_parse(image->data(), image->size(), &state_);
    }
    if (!state_.seed) {
        uint64_t seed = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) seed = 0x5A56u;
        state_.seed = seed;
    }
    reader_.on_command(kCreateEnrollment, [this](const vr_command& c) {
        return c.payload.empty() ? create(false) : fail(VR_MOC_ARGS_ERROR);
    });
    reader_.on_command(kCreateEnrollmentAuth, [this](const vr_command& c) {
        return c.payload.empty() ? create(true) : fail(VR_MOC_ARGS_ERROR);
    });
    reader_.on_command(kCommitEnrollment, [this](const vr_command& c) { return commit(c); });
    reader_.on_command(kEnrollCancel, [this](const vr_command&) {
        state_.enrolling = false;
        state_.duplicate_of.reset();
        return ok();
    });
    reader_.on_command(kIdentify, [this](const vr_command& c) { return identify(c, false); });
    reader_.on_command(kIdentifyAuthenticated, [this](const vr_command& c) { return identify(c, true); });
    reader_.on_command(kEnrollRemove, [this](const vr_command& c) { return remove(c); });
    reader_.on_command(kEnrollMaxTemplates, [this](const vr_command& c) { return max_templates(c); });
    reader_.on_command(kDeleteAll, [this](const vr_command&) {
        auto before = state_.slots;
        for (auto& slot : state_.slots) slot.reset();
        if (!persist(std::move(before))) return fail(VR_MOC_EXEC_FAIL);
        state_.last_match.reset();
        return ok();
    });
    reader_.on_command(kEnrollCount, [this](const vr_command&) {
        if (state_.realm_status) return fail(*state_.realm_status);
        return ok({static_cast<uint8_t>(std::min<size_t>(vr_moc_count(state_), 255))});
    });
    reader_.on_command(kCheckDuplicate, [this](const vr_command&) {
        // Byte 0 is 0 when the last enroll touch duplicated a stored finger;
        // byte 1 then names its slot.
        if (state_.duplicate_of) return ok({0x00, static_cast<uint8_t>(*state_.duplicate_of)});
        return ok({0x01, 0xFF});
    });
}

uint8_t vr_moc::remaining() const {
    return state_.enroll_done >= state_.enroll_touches
               ? 0
               : static_cast<uint8_t>(state_.enroll_touches - state_.enroll_done);
}

std::array<uint8_t, 2> vr_moc::step(const std::string& finger) {
    if (!state_.enrolling) {
        state_.last_match.reset();
        for (size_t i = 0; i < state_.slots.size(); ++i)
            if (state_.slots[i] && state_.slots[i]->finger == finger) {
                state_.last_match = i;
                break;
            }
        return {VR_MOC_STEP_OK, 0};
    }
    state_.last_match.reset();
    state_.duplicate_of.reset();
    for (size_t i = 0; i < state_.slots.size(); ++i)
        if (state_.slots[i] && state_.slots[i]->finger == finger) {
            state_.duplicate_of = i;
            return {VR_MOC_STEP_DUPLICATE, remaining()};
        }
    if (state_.enroll_done > 0 && finger != state_.enroll_finger) return {VR_MOC_STEP_OTHER_FINGER, remaining()};
    state_.enroll_finger = finger;
    if (state_.enroll_done < state_.enroll_touches) ++state_.enroll_done;
    return {VR_MOC_STEP_OK, remaining()};
}

// A new enrollment replaces an open one. The slot is taken only at commit,
// but a full store refuses at once, as the host expects.
vr_answer vr_moc::create(bool with_nonce) {
    if (state_.realm_status) return fail(*state_.realm_status);
    if (vr_moc_count(state_) >= state_.slots.size()) return fail(VR_MOC_SLOTS_FULL);
    state_.enrolling = true;
    state_.enroll_finger.clear();
    state_.enroll_done = 0;
    state_.duplicate_of.reset();
    state_.last_match.reset();
    if (with_nonce) {
        state_.nonce = next_id("nonce");
        state_.enroll_id = {};
        return ok(bytes_of(state_.nonce));
    }
    state_.enroll_id = next_id("template");
    state_.nonce = {};
    return ok(bytes_of(state_.enroll_id));
}

// The 32 bytes become the template's tag: the identifier handed out at
// create, or an identity's value bytes.
vr_answer vr_moc::commit(const vr_command& c) {
    if (c.payload.size() != VR_MOC_ID_LEN) return fail(VR_MOC_ARGS_ERROR);
    if (!state_.enrolling || remaining() != 0 || state_.enroll_finger.empty()) return fail(VR_MOC_EXEC_FAIL);
    auto free_slot = std::find_if(state_.slots.begin(), state_.slots.end(), [](const auto& t) { return !t; });
    if (free_slot == state_.slots.end()) return fail(VR_MOC_SLOTS_FULL);
    vr_moc_template t;
    std::copy(c.payload.begin(), c.payload.end(), t.id.begin());
    t.finger = state_.enroll_finger;
    auto before = state_.slots;
    *free_slot = std::move(t);
    // Not saved: the enrollment stays open, as after any refused commit, and
    // the host adds no record for a template the chip does not keep.
    if (!persist(std::move(before))) return fail(VR_MOC_EXEC_FAIL);
    state_.enrolling = false;
    state_.duplicate_of.reset();
    return ok();
}

// Answers for the last match attempt: the template's identifier, and in the
// authenticated form a MAC over the host's nonce and that identifier.
vr_answer vr_moc::identify(const vr_command& c, bool authenticated) {
    if (authenticated ? c.payload.empty() : !c.payload.empty()) return fail(VR_MOC_ARGS_ERROR);
    if (!state_.last_match || !state_.slots[*state_.last_match]) return fail(VR_MOC_EXEC_FAIL);
    const vr_moc_id& id = state_.slots[*state_.last_match]->id;
    std::vector<uint8_t> answer = bytes_of(id);
    if (!authenticated) return ok(answer);
    std::vector<uint8_t> data = c.payload;
    data.insert(data.end(), id.begin(), id.end());
    uint8_t mac[32];
    if (!vr_crypto_hmac(state_.mac_key.data(), state_.mac_key.size(), data.data(), data.size(), mac))
        return fail(VR_MOC_EXEC_FAIL);
    answer.insert(answer.end(), mac, mac + sizeof mac);
    return ok(answer);
}

// Removes every template with that tag (an identity tags each of its
// fingers). An unknown tag succeeds: the host deletes its record either way,
// and a refusal would leave it a record it can never delete.
vr_answer vr_moc::remove(const vr_command& c) {
    if (c.payload.size() != VR_MOC_ID_LEN) return fail(VR_MOC_ARGS_ERROR);
    auto before = state_.slots;
    bool any = false;
    for (auto& slot : state_.slots) {
        if (!slot || !std::equal(slot->id.begin(), slot->id.end(), c.payload.begin())) continue;
        slot.reset();
        any = true;
    }
    if (!any) {
        ++state_.removals_unknown;
        return ok();
    }
    // Not saved: the template stays, and the host keeps the record naming it.
    if (!persist(std::move(before))) return fail(VR_MOC_EXEC_FAIL);
    if (state_.last_match && !state_.slots[*state_.last_match]) state_.last_match.reset();
    return ok();
}

// No argument: the touches after the first that an enrollment needs (the
// host counts one more). Argument 02: the number of slots.
vr_answer vr_moc::max_templates(const vr_command& c) const {
    if (c.payload.empty()) return ok({static_cast<uint8_t>(state_.enroll_touches ? state_.enroll_touches - 1 : 0)});
    if (c.payload.size() == 1 && c.payload[0] == kMaxFingersSelector)
        return ok({static_cast<uint8_t>(std::min<size_t>(state_.slots.size(), 255))});
    return fail(VR_MOC_ARGS_ERROR);
}

vr_moc_id vr_moc::next_id(const char* label) {
    uint8_t key[8];
    const uint64_t seed = state_.seed.value_or(0);
    for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(seed >> (8 * i));
    std::vector<uint8_t> data(label, label + std::strlen(label));
    const uint64_t n = state_.issued++;
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<uint8_t>(n >> (8 * i)));
    vr_moc_id id{};
    if (!vr_crypto_hmac(key, sizeof key, data.data(), data.size(), id.data())) id.fill(static_cast<uint8_t>(n));
    return id;
}

// The flash file is replaced whole (side file, then rename), so a process
// that dies during the save leaves the old store or the new one, never a mix;
// the host, in the same process, dies with it and has recorded nothing yet.
// A second reader on the same flash file (another process on the same
// system root) is not guarded here: each save replaces the file whole, so
// the later save wins. One process owns a system root's reader at a time.
bool vr_moc::persist(std::vector<std::optional<vr_moc_template>> before) {
    if (save()) return true;
    state_.slots = std::move(before);
    return false;
}

bool vr_moc::save() {
    if (!state_.flash) return true;
    if (state_.fail_flash_save) {
        --state_.fail_flash_save;
        ++state_.flash_save_failures;
        return false;
    }
    const std::vector<uint8_t> image = vr_moc_flash_image(state_);
    if (!image.empty() && vr_moc_flash_write(*state_.flash, image)) return true;
    ++state_.flash_save_failures;
    return false;
}

void vr_moc_attach(vr_moc& moc, vr_touch& touch) {
    touch.set_image_step([&moc](const std::string& finger, vr_touch_purpose) {
        const std::array<uint8_t, 2> s = moc.step(finger);
        return vr_image_state{s[0], s[1]};
    });
}
