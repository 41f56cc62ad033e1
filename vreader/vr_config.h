// What the virtual reader is (configuration), what goes wrong with it (named
// fault switches) and what it records. Plain data, shared by the reader and
// its secure layer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vr_frame.h"
#include "zvp_usb.h"

// How the reader answers the request to enable inline error detail (command
// 0x43, payload 01).
enum class vr_inline_mode : uint8_t {
    supported,        // status 04 with the version-1 trailer; error answers then carry a trailer
    unknown_version,  // status 04 with a version-2 trailer; error answers then carry version-2 trailers
    unsupported,      // status 09 (invalid cmd)
    rejected,         // vr_config::inline_reject_status
};

// The trailer appended to error answers once inline detail is enabled.
struct vr_error_detail {
    std::optional<uint8_t> version;  // unset: what the negotiation announced (01 or 02)
    uint8_t stage = 0x01;
    std::optional<uint8_t> status;  // unset: the answer's own status
    uint16_t reason = 0x0001;
    uint8_t flags = 0x00;
};

struct vr_config {
    uint16_t vid = 0x6E3A;  // the maker's USB vendor identifier
    uint16_t pid = 0x0E01;
    uint32_t traits = ZVP_USB_HIGH_SPEED;
    uint8_t in_endpoint = 0x81;
    uint8_t out_endpoint = 0x01;
    uint32_t in_max_packet = 64;
    uint32_t out_max_packet = 64;
    // Answers to the version command (0x30): the application's text, or the
    // bootloader's while in_bootloader is set. The application answers it in
    // plaintext in the probe's form (vr_build_version_answer: Len counts the
    // check byte); the bootloader, and any encrypted answer, in the ordinary
    // form.
    // Both name the chip the driver updates; the application's is the version
    // the driver carries, so a default reader needs no update.
    std::string app_version = "KX5833_APP_KX4210_A78A_USB_DEC_SV0.1_6671";
    std::string boot_version = "KX5833_IAP_KX4210_A78A_USB_BOOT_SV1.0_0107";
    // A bootloader knows no session: no key exchange, plaintext only.
    bool in_bootloader = false;
    // Replaces the described interfaces when set (malformed devices; an empty
    // list is a device without interfaces).
    std::optional<std::vector<std::vector<zvp_usb_pipe_info>>> interfaces;

    // Secure transport.
    // The reader's key pairs come from this seed (reproducible runs); unset,
    // every key exchange makes a fresh random key.
    std::optional<uint64_t> key_seed;
    vr_inline_mode inline_mode = vr_inline_mode::supported;
    uint8_t inline_reject_status = 0x05;
    vr_error_detail error_detail;
    // Answer to a plaintext command while a session is ACTIVE (status only);
    // unset, such frames are dropped without an answer.
    std::optional<uint8_t> plaintext_in_session_status = VR_STATUS_INVALID_CMD;
    // Chunk bytes per answer fragment, 1..1013 (smaller values make more
    // fragments out of small answers).
    size_t answer_chunk = 1013;
};

// What the second fragment of a multi-fragment answer gets wrong.
enum class vr_reassembly_mismatch : uint8_t { msg, idx, total, status };
// How a fragment header is made invalid.
enum class vr_fraghdr_fault : uint8_t {
    total_zero,      // total 0
    idx_past_total,  // idx = total
    more_on_last,    // more 1 on the last fragment
    more_not_bit,    // more 2
};

// Per-transfer faults, each a line in a test. Counters apply to that many
// upcoming events and count down; optional and "next" switches apply once and
// clear.
struct vr_faults {
    uint32_t drop_answer = 0;  // answers computed but never queued (all their transfers)
    uint32_t timeout_in = 0;   // IN reads wait out their time-out (queued data stays)
    uint32_t fail_in = 0;      // IN reads fail at once with fail_in_status
    NTSTATUS fail_in_status = STATUS_UNSUCCESSFUL;
    uint32_t fail_out = 0;  // OUT transfers fail with fail_out_status, nothing parsed
    NTSTATUS fail_out_status = STATUS_UNSUCCESSFUL;
    uint32_t short_out = 0;                         // OUT transfers report one byte fewer than sent
    std::optional<size_t> corrupt_byte;             // next IN transfer: this byte XOR 0xFF (index clamped to the last)
    std::optional<size_t> truncate;                 // next IN transfer cut to this many bytes
    uint32_t oversize = 0;                          // next IN transfer carries this many extra 0xEE bytes
    std::vector<uint8_t> stale_bytes;               // queued as its own IN transfer ahead of the next answer
    std::optional<uint8_t> answer_status;           // every answer: this status, no data
    bool stop_answering = false;                    // OUT accepted, nothing ever answered
    NTSTATUS reset_pipe_status = STATUS_SUCCESS;    // returned by pipe resets
    NTSTATUS reset_port_status = STATUS_SUCCESS;    // returned by port resets
    NTSTATUS target_start_status = STATUS_SUCCESS;  // returned by I/O target starts
    uint32_t late_answer = 0;                       // answer held back: the next read times out, the read after gets it
    // Wedges: OUT transfers are accepted and lost, IN reads wait out their
    // time-out (queued data stays), until the reset that clears the wedge.
    bool wedge_until_pipe_reset = false;  // cleared by a reset of the IN pipe (or a port reset)
    bool wedge_until_port_reset = false;  // cleared only by a port reset
    // Bytes that wait in the IN pipe once power returns after a power loss,
    // as an MCU that half-sent an answer before the cut leaves them.
    std::vector<uint8_t> stale_after_power;

    // Secure transport. Packet switches act on the record packets the reader
    // sends, never on its confirmation packet (that has kc_* switches).
    uint32_t corrupt_tag = 0;                     // tag flipped, BCC still valid: the tag check is what fails
    uint32_t corrupt_bcc = 0;                     // BCC flipped
    uint32_t replay_previous = 0;                 // the previous packet sent again instead (its SeqNum is spent)
    uint32_t skip_seq = 0;                        // next packet's SeqNum jumps ahead by this many
    std::optional<uint8_t> wrong_head;            // next packet: this head byte
    std::optional<uint16_t> bad_len;              // next packet: this Len (meant outside 26..1039)
    uint32_t truncate_fragment = 0;               // packet cut after its ciphertext (no tag, no BCC)
    std::optional<vr_fraghdr_fault> bad_fraghdr;  // next packet: an invalid FragHdr (tag valid)
    std::optional<vr_reassembly_mismatch> mismatch_reassembly;  // next multi-fragment answer, second fragment
    uint32_t plaintext_while_active = 0;      // answer sent as a plaintext frame (head 02) in the session
    std::optional<uint32_t> seq_near_wrap;    // next session: the reader's first record SeqNum
    uint32_t kc_wrong_tag = 0;                // confirmation answer with a wrong tag (BCC valid)
    std::optional<uint8_t> kc_bad_st;         // confirmation answer with this ST (tag valid)
    uint32_t kex_short_key = 0;               // key exchange answer with 64 key bytes
    uint32_t tag_wrong_bytes = 0;             // tag over the header and the plaintext, not the ciphertext (BCC valid)
    uint32_t tag_other_direction = 0;         // tag under MAC_KEY_D2M, the host's key (BCC valid)
    uint32_t reorder_fragments = 0;           // multi-fragment answer: its first two packets swapped
    uint32_t truncate_last_fragment = 0;      // multi-fragment answer: its last packet cut after the ciphertext
    uint32_t kc_wrong_value = 0;              // confirmation answer with a wrong kc_mcu (tag valid)
    uint32_t kc_reflect = 0;                  // confirmation answered with the host's own packet
    std::optional<uint8_t> refuse_kex;        // next key exchange answered with this status, no key
    std::optional<uint8_t> rekey_ack_status;  // next rekey acknowledged with this status
};

enum class vr_dir : uint8_t { out, in };

struct vr_transfer {
    vr_dir dir;
    uint8_t endpoint;
    std::vector<uint8_t> bytes;  // what moved
    uint32_t requested;          // OUT: length sent; IN: capacity offered
    NTSTATUS status;
};

struct vr_answer {
    uint8_t status = VR_STATUS_SUCCESS;
    std::vector<uint8_t> data;
};

// Pipe and port actions the host performed.
struct vr_link_counters {
    uint32_t aborts = 0;
    uint32_t pipe_resets = 0;
    uint32_t port_resets = 0;
    uint32_t target_stops = 0;
    uint32_t target_starts = 0;
    uint32_t power_losses = 0;
};
