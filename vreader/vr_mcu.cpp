/*
 * Simulates an MCU's command set by registering one handler per command code on a vr_reader. Each
 * handler reads or changes the shared vr_mcu_state and returns a status with data. Simple commands
 * answer inline in the constructor, while commands with sub-commands dispatch on their exact
 * payload bytes to on_sensor_query, on_sensor_set, on_control and on_usb_diag. Payloads that match
 * no sub-command answer the argument error 0x05 with no data. vr_connect and vr_bootloader are
 * constructed only after all of these handlers are registered.
 */
#include "vr_mcu.h"

#include <algorithm>

namespace {

constexpr uint8_t kArgsError = 0x05;
constexpr uint8_t kExecFail = 0x0A;

// Success answers use status 0x04; failures carry no data.
vr_answer ok(std::vector<uint8_t> data = {}) { return {VR_STATUS_SUCCESS, std::move(data)}; }
vr_answer fail(uint8_t status) { return {status, {}}; }

// Matches only when the payload is exactly these bytes, so any trailing byte makes a sub-command
// unknown.
bool is(const vr_command& c, std::initializer_list<uint8_t> bytes) {
    return c.payload.size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), c.payload.begin());
}

// Little-endian: 0x1234 is written as 34 12.
void put_le16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_le32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

std::array<uint8_t, 30> vr_mcu_usb_status() {
    std::array<uint8_t, 30> s{};
    s[0] = 1;
    // Byte 0 and flags 1..11 are 1, and the counters below go into the low bytes at even offsets
    // 12..20; all remaining bytes stay 0.
    for (uint8_t i = 1; i <= 11; ++i) s[i] = 1;
    s[12] = 3;  // suspend count
    s[14] = 2;  // resume count
    s[16] = 1;  // reset count
    s[18] = 5;  // events
    s[20] = 6;  // next_seq
    return s;
}

std::vector<vr_mcu_event> vr_mcu_make_ring(size_t n, uint16_t first_seq) {
    std::vector<vr_mcu_event> r;
    // The uint16_t cast wraps the seq: with first_seq 0xFFFE, i = 2 gives 0x0000. The event code
    // cycles through 0x10..0x17, and arg0 is i truncated to a byte.
    for (size_t i = 0; i < n; ++i)
        r.push_back({static_cast<uint16_t>(first_seq + i), static_cast<uint8_t>(0x10 + i % 8), static_cast<uint8_t>(i),
                     static_cast<uint32_t>(0x1000 + i), static_cast<uint32_t>(0xABCD0000u + i)});
    return r;
}

vr_mcu::vr_mcu(vr_reader& reader, vr_mcu_state state) : reader_(reader), state_(std::move(state)) {
    reader_.on_command(0x32, [this](const vr_command& c) {
        // Exactly one mode byte is required. It is logged first, and the reader's in_bootloader is
        // set only by mode 1 and cleared by any other mode.
        if (c.payload.size() != 1) return fail(kArgsError);
        state_.bootloader_requests.push_back(c.payload[0]);
        reader_.config().in_bootloader = c.payload[0] == 1;
        return ok();
    });
    reader_.on_command(0x34, [this](const vr_command&) { return ok(state_.workable); });
    reader_.on_command(0x37, [this](const vr_command& c) { return on_control(c); });
    reader_.on_command(0x3C, [this](const vr_command&) {
        return ok(std::vector<uint8_t>(state_.algo_version.begin(), state_.algo_version.end()));
    });
    reader_.on_command(0x42, [this](const vr_command& c) { return on_usb_diag(c); });
    reader_.on_command(0x80, [this](const vr_command& c) { return on_sensor_query(c); });
    reader_.on_command(0x82, [this](const vr_command& c) { return on_sensor_set(c); });
    reader_.on_command(0xA6, [this](const vr_command&) { return ok(state_.image_state); });
    reader_.on_command(0xAC, [this](const vr_command&) {
        // 0xAC only zeroes the count, so a later 0xAD answers 0.
        state_.template_count = 0;
        return ok();
    });
    reader_.on_command(0xAD, [this](const vr_command&) {
        // A set has_templates_status overrides the answer; otherwise the answer is 1 when any
        // template is counted.
        if (state_.has_templates_status) return fail(*state_.has_templates_status);
        return ok({static_cast<uint8_t>(state_.template_count ? 1 : 0)});
    });
    connect_.emplace(reader_);
    boot_.emplace(reader_);
}

vr_answer vr_mcu::on_sensor_query(const vr_command& c) {
    if (is(c, {0x02, 0x01})) return ok({static_cast<uint8_t>(state_.finger_present ? 1 : 0)});
    if (is(c, {0x03, 0x01})) return ok({state_.resolution_x});
    if (is(c, {0x04, 0x01})) return ok({state_.resolution_y});
    if (is(c, {0x05, 0x01})) {
        std::vector<uint8_t> id;
        put_le16(id, state_.sensor_id);
        return ok(id);
    }
    return fail(kArgsError);
}

vr_answer vr_mcu::on_sensor_set(const vr_command& c) {
    // The finger-detect mode accepts only 02 or 04. For example, 71 03 fails with 0x05 and leaves
    // fdt_mode unchanged.
    if (c.payload.size() == 2 && c.payload[0] == 0x71 && (c.payload[1] == 0x02 || c.payload[1] == 0x04)) {
        state_.fdt_mode = c.payload[1];
        return ok();
    }
    if (is(c, {0x74})) {
        state_.sensor_initialised = true;
        return ok();
    }
    if (is(c, {0x78})) {
        state_.finger_present = false;
        // Each clear is also counted, so tests can see how often the host cleared the finger.
        ++state_.finger_clears;
        return ok();
    }
    return fail(kArgsError);
}

vr_answer vr_mcu::on_control(const vr_command& c) {
    const auto& p = c.payload;
    // Anti-touch values above 1 fall through to the argument error. The answer echoes atc_echo
    // when it is set, so it can differ from the value stored.
    if (p.size() == 3 && p[0] == 0x01 && p[1] == 0x01 && p[2] <= 1) {
        state_.atc_value = p[2];
        return ok({state_.atc_echo.value_or(p[2])});
    }
    if (is(c, {0x02, 0x01})) return ok({state_.atc_status});
    if (p.size() == 3 && p[0] == 0x03 && p[1] == 0x06 && p[2] <= 1) {
        state_.led_breathing = p[2];
        return ok({p[2]});
    }
    if (p.size() == 7 && p[0] == 0x03 && p[1] == 0x06 && p[2] == 0x02) {
        // The width is big-endian across bytes 3..6: 00 00 01 2C gives 300.
        state_.led_width = static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[4]) << 16 |
                           static_cast<uint32_t>(p[5]) << 8 | p[6];
        return ok({0x02});
    }
    return fail(kArgsError);
}

vr_answer vr_mcu::on_usb_diag(const vr_command& c) {
    // Old firmware refuses every 0x42 sub-command with 0x09 before the payload is examined.
    if (state_.old_firmware) return fail(VR_STATUS_INVALID_CMD);
    if (c.payload.size() == 2 && c.payload[0] == 0x04) return ring_chunk(c.payload[1]);
    if (is(c, {0x05})) {
        state_.ring.clear();
        ++state_.ring_clears;
        return ok();
    }
    if (is(c, {0x06})) return ok(std::vector<uint8_t>(state_.usb_status.begin(), state_.usb_status.end()));
    return fail(kArgsError);
}

// Answer: total, offset, chunk count, then the events from `offset` on.
vr_answer vr_mcu::ring_chunk(uint8_t offset) const {
    // At most 128 events are reported, however many the ring holds.
    const size_t total = std::min<size_t>(state_.ring.size(), 128);
    // An offset equal to total is allowed and yields an empty chunk; only an offset beyond total
    // fails with 0x0A.
    if (offset > total) return fail(kExecFail);
    // For example, 25 events with ring_chunk 10: offset 0 gives 10 events and offset 20 gives 5.
    const size_t n = std::min<size_t>(state_.ring_chunk, total - offset);
    std::vector<uint8_t> a = {static_cast<uint8_t>(total), offset, static_cast<uint8_t>(n)};
    // The gap adds one to every seq in this one chunk only, imitating a lost event.
    const bool gap = state_.ring_gap_at_offset && *state_.ring_gap_at_offset == offset;
    for (size_t i = 0; i < n; ++i) {
        // Each event takes 12 bytes: seq LE16, event, arg0, arg1 LE32, arg2 LE32.
        const vr_mcu_event& e = state_.ring[offset + i];
        put_le16(a, static_cast<uint16_t>(e.seq + (gap ? 1 : 0)));
        a.push_back(e.event);
        a.push_back(e.arg0);
        put_le32(a, e.arg1);
        put_le32(a, e.arg2);
    }
    return ok(a);
}
