// The MCU's match-on-chip side: a template store with slots, enrollment over
// a configurable number of touches, duplicate-finger detection, identify
// answering the matched template's identifier (plain, or with a MAC over the
// host's nonce), template removal, and optionally the store kept in the
// reader's flash (a file under the system root) across runs.
//
// Installed into a vr_reader after vr_mcu, it answers commands 0xA2-0xA5,
// 0xA7-0xAA, 0xAE and takes over 0xAC (delete all) and 0xAD (template count)
// from vr_mcu. The image state (0xA6) belongs to the touch model (vr_touch);
// vr_moc_attach() makes step() here its on-chip step for a good image.
//
// Model: a finger is known by its name. An enrollment opens with 0xA9 (the
// template identifier is handed out at once) or 0xA2 (an enrollment nonce);
// each good touch while it is open is an enroll step: the first touch names
// the finger, later touches of another finger are refused, a finger already
// stored is a duplicate (result 7). Commit (0xA3) stores the finger tagged
// with the 32 bytes it carries: the handed-out identifier, or an identity's
// value bytes (the secure-identity form). Without an open enrollment a touch
// is a match attempt; identify answers for that touch until the next one.
//
// Threads: like vr_mcu, the handlers run with the reader's lock held and
// step() is meant for the touch model's hook (same lock). Tests change and
// read the state between exchanges.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vr_reader.h"
#include "vr_touch.h"

constexpr size_t VR_MOC_ID_LEN = 32;
using vr_moc_id = std::array<uint8_t, VR_MOC_ID_LEN>;

// Result bytes of the on-chip step (the image state's first byte).
enum : uint8_t {
    VR_MOC_STEP_OK = 0x00,
    VR_MOC_STEP_DUPLICATE = 0x07,     // enroll touch of a finger already stored
    VR_MOC_STEP_OTHER_FINGER = 0x08,  // enroll touch of a finger other than the enrollment's
};
// MCU statuses of the template commands.
enum : uint8_t {
    VR_MOC_ARGS_ERROR = 0x05,
    VR_MOC_EXEC_FAIL = 0x0A,  // nothing matched, nothing to commit, or the flash refused the change
    VR_MOC_SLOTS_FULL = 0x30,
};

struct vr_moc_template {
    vr_moc_id id{};        // what identify answers: the tag given at commit
    std::string finger{};  // the finger it was enrolled from
    bool operator==(const vr_moc_template&) const = default;
};

struct vr_moc_state {
    // Slots; a commit takes the lowest free one.
    std::vector<std::optional<vr_moc_template>> slots = std::vector<std::optional<vr_moc_template>>(10);
    uint8_t enroll_touches = 8;  // good touches one enrollment needs (1..100)
    // Key of the MAC over the host's nonce in the authenticated identify.
    vr_moc_id mac_key = {'Z', 'V', '-', 'M', 'O', 'C', '-', 'I', 'D', 'E', 'N', 'T', 'I', 'F', 'Y', '-',
                         'K', 'E', 'Y', '-', 'V', 'I', 'R', 'T', 'U', 'A', 'L', '-', 'M', 'C', 'U', '1'};
    // Identifiers and nonces come from this seed and a counter (reproducible
    // runs); unset at construction, a random seed is drawn.
    std::optional<uint64_t> seed{};
    uint64_t issued = 0;  // identifiers and nonces handed out so far
    // The flash: a Windows-style path under the system root ("vreader\flash.bin").
    // Set at construction, the store is loaded from it, and every change to
    // the stored templates is written back.
    std::optional<std::string> flash{};
    // When set, create enrollment (0xA9, 0xA2) and the count (0xAD) answer
    // this realm status (0x51, 0x52...) with no data.
    std::optional<uint8_t> realm_status{};

    // The open enrollment.
    bool enrolling = false;
    vr_moc_id enroll_id{};  // identifier handed out by 0xA9
    vr_moc_id nonce{};      // nonce handed out by 0xA2
    std::string enroll_finger{};
    uint8_t enroll_done = 0;
    std::optional<size_t> duplicate_of{};  // slot the last enroll touch duplicated

    std::optional<size_t> last_match{};  // slot matched by the last match attempt
    uint32_t removals_unknown = 0;       // 0xA8 for an identifier the store lacks
    bool flash_loaded = false;           // the store came from the flash

    // Fault switch: this many coming flash saves fail (a worn or full flash;
    // only with `flash` set).
    // A change that cannot be saved is undone and answered VR_MOC_EXEC_FAIL,
    // so what the chip holds never differs from what it would load again.
    uint32_t fail_flash_save = 0;
    uint32_t flash_save_failures = 0;  // saves that failed so far
};

// Number of stored templates.
size_t vr_moc_count(const vr_moc_state& s);

class vr_moc {
public:
    // Installs the handlers into `reader`; install after vr_mcu. Both must
    // outlive every exchange. With state.flash set, loads the stored templates.
    vr_moc(vr_reader& reader, vr_moc_state state = {});
    vr_moc(const vr_moc&) = delete;
    vr_moc& operator=(const vr_moc&) = delete;

    // The on-chip step for a good image of `finger`: an enroll step while an
    // enrollment is open, else a match attempt. Returns (result, detail):
    // enroll (0, touches still needed), (7, touches still needed) for a
    // duplicate, (8, ...) for another finger; match (0, 0) either way.
    std::array<uint8_t, 2> step(const std::string& finger);

    vr_moc_state& state() { return state_; }
    // Writes the store to the flash now (the handlers do it on every change);
    // true without a flash.
    bool save();

private:
    vr_answer create(bool with_nonce);
    vr_answer commit(const vr_command& c);
    vr_answer identify(const vr_command& c, bool authenticated);
    vr_answer remove(const vr_command& c);
    vr_answer max_templates(const vr_command& c) const;
    vr_moc_id next_id(const char* label);
    uint8_t remaining() const;
    // Saves the changed store; when the save fails, puts `before` back.
    bool persist(std::vector<std::optional<vr_moc_template>> before);

    vr_reader& reader_;
    vr_moc_state state_;
};

// Makes the store's step the touch model's on-chip step for good images. The
// store decides enroll or match by its own open enrollment; the touch
// model's purpose switch then only selects its forced states.
void vr_moc_attach(vr_moc& moc, vr_touch& touch);
