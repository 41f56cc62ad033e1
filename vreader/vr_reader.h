// The virtual reader: the MCU's side of the USB link, attached to a framework
// device as its zvp_usb_function.
//
// OUT transfers carry command frames; the reader parses them (head, Len,
// BCC), answers through a handler per command byte (or a queued answer) and
// queues each answer as one IN transfer. Command 0xB0 opens a secure session
// (vr_secure_reader); encrypted commands then reach the same handlers and
// their answers go back as encrypted fragments, one IN transfer each. Faults
// are named switches on its state (vr_faults), applied per transfer or per
// answer. Every transfer is recorded so tests can assert what went over the
// wire, and every decrypted command so they can assert what arrived.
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

#include "vr_config.h"
#include "vr_frame.h"
#include "vr_secure_reader.h"
#include "vr_wire_watch.h"
#include "zvp_usb.h"

class vr_reader final : public zvp_usb_function {
public:
    using handler = std::function<vr_answer(const vr_command&)>;
    // Encrypted packets (head 0x03): returns the IN transfers to queue. Set, it
    // replaces the reader's own secure layer (tests that forge the MCU side).
    using packet_handler = std::function<std::vector<std::vector<uint8_t>>(const uint8_t*, size_t)>;

    explicit vr_reader(vr_config config = {});

    // Scripting. A queued answer wins over the command's handler.
    void on_command(uint8_t cmd, handler h);
    // The command's handler as installed now (empty when none), so a model
    // that takes a command over can forward what it does not answer itself.
    handler command_handler(uint8_t cmd);
    void script(uint8_t cmd, uint8_t status, std::vector<uint8_t> data = {});
    void queue_answer(uint8_t status, std::vector<uint8_t> data = {});
    // Queues raw bytes as one IN transfer now, as if the MCU had sent them.
    void queue_in(std::vector<uint8_t> bytes);
    // Drops every IN transfer queued or held back, unread and unrecorded (a
    // harness starting its next scenario).
    void discard_in();
    void set_packet_handler(packet_handler h);
    // Called after each OUT transfer has been handled, outside the reader's
    // lock (a test acts between two transfers of one message). Empty: none.
    using out_observer = std::function<void(const vr_transfer&)>;
    void set_out_observer(out_observer o);

    vr_faults& faults() { return faults_; }  // switch faults between transfers
    // Wedges the reader (vr_faults::wedge_until_*) under its lock, for a test
    // whose other threads may be in a transfer meanwhile.
    void wedge(bool until_pipe_reset, bool until_port_reset);

    // The MCU restarts once the answer now being made has been read (from a
    // handler, with the reader's lock held): it leaves the bus, so transfers
    // fail with STATUS_DEVICE_REMOVED until the bus enumerates it again
    // (zvp_usb_function::request_reenumeration). An answer that is never
    // sent does not hold the restart back.
    void restart_after_answer() { restart_pending_ = true; }
    vr_config& config() { return config_; }

    std::vector<vr_transfer> transfers();
    void clear_transfers();
    // Commands that parsed and were handed to a handler, in order.
    std::vector<uint8_t> commands();
    uint32_t rejected_frames();
    vr_parse_result last_reject();
    vr_link_counters counters();
    size_t pending_in();

    // The secure layer's view.
    vr_secure_state secure_state();
    uint32_t secure_sessions();  // confirmed sessions so far
    // Commands decrypted and reassembled, with their payloads, in order.
    std::vector<vr_secure_command> secure_commands();
    // What the secure layer dropped, in order.
    std::vector<vr_secure_event> secure_rejects();
    uint32_t secure_tx_seq();  // SeqNum of the reader's next record packet

    // Fail-closed on the wire, judged by the reader alone over every OUT
    // transfer since it was made (vr_wire_watch.h); clear_transfers() does
    // not reset it. Empty means the host never sent a classified command in
    // plaintext nor a packet sealed under zero or retired keys.
    std::vector<vr_wire_violation> wire_violations();
    std::string wire_report();
    size_t wire_out_seen();
    // Moves the SeqNum the reader expects from the host (tests that start the
    // host's counter near its rekey threshold).
    void secure_expect_host_seq(uint32_t seq);

    zvp_usb_description describe() override;
    NTSTATUS bulk_out(uint8_t endpoint, const uint8_t* data, uint32_t len, uint32_t timeout_ms,
                      uint32_t* moved) override;
    NTSTATUS bulk_in(uint8_t endpoint, uint8_t* data, uint32_t capacity, uint32_t timeout_ms, uint32_t* moved) override;
    NTSTATUS abort_pipe(uint8_t endpoint) override;
    NTSTATUS reset_pipe(uint8_t endpoint) override;
    NTSTATUS reset_port() override;
    NTSTATUS io_target(uint8_t endpoint, bool start) override;
    // A system sleep cuts the reader's power: the session ends (its keys are
    // retired for the wire check), queued and held IN data are lost, wedges
    // clear and a pending restart is moot. Transfers fail with
    // STATUS_DEVICE_REMOVED until power returns, and resets change nothing;
    // then the IN pipe holds faults().stale_after_power, when set.
    void power_lost() override;
    void power_restored() override;
    bool powered();

private:
    // All with the lock held.
    NTSTATUS out_transfer(uint8_t endpoint, const uint8_t* data, uint32_t len, uint32_t* moved);
    void handle_frame(const uint8_t* data, uint32_t len);
    std::optional<vr_answer> finish(const vr_command& c, std::optional<vr_answer> builtin);
    void deliver(std::vector<std::vector<uint8_t>> transfers);  // applies answer faults
    void queue_answer_bytes(std::vector<uint8_t> frame);        // applies transfer faults
    vr_answer answer_for(const vr_command& c);
    void record(vr_dir dir, uint8_t ep, const uint8_t* bytes, uint32_t n, uint32_t requested, NTSTATUS st);

    std::mutex lock_;
    std::condition_variable cv_;
    vr_config config_;
    vr_faults faults_;
    std::map<uint8_t, handler> handlers_;
    std::deque<vr_answer> queued_answers_;
    std::deque<std::vector<uint8_t>> in_queue_;
    std::deque<std::vector<uint8_t>> held_;  // late answers, released by a timed-out read
    vr_wire_watch wire_;                     // before secure_, which reports retired sessions to it
    vr_secure_reader secure_{&wire_};
    packet_handler packet_handler_;
    out_observer out_observer_;
    std::vector<vr_transfer> transfers_;
    std::vector<uint8_t> commands_;
    uint32_t rejected_ = 0;
    vr_parse_result last_reject_ = vr_parse_result::ok;
    vr_link_counters counters_;
    bool restart_pending_ = false;  // restart once the IN queue has been read
    bool unpowered_ = false;
    bool wedged() const { return faults_.wedge_until_pipe_reset || faults_.wedge_until_port_reset; }
};
