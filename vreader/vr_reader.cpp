/*
 * Emulates the microcontroller end of a bulk USB link for tests. bulk_out parses each host frame
 * and routes it to the secure layer or to a per-command handler. The answer is queued as IN
 * transfers, which bulk_in hands back, possibly split across several reads. Each public method
 * defined here takes lock_ and the private helpers run with it held, so fault switches, queues and
 * records stay consistent across threads. Faults are consumed per transfer or per answer through
 * take(), power loss and re-enumeration fail transfers outright, and every transfer, failed or
 * not, is appended to transfers_.
 */
#include "vr_reader.h"

#include <algorithm>
#include <cstring>

#include "zvp_clock.h"

namespace {

// Command byte of the version probe; handle_frame also uses it to choose the dedicated version
// answer frame in application mode.
constexpr uint8_t kCmdVersion = 0x30;

// Consumes one unit of a countdown fault: a switch set to 2 fires on the next two calls and then
// reads 0, after which this returns false and changes nothing.
bool take(uint32_t& counter) {
    if (counter == 0) return false;
    --counter;
    return true;
}

}  // namespace

vr_reader::vr_reader(vr_config config) : config_(std::move(config)) {
    // The version probe answers from the configuration at the time of asking,
    // so a test can flip in_bootloader between probes.
    handlers_[kCmdVersion] = [this](const vr_command&) {
        // The text bytes go out without a terminator; on_command(0x30, …) replaces this built-in
        // answer like any other handler.
        const std::string& text = config_.in_bootloader ? config_.boot_version : config_.app_version;
        return vr_answer{VR_STATUS_SUCCESS, std::vector<uint8_t>(text.begin(), text.end())};
    };
}

// Replaces any handler already installed for cmd, the built-in version handler included.
void vr_reader::on_command(uint8_t cmd, handler h) {
    std::lock_guard<std::mutex> g(lock_);
    handlers_[cmd] = std::move(h);
}

vr_reader::handler vr_reader::command_handler(uint8_t cmd) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = handlers_.find(cmd);
    // Returns a copy, so it stays usable even if the entry is replaced afterwards.
    return it == handlers_.end() ? handler{} : it->second;
}

void vr_reader::script(uint8_t cmd, uint8_t status, std::vector<uint8_t> data) {
    // The lambda owns the payload and copies it into every answer, so the scripted reply repeats
    // for each command until replaced.
    on_command(cmd, [status, data = std::move(data)](const vr_command&) { return vr_answer{status, data}; });
}

void vr_reader::queue_answer(uint8_t status, std::vector<uint8_t> data) {
    std::lock_guard<std::mutex> g(lock_);
    // answer_for takes queued answers front first for the next parsed command of any byte, each
    // used once.
    queued_answers_.push_back({status, std::move(data)});
}

void vr_reader::queue_in(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> g(lock_);
    in_queue_.push_back(std::move(bytes));
    // Wakes a bulk_in waiting for data; these bytes skip every answer and transfer fault.
    zvp_clock_notify_all(cv_);
}

void vr_reader::set_packet_handler(packet_handler h) {
    std::lock_guard<std::mutex> g(lock_);
    packet_handler_ = std::move(h);
}

std::vector<vr_transfer> vr_reader::transfers() {
    std::lock_guard<std::mutex> g(lock_);
    return transfers_;
}

void vr_reader::clear_transfers() {
    std::lock_guard<std::mutex> g(lock_);
    transfers_.clear();
    commands_.clear();
    // Only the records go: queued IN data, handlers, faults and the wire watch's findings are left
    // as they are.
    secure_.clear_records();
}

std::vector<uint8_t> vr_reader::commands() {
    std::lock_guard<std::mutex> g(lock_);
    return commands_;
}

uint32_t vr_reader::rejected_frames() {
    std::lock_guard<std::mutex> g(lock_);
    return rejected_;
}

vr_parse_result vr_reader::last_reject() {
    std::lock_guard<std::mutex> g(lock_);
    return last_reject_;
}

vr_link_counters vr_reader::counters() {
    std::lock_guard<std::mutex> g(lock_);
    return counters_;
}

void vr_reader::discard_in() {
    std::lock_guard<std::mutex> g(lock_);
    in_queue_.clear();
    // held_ is cleared too, so a late answer cannot reappear after the next timed-out read.
    held_.clear();
}

size_t vr_reader::pending_in() {
    std::lock_guard<std::mutex> g(lock_);
    return in_queue_.size();
}

vr_secure_state vr_reader::secure_state() {
    std::lock_guard<std::mutex> g(lock_);
    return secure_.state();
}

uint32_t vr_reader::secure_sessions() {
    std::lock_guard<std::mutex> g(lock_);
    return secure_.sessions();
}

std::vector<vr_secure_command> vr_reader::secure_commands() {
    std::lock_guard<std::mutex> g(lock_);
    return secure_.commands();
}

std::vector<vr_secure_event> vr_reader::secure_rejects() {
    std::lock_guard<std::mutex> g(lock_);
    return secure_.rejects();
}

std::vector<vr_wire_violation> vr_reader::wire_violations() {
    std::lock_guard<std::mutex> g(lock_);
    return wire_.violations();
}

std::string vr_reader::wire_report() {
    std::lock_guard<std::mutex> g(lock_);
    return wire_.describe();
}

size_t vr_reader::wire_out_seen() {
    std::lock_guard<std::mutex> g(lock_);
    return wire_.out_seen();
}

uint32_t vr_reader::secure_tx_seq() {
    std::lock_guard<std::mutex> g(lock_);
    return secure_.tx_seq();
}

void vr_reader::secure_expect_host_seq(uint32_t seq) {
    std::lock_guard<std::mutex> g(lock_);
    secure_.set_expected_host_seq(seq);
}

zvp_usb_description vr_reader::describe() {
    std::lock_guard<std::mutex> g(lock_);
    zvp_usb_description d;
    d.vid = config_.vid;
    d.pid = config_.pid;
    d.traits = config_.traits;
    if (config_.interfaces) {
        d.interfaces = *config_.interfaces;
    } else {
        // Without explicit interfaces, one interface is reported with the IN endpoint first and
        // the OUT endpoint second, both bulk.
        d.interfaces.push_back({{ZVP_PIPE_BULK, config_.in_endpoint, config_.in_max_packet},
                                {ZVP_PIPE_BULK, config_.out_endpoint, config_.out_max_packet}});
    }
    return d;
}

void vr_reader::record(vr_dir dir, uint8_t ep, const uint8_t* bytes, uint32_t n, uint32_t requested, NTSTATUS st) {
    // Caller holds lock_. Keeping n apart from requested lets a short OUT show n = len - 1 against
    // requested = len.
    transfers_.push_back({dir, ep, std::vector<uint8_t>(bytes, bytes + n), requested, st});
}

void vr_reader::set_out_observer(out_observer o) {
    std::lock_guard<std::mutex> g(lock_);
    out_observer_ = std::move(o);
}

NTSTATUS vr_reader::bulk_out(uint8_t endpoint, const uint8_t* data, uint32_t len, uint32_t /*timeout_ms*/,
                             uint32_t* moved) {
    std::unique_lock<std::mutex> lk(lock_);
    const NTSTATUS st = out_transfer(endpoint, data, len, moved);
    if (!out_observer_) return st;
    // The observer and the last record are copied under the lock, then the lock is dropped so the
    // observer can call the reader's locking methods without deadlocking on lock_; transfers_ is
    // non-empty because out_transfer records on every path.
    const out_observer observe = out_observer_;
    const vr_transfer t = transfers_.back();
    lk.unlock();
    observe(t);
    return st;
}

NTSTATUS vr_reader::out_transfer(uint8_t endpoint, const uint8_t* data, uint32_t len, uint32_t* moved) {
    *moved = 0;
    if (reenumeration_requested()) {
        // Restarted and not enumerated again: nothing is on the bus.
        record(vr_dir::out, endpoint, data, len, len, STATUS_DEVICE_REMOVED);
        return STATUS_DEVICE_REMOVED;
    }
    // Checked before the wire watch, so a transfer sent while unpowered is not judged.
    if (unpowered_) {
        record(vr_dir::out, endpoint, data, len, len, STATUS_DEVICE_REMOVED);
        return STATUS_DEVICE_REMOVED;
    }
    // Judged as the host attempted it, before any fault decides what arrives.
    wire_.on_out(data, len, config_.in_bootloader);
    // A wedged endpoint reports full success yet the frame is neither parsed nor answered, so the
    // host only notices on its next read.
    if (wedged()) {
        *moved = len;  // the endpoint takes it; the MCU never sees it
        record(vr_dir::out, endpoint, data, len, len, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    }
    // fail_out is checked before short_out; with both armed, only fail_out fires on this transfer
    // and short_out waits for the next.
    if (take(faults_.fail_out)) {
        record(vr_dir::out, endpoint, data, len, len, faults_.fail_out_status);
        return faults_.fail_out_status;
    }
    if (take(faults_.short_out)) {
        // Half a frame reached the MCU: it cannot parse it and stays silent.
        *moved = len ? len - 1 : 0;
        record(vr_dir::out, endpoint, data, *moved, len, STATUS_SUCCESS);
        return STATUS_SUCCESS;
    }
    *moved = len;
    record(vr_dir::out, endpoint, data, len, len, STATUS_SUCCESS);
    handle_frame(data, len);
    // A handler may have set restart_pending_; if no answer was queued, bulk_in would never see
    // the queue drain, so the restart happens here.
    if (restart_pending_ && in_queue_.empty() && held_.empty()) {
        restart_pending_ = false;  // no answer went out: restart now
        request_reenumeration();
    }
    return STATUS_SUCCESS;
}

// Plaintext frames while a session is ACTIVE are refused (the driver never
// sends them); 0xB0 starts a key exchange in any state but the bootloader,
// which knows no session.
void vr_reader::handle_frame(const uint8_t* data, uint32_t len) {
    // Lets the secure layer hand decrypted commands back through finish, so they are recorded and
    // answered like plaintext ones.
    auto answer = [this](const vr_command& c, std::optional<vr_answer> builtin) {
        return finish(c, std::move(builtin));
    };
    // Ends any session when the bootloader is active, so a session never carries over into it.
    if (config_.in_bootloader && secure_.state() != vr_secure_state::idle) secure_.end_session();
    if (len > 0 && data[0] == VR_HEAD_ENCRYPTED) {
        if (packet_handler_) {
            // Forged MCU replies bypass deliver, so drop_answer and late_answer do not touch them,
            // but the transfer faults in queue_answer_bytes still do.
            for (auto& t : packet_handler_(data, len)) queue_answer_bytes(std::move(t));
            return;
        }
        deliver(secure_.on_packet(data, len, config_, faults_, answer));
        return;
    }
    vr_command c;
    const vr_parse_result r = vr_parse_command(data, len, &c);
    // Rejected frames are counted but never reach commands_ and are never answered.
    if (r != vr_parse_result::ok) {
        ++rejected_;
        last_reject_ = r;
        return;
    }
    if (c.cmd == VR_CMD_KEY_EXCHANGE && !config_.in_bootloader) {
        deliver(secure_.key_exchange(c, config_, faults_, answer));
        return;
    }
    // Refused plaintext never reaches finish, so it is not in commands_; it is answered only when
    // the configuration names a status and stop_answering is off.
    if (secure_.state() == vr_secure_state::active) {
        secure_.refuse_plaintext(c);
        if (config_.plaintext_in_session_status && !faults_.stop_answering)
            deliver({vr_build_response(*config_.plaintext_in_session_status, {})});
        return;
    }
    // finish returns nothing under stop_answering. Only the application's version probe gets the
    // dedicated version frame; in the bootloader 0x30 gets an ordinary response frame.
    if (const std::optional<vr_answer> a = finish(c, std::nullopt))
        deliver({c.cmd == kCmdVersion && !config_.in_bootloader ? vr_build_version_answer(a->status, a->data)
                                                                : vr_build_response(a->status, a->data)});
}

// Records the command and settles its answer: the secure layer's own answer
// when it gives one, else a queued answer or the command's handler.
std::optional<vr_answer> vr_reader::finish(const vr_command& c, std::optional<vr_answer> builtin) {
    // Recorded before the stop_answering check, so a silent reader still lists the command.
    commands_.push_back(c.cmd);
    if (faults_.stop_answering) return std::nullopt;
    vr_answer a = builtin ? std::move(*builtin) : answer_for(c);
    // answer_status is not consumed: until cleared it overrides every answer, the secure layer's
    // included, and empties the data.
    if (faults_.answer_status) a = {*faults_.answer_status, {}};
    return a;
}

vr_answer vr_reader::answer_for(const vr_command& c) {
    // A queued answer is taken for any command byte, ahead of that byte's handler.
    if (!queued_answers_.empty()) {
        vr_answer a = std::move(queued_answers_.front());
        queued_answers_.pop_front();
        return a;
    }
    auto it = handlers_.find(c.cmd);
    // With no queued answer and no handler, the reply is VR_STATUS_INVALID_CMD with no data.
    if (it == handlers_.end()) return {VR_STATUS_INVALID_CMD, {}};
    return it->second(c);
}

// Answer faults act on the whole answer, however many transfers it takes.
void vr_reader::deliver(std::vector<std::vector<uint8_t>> transfers) {
    // Returning before take() leaves drop_answer and late_answer armed when an answer has no
    // transfers.
    if (transfers.empty()) return;
    if (take(faults_.drop_answer)) return;
    // All transfers of a late answer are held together; the next read that finds in_queue_ empty
    // releases them in order.
    if (take(faults_.late_answer)) {
        for (auto& t : transfers) held_.push_back(std::move(t));
        return;
    }
    for (auto& t : transfers) queue_answer_bytes(std::move(t));
}

void vr_reader::queue_answer_bytes(std::vector<uint8_t> frame) {
    if (faults_.corrupt_byte && !frame.empty()) {
        // The index is clamped to the last byte: corrupt_byte 5 on an 8-byte frame flips byte 5,
        // and 100 flips byte 7. Each fault here is reset after one use, so a multi-transfer answer
        // is shaped only in the first transfer each fault applies to.
        frame[std::min(*faults_.corrupt_byte, frame.size() - 1)] ^= 0xFF;
        faults_.corrupt_byte.reset();
    }
    if (faults_.truncate) {
        // truncate 4 on an 8-byte frame keeps bytes 0 to 3; a value past the end leaves the frame
        // whole.
        frame.resize(std::min(*faults_.truncate, frame.size()));
        faults_.truncate.reset();
    }
    if (faults_.oversize) {
        frame.insert(frame.end(), faults_.oversize, 0xEE);
        faults_.oversize = 0;
    }
    // Stale bytes go in as their own IN transfer ahead of the answer, so the host reads them
    // first.
    if (!faults_.stale_bytes.empty()) {
        in_queue_.push_back(std::move(faults_.stale_bytes));
        faults_.stale_bytes.clear();
    }
    in_queue_.push_back(std::move(frame));
    zvp_clock_notify_all(cv_);
}

// One IN transfer delivers at most capacity bytes of the oldest queued
// transfer; the rest stays queued and arrives with the next read, as packets
// left in a bulk endpoint would.
NTSTATUS vr_reader::bulk_in(uint8_t endpoint, uint8_t* data, uint32_t capacity, uint32_t timeout_ms, uint32_t* moved) {
    std::unique_lock<std::mutex> lk(lock_);
    *moved = 0;
    // Removed and unpowered reads fail at once, without waiting out the timeout.
    if (reenumeration_requested() || unpowered_) {
        record(vr_dir::in, endpoint, data, 0, capacity, STATUS_DEVICE_REMOVED);
        return STATUS_DEVICE_REMOVED;
    }
    if (take(faults_.fail_in)) {
        record(vr_dir::in, endpoint, data, 0, capacity, faults_.fail_in_status);
        return faults_.fail_in_status;
    }
    // Taken after fail_in so an injected failure returns at once, while every timed-out path below
    // waits until this same deadline.
    const uint64_t deadline = zvp_deadline_after(timeout_ms);
    // A wedge or timeout_in waits out the whole timeout even with data queued; the queue is left
    // intact for the next read.
    if (wedged() || take(faults_.timeout_in)) {
        zvp_clock_wait_until(lk, cv_, deadline, [] { return false; });
        record(vr_dir::in, endpoint, data, 0, capacity, STATUS_IO_TIMEOUT);
        return STATUS_IO_TIMEOUT;
    }
    if (in_queue_.empty() && !held_.empty()) {
        // A late answer: this read sees nothing and times out; the answer
        // is there for the next one.
        zvp_clock_wait_until(lk, cv_, deadline, [] { return false; });
        for (auto& t : held_) in_queue_.push_back(std::move(t));
        held_.clear();
        record(vr_dir::in, endpoint, data, 0, capacity, STATUS_IO_TIMEOUT);
        return STATUS_IO_TIMEOUT;
    }
    // False means the deadline came before anything was queued.
    if (!zvp_clock_wait_until(lk, cv_, deadline, [this] { return !in_queue_.empty(); })) {
        record(vr_dir::in, endpoint, data, 0, capacity, STATUS_IO_TIMEOUT);
        return STATUS_IO_TIMEOUT;
    }
    std::vector<uint8_t>& front = in_queue_.front();
    // A 100-byte transfer read with capacity 64 copies 64 bytes and leaves 36 at the front; the
    // next read takes those 36 and pops the entry.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(front.size(), capacity));
    if (n) std::memcpy(data, front.data(), n);
    if (n == front.size())
        in_queue_.pop_front();
    else
        front.erase(front.begin(), front.begin() + n);
    *moved = n;
    record(vr_dir::in, endpoint, data, n, capacity, STATUS_SUCCESS);
    // The restart waits for the last queued byte to be read, so a partly read answer still holds
    // it back.
    if (restart_pending_ && in_queue_.empty()) {
        restart_pending_ = false;  // the answer is out: the MCU restarts
        request_reenumeration();
    }
    return STATUS_SUCCESS;
}

NTSTATUS vr_reader::abort_pipe(uint8_t /*endpoint*/) {
    std::lock_guard<std::mutex> g(lock_);
    ++counters_.aborts;
    return STATUS_SUCCESS;
}

// A pipe reset clears the host's endpoint state; what the MCU has queued stays.
NTSTATUS vr_reader::reset_pipe(uint8_t endpoint) {
    std::lock_guard<std::mutex> g(lock_);
    ++counters_.pipe_resets;
    // Only a successful reset of the IN endpoint clears the pipe wedge; the port wedge and all
    // queued data survive.
    if (endpoint == config_.in_endpoint && NT_SUCCESS(faults_.reset_pipe_status))
        faults_.wedge_until_pipe_reset = false;
    return faults_.reset_pipe_status;
}

// The MCU keeps what it has queued across a port reset too: stale answers
// outliving a reset are what the driver's residual drain exists for.
NTSTATUS vr_reader::reset_port() {
    std::lock_guard<std::mutex> g(lock_);
    ++counters_.port_resets;
    // While unpowered, a reset still counts and returns its status but clears no wedge.
    if (NT_SUCCESS(faults_.reset_port_status) && !unpowered_) {
        faults_.wedge_until_pipe_reset = false;
        faults_.wedge_until_port_reset = false;
    }
    return faults_.reset_port_status;
}

void vr_reader::wedge(bool until_pipe_reset, bool until_port_reset) {
    std::lock_guard<std::mutex> g(lock_);
    faults_.wedge_until_pipe_reset = until_pipe_reset;
    faults_.wedge_until_port_reset = until_port_reset;
}

void vr_reader::power_lost() {
    std::lock_guard<std::mutex> g(lock_);
    ++counters_.power_losses;
    unpowered_ = true;
    secure_.lose_session();
    in_queue_.clear();
    held_.clear();
    queued_answers_.clear();
    faults_.wedge_until_pipe_reset = false;
    faults_.wedge_until_port_reset = false;
    restart_pending_ = false;
    // Wakes waiting reads so they re-check their predicates against the now empty queue.
    zvp_clock_notify_all(cv_);
}

void vr_reader::power_restored() {
    std::lock_guard<std::mutex> g(lock_);
    unpowered_ = false;
    // The stale bytes become one IN transfer, the first thing the host can read once power is
    // back, and are used only once.
    if (!faults_.stale_after_power.empty()) {
        in_queue_.push_back(std::move(faults_.stale_after_power));
        faults_.stale_after_power.clear();
    }
    zvp_clock_notify_all(cv_);
}

bool vr_reader::powered() {
    std::lock_guard<std::mutex> g(lock_);
    return !unpowered_;
}

NTSTATUS vr_reader::io_target(uint8_t /*endpoint*/, bool start) {
    std::lock_guard<std::mutex> g(lock_);
    // Stopping always succeeds; only starts can be failed, through target_start_status.
    if (!start) {
        ++counters_.target_stops;
        return STATUS_SUCCESS;
    }
    ++counters_.target_starts;
    return faults_.target_start_status;
}
