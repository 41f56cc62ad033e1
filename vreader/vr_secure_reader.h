// The reader's side of the secure transport: key exchange (0xB0 in
// plaintext), key confirmation, encrypted records both ways with
// fragmentation, inline error detail negotiation and rekey.
//
// It owns no handlers: a command that arrives encrypted is reassembled and
// handed to the same answer function as a plaintext one, so each command's
// handler answers either way. The reader's lock is held around every call.
//
// Hazard: the session keys and reassembled plaintext are secrets; they are
// wiped when a session ends and when the object goes.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vr_config.h"
#include "vr_crypto.h"
#include "vr_secure_session.h"
#include "vr_wire_watch.h"

enum class vr_secure_state : uint8_t {
    idle,        // no session: encrypted packets are dropped
    kc_pending,  // keys derived, waiting for the host's confirmation
    active,      // records accepted; plaintext commands refused
};
const char* vr_secure_state_name(vr_secure_state s);

// Why the reader dropped something. It never answers what it drops: an
// answer to a forged packet would help the forger.
enum class vr_secure_reject : uint8_t {
    no_session,            // encrypted packet outside a session (or in the bootloader)
    bad_kex_key,           // 0xB0 payload not a 65-byte uncompressed P-256 point
    kc_packet,             // confirmation packet: length, head, BCC, tag or SeqNum wrong (see packet)
    kc_code,               // confirmation plaintext does not start with 0xB1
    kc_mismatch,           // kc_driver wrong
    packet,                // record did not open (see packet)
    seq,                   // SeqNum not the next expected one
    fraghdr,               // invalid FragHdr
    reassembly,            // fragment not the next of the message in progress
    plaintext_in_session,  // plaintext command while ACTIVE
};
const char* vr_secure_reject_name(vr_secure_reject r);

struct vr_secure_event {
    vr_secure_reject reason;
    vr_packet_result packet = vr_packet_result::ok;
    uint32_t seq = 0;  // SeqNum of the packet when it opened
};

// A command the reader decrypted and reassembled.
struct vr_secure_command {
    uint32_t session;  // 1 for the first confirmed session, then 2, ...
    uint8_t cmd;
    std::vector<uint8_t> payload;
    uint8_t msg;        // FragHdr msg
    uint8_t fragments;  // FragHdr total
    uint32_t first_seq;
};

class vr_secure_reader {
public:
    using transfers = std::vector<std::vector<uint8_t>>;
    // Records the command and answers it: the builtin answer when given (the
    // secure layer's own commands), else the handler's. Empty: no answer.
    using answer_fn = std::function<std::optional<vr_answer>(const vr_command&, std::optional<vr_answer> builtin)>;

    // watch (optional) learns of every session the host is known to leave.
    explicit vr_secure_reader(vr_wire_watch* watch = nullptr) : watch_(watch) {}
    ~vr_secure_reader();
    vr_secure_reader(const vr_secure_reader&) = delete;
    vr_secure_reader& operator=(const vr_secure_reader&) = delete;

    // Command 0xB0 in plaintext; returns the IN transfers of the answer.
    transfers key_exchange(const vr_command& c, const vr_config& cfg, vr_faults& f, const answer_fn& answer);
    // A head-0x03 packet; returns the IN transfers to queue (none when the
    // packet is dropped or is a fragment of an unfinished command).
    transfers on_packet(const uint8_t* bytes, size_t n, const vr_config& cfg, vr_faults& f, const answer_fn& answer);
    // Records a plaintext command refused while ACTIVE.
    void refuse_plaintext(const vr_command& c);
    // Wipes the session; a new 0xB0 is needed.
    void end_session();
    // The MCU lost power: the session is gone, and the host's packets sealed
    // under its keys are wire violations from now on.
    void lose_session() { retire_session(); }

    vr_secure_state state() const { return state_; }
    uint32_t sessions() const { return sessions_; }
    uint32_t tx_seq() const { return tx_seq_; }
    uint32_t expected_host_seq() const { return rx_expected_; }
    // For tests that move the host's SeqNum (the rekey threshold).
    void set_expected_host_seq(uint32_t seq) { rx_expected_ = seq; }
    bool inline_enabled() const { return inline_enabled_; }
    const std::vector<vr_secure_command>& commands() const { return commands_; }
    const std::vector<vr_secure_event>& rejects() const { return rejects_; }
    void clear_records();

private:
    struct reassembly {
        bool active = false;
        uint8_t msg = 0;
        uint8_t total = 0;
        uint8_t next = 0;
        uint8_t cmd = 0;
        uint32_t first_seq = 0;
        std::vector<uint8_t> data;
    };

    std::unique_ptr<vr_ecdh_key> make_key(const vr_config& cfg);
    transfers confirm(const uint8_t* bytes, size_t n, vr_faults& f);
    transfers record(const uint8_t* bytes, size_t n, const vr_config& cfg, vr_faults& f, const answer_fn& answer);
    transfers dispatch(const vr_command& c, uint8_t msg, const vr_config& cfg, vr_faults& f, const answer_fn& answer);
    transfers send_answer(const vr_answer& a, uint8_t cmd, uint8_t msg, const vr_config& cfg, vr_faults& f);
    std::vector<uint8_t> seal_next(const std::vector<uint8_t>& plain, vr_faults& f);
    vr_answer inline_answer(const vr_config& cfg) const;
    void reject(vr_secure_reject r, vr_packet_result p = vr_packet_result::ok, uint32_t seq = 0);
    // Ends a session the host is known to leave too, telling the watch.
    void retire_session();
    void clear_reassembly();

    vr_wire_watch* watch_ = nullptr;
    vr_secure_state state_ = vr_secure_state::idle;
    vr_session_keys keys_{};
    uint8_t host_key_[VR_PUBLIC_KEY_LEN] = {};
    uint8_t reader_key_[VR_PUBLIC_KEY_LEN] = {};
    uint32_t tx_seq_ = 0;
    uint32_t rx_expected_ = 0;
    bool inline_enabled_ = false;
    uint8_t inline_version_ = 0x01;
    uint64_t keys_made_ = 0;
    uint32_t sessions_ = 0;
    reassembly rx_;
    std::vector<uint8_t> last_packet_;
    std::vector<vr_secure_command> commands_;
    std::vector<vr_secure_event> rejects_;
};
