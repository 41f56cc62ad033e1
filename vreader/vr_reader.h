// The virtual reader: the MCU's side of the USB link, attached to a framework
// device as its zvp_usb_function.
//
// OUT transfers carry command frames; the reader parses them (head, Len,
// BCC), answers through a handler per command byte (or a queued answer) and
// queues each answer as one IN transfer. Faults are named switches on its
// state (vr_faults), applied per transfer. Every transfer is recorded so
// tests can assert what went over the wire.
//
// Time: an IN read with nothing to deliver waits on the platform clock for
// its time-out (instant under an auto-advancing virtual clock).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vr_frame.h"
#include "zvp_usb.h"

struct vr_config {
    uint16_t vid = 0x5A56;
    uint16_t pid = 0x0E01;
    uint32_t traits = ZVP_USB_HIGH_SPEED;
    uint8_t in_endpoint = 0x81;
    uint8_t out_endpoint = 0x01;
    uint32_t in_max_packet = 64;
    uint32_t out_max_packet = 64;
    // Answers to the version probe (0x30): the application's text, or the
    // bootloader's while in_bootloader is set.
    std::string app_version = "ZVFP_APP_1.0.0";
    std::string boot_version = "ZVFP_IAP_1.0.0";
    bool in_bootloader = false;
    // Replaces the described interfaces when set (malformed devices; an empty
    // list is a device without interfaces).
    std::optional<std::vector<std::vector<zvp_usb_pipe_info>>> interfaces;
};

// Per-transfer faults. Counters apply to that many upcoming events and count
// down; "next answer" switches apply once and clear.
struct vr_faults {
    uint32_t drop_answer = 0;  // answers computed but never queued
    uint32_t timeout_in = 0;   // IN reads wait out their time-out (queued data stays)
    uint32_t fail_in = 0;      // IN reads fail at once with fail_in_status
    NTSTATUS fail_in_status = STATUS_UNSUCCESSFUL;
    uint32_t fail_out = 0;  // OUT transfers fail with fail_out_status, nothing parsed
    NTSTATUS fail_out_status = STATUS_UNSUCCESSFUL;
    uint32_t short_out = 0;                         // OUT transfers report one byte fewer than sent
    std::optional<size_t> corrupt_byte;             // next answer: this byte XOR 0xFF (index clamped to the last)
    std::optional<size_t> truncate;                 // next answer cut to this many bytes
    uint32_t oversize = 0;                          // next answer carries this many extra 0xEE bytes
    std::vector<uint8_t> stale_bytes;               // queued as its own IN transfer ahead of the next answer
    std::optional<uint8_t> answer_status;           // every answer: this status, no data
    bool stop_answering = false;                    // OUT accepted, nothing ever answered
    NTSTATUS reset_pipe_status = STATUS_SUCCESS;    // returned by pipe resets
    NTSTATUS reset_port_status = STATUS_SUCCESS;    // returned by port resets
    NTSTATUS target_start_status = STATUS_SUCCESS;  // returned by I/O target starts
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
};

class vr_reader final : public zvp_usb_function {
public:
    using handler = std::function<vr_answer(const vr_command&)>;
    // Encrypted packets (head 0x03): returns the IN transfers to queue. Unset,
    // such packets are rejected.
    using packet_handler = std::function<std::vector<std::vector<uint8_t>>(const uint8_t*, size_t)>;

    explicit vr_reader(vr_config config = {});

    // Scripting. A queued answer wins over the command's handler.
    void on_command(uint8_t cmd, handler h);
    void script(uint8_t cmd, uint8_t status, std::vector<uint8_t> data = {});
    void queue_answer(uint8_t status, std::vector<uint8_t> data = {});
    // Queues raw bytes as one IN transfer now, as if the MCU had sent them.
    void queue_in(std::vector<uint8_t> bytes);
    void set_packet_handler(packet_handler h);

    vr_faults& faults() { return faults_; }  // switch faults between transfers
    vr_config& config() { return config_; }

    std::vector<vr_transfer> transfers();
    void clear_transfers();
    // Commands that parsed and were handed to a handler, in order.
    std::vector<uint8_t> commands();
    uint32_t rejected_frames();
    vr_parse_result last_reject();
    vr_link_counters counters();
    size_t pending_in();

    zvp_usb_description describe() override;
    NTSTATUS bulk_out(uint8_t endpoint, const uint8_t* data, uint32_t len, uint32_t timeout_ms,
                      uint32_t* moved) override;
    NTSTATUS bulk_in(uint8_t endpoint, uint8_t* data, uint32_t capacity, uint32_t timeout_ms, uint32_t* moved) override;
    NTSTATUS abort_pipe(uint8_t endpoint) override;
    NTSTATUS reset_pipe(uint8_t endpoint) override;
    NTSTATUS reset_port() override;
    NTSTATUS io_target(uint8_t endpoint, bool start) override;

private:
    void handle_frame(const uint8_t* data, uint32_t len);  // lock held
    void queue_answer_bytes(std::vector<uint8_t> frame);   // lock held; applies answer faults
    vr_answer answer_for(const vr_command& c);             // lock held
    void record(vr_dir dir, uint8_t ep, const uint8_t* bytes, uint32_t n, uint32_t requested, NTSTATUS st);

    std::mutex lock_;
    std::condition_variable cv_;
    vr_config config_;
    vr_faults faults_;
    std::map<uint8_t, handler> handlers_;
    std::deque<vr_answer> queued_answers_;
    std::deque<std::vector<uint8_t>> in_queue_;
    packet_handler packet_handler_;
    std::vector<vr_transfer> transfers_;
    std::vector<uint8_t> commands_;
    uint32_t rejected_ = 0;
    vr_parse_result last_reject_ = vr_parse_result::ok;
    vr_link_counters counters_;
};
