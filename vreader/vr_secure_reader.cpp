/*
 * Plays the reader's side of an encrypted transport: a plaintext key exchange derives session
 * keys, the host's confirmation packet makes the session active, and from then on each head-0x03
 * packet is opened, sequence-checked, joined with earlier fragments and passed to a
 * caller-supplied answer function. The reply is split into fragments, sealed and returned as IN
 * transfers. key_exchange must run first; on_packet then picks confirm or record by state_, and
 * record continues through dispatch, send_answer and seal_next. Dropped input is logged in
 * rejects_ and never answered, and decrypted secrets are wiped with OPENSSL_cleanse when a session
 * ends.
 */
#include "vr_secure_reader.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace {

// Default status of a key-exchange answer: it stays unless a key is made and accepted, so a badly
// shaped or off-curve host key gets it.
constexpr uint8_t kStatusArgsError = 0x05;
// Sent when make_key returns no key after all its attempts.
constexpr uint8_t kStatusExecFail = 0x0A;

// Spends one shot of a fault counter. A counter of 2 fires on the next two calls and then stays
// false, so each armed switch damages exactly that many packets.
bool take(uint32_t& counter) {
    if (counter == 0) return false;
    --counter;
    return true;
}

// Zeroes the bytes before clear(), because clear() alone leaves the old contents in the buffer's
// storage.
void wipe(std::vector<uint8_t>& v) {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
    v.clear();
}

// Spoils one fragment header in the way asked, keeping the rest valid.
void spoil_fraghdr(vr_fraghdr_fault how, std::vector<uint8_t>& plain) {
    // plain starts with the five FragHdr bytes [more, msg, idx, total, status], which send_answer
    // always builds. Example for idx_past_total: total 1 gives idx 1, one past the only index 0.
    // more_on_last sets idx to total-1 and more to 1, so the last fragment claims a successor.
    switch (how) {
        case vr_fraghdr_fault::total_zero:
            plain[3] = 0;
            break;
        case vr_fraghdr_fault::idx_past_total:
            plain[2] = plain[3];
            break;
        case vr_fraghdr_fault::more_on_last:
            plain[2] = static_cast<uint8_t>(plain[3] - 1);
            plain[0] = 1;
            break;
        case vr_fraghdr_fault::more_not_bit:
            plain[0] = 2;
            break;
    }
}

// The second fragment of a message claims another message; its own header
// stays valid so that only the comparison with the first can catch it.
void mismatch(vr_reassembly_mismatch how, std::vector<uint8_t>& plain) {
    // Only the second fragment (idx 1) is changed, so each header still reads as valid on its own.
    // msg wraps from 255 to 0. With idx, the fragment looks like the start of a new message with
    // more set. With total, idx 1 of 2 becomes idx 1 of 3 with more set, which is still
    // self-consistent.
    switch (how) {
        case vr_reassembly_mismatch::msg:
            plain[1] = static_cast<uint8_t>(plain[1] + 1);
            break;
        case vr_reassembly_mismatch::idx:
            plain[2] = 0;
            plain[0] = 1;
            break;
        case vr_reassembly_mismatch::total:
            plain[3] = static_cast<uint8_t>(plain[3] + 1);
            plain[0] = 1;
            break;
        case vr_reassembly_mismatch::status:
            plain[4] ^= 0x01;
            break;
    }
}

}  // namespace

// Falls back to "unknown" for a value outside the enumerators, such as one produced by a cast.
const char* vr_secure_state_name(vr_secure_state s) {
    switch (s) {
        case vr_secure_state::idle:
            return "idle";
        case vr_secure_state::kc_pending:
            return "kc_pending";
        case vr_secure_state::active:
            return "active";
    }
    return "unknown";
}

const char* vr_secure_reject_name(vr_secure_reject r) {
    switch (r) {
        case vr_secure_reject::no_session:
            return "no_session";
        case vr_secure_reject::bad_kex_key:
            return "bad_kex_key";
        case vr_secure_reject::kc_packet:
            return "kc_packet";
        case vr_secure_reject::kc_code:
            return "kc_code";
        case vr_secure_reject::kc_mismatch:
            return "kc_mismatch";
        case vr_secure_reject::packet:
            return "packet";
        case vr_secure_reject::seq:
            return "seq";
        case vr_secure_reject::fraghdr:
            return "fraghdr";
        case vr_secure_reject::reassembly:
            return "reassembly";
        case vr_secure_reject::plaintext_in_session:
            return "plaintext_in_session";
    }
    return "unknown";
}

// end_session wipes the keys and the partial message; clear_records wipes the decrypted payloads
// kept in commands_.
vr_secure_reader::~vr_secure_reader() {
    end_session();
    clear_records();
}

// Each stored payload is decrypted plaintext, so it is zeroed before the vector goes.
void vr_secure_reader::clear_records() {
    for (auto& c : commands_) wipe(c.payload);
    commands_.clear();
    rejects_.clear();
}

// Returns to idle with both SeqNums at 0 and inline detail off. sessions_ and keys_made_ are kept,
// so session numbering and seeded keys go on across sessions.
void vr_secure_reader::end_session() {
    OPENSSL_cleanse(&keys_, sizeof keys_);
    OPENSSL_cleanse(host_key_, sizeof host_key_);
    OPENSSL_cleanse(reader_key_, sizeof reader_key_);
    clear_reassembly();
    last_packet_.clear();
    state_ = vr_secure_state::idle;
    tx_seq_ = 0;
    rx_expected_ = 0;
    inline_enabled_ = false;
}

// The watch is told only when a session was at least half made, and before end_session, because
// retire reads keys_ and end_session zeroes them.
void vr_secure_reader::retire_session() {
    if (watch_ && state_ != vr_secure_state::idle) watch_->retire(keys_);
    end_session();
}

void vr_secure_reader::clear_reassembly() {
    wipe(rx_.data);
    rx_ = {};
}

// seq and the packet result keep their defaults (0 and ok) for rejects that happen before any
// packet opened.
void vr_secure_reader::reject(vr_secure_reject r, vr_packet_result p, uint32_t seq) { rejects_.push_back({r, p, seq}); }

// The command is only logged; its payload is not used.
void vr_secure_reader::refuse_plaintext(const vr_command& /*c*/) { reject(vr_secure_reject::plaintext_in_session); }

// A seeded reader derives each private scalar from the seed and a count of
// keys made, so a run repeats exactly and still never reuses a key.
std::unique_ptr<vr_ecdh_key> vr_secure_reader::make_key(const vr_config& cfg) {
    // Without a seed, every key comes from vr_ecdh_key::generate.
    if (!cfg.key_seed) return vr_ecdh_key::generate();
    static const char label[] = "vr reader key seed";
    // Up to 8 inputs are tried. If none gives a usable scalar, nullptr is returned and
    // key_exchange answers kStatusExecFail.
    for (int attempt = 0; attempt < 8; ++attempt) {
        uint8_t in[16], scalar[32];
        // in holds the seed big-endian in bytes 0..7 and keys_made_ big-endian in bytes 8..15.
        // With seed 42 and count 0, only in[7] is nonzero (42).
        for (int i = 0; i < 8; ++i) {
            in[i] = static_cast<uint8_t>(*cfg.key_seed >> (56 - 8 * i));
            in[8 + i] = static_cast<uint8_t>(keys_made_ >> (56 - 8 * i));
        }
        // The count rises even when an attempt fails, so the next attempt and the next key both
        // get a new input.
        ++keys_made_;
        std::unique_ptr<vr_ecdh_key> key;
        // sizeof label - 1 leaves out the terminating NUL. The 32-byte HMAC output is then tried
        // as a private scalar.
        if (vr_crypto_hmac(reinterpret_cast<const uint8_t*>(label), sizeof label - 1, in, sizeof in, scalar))
            key = vr_ecdh_key::from_scalar(scalar);
        OPENSSL_cleanse(scalar, sizeof scalar);
        if (key) return key;  // a scalar outside 1..n-1 is skipped
    }
    return nullptr;
}

// Whatever session there was ends here: the host starts every handshake
// from nothing, and so does the reader.
vr_secure_reader::transfers vr_secure_reader::key_exchange(const vr_command& c, const vr_config& cfg, vr_faults& f,
                                                           const answer_fn& answer) {
    // Retiring comes first, so the old keys are gone even when the new host key is then refused.
    retire_session();
    vr_answer built{kStatusArgsError, {}};
    // Accepted shape: exactly VR_PUBLIC_KEY_LEN bytes starting with 0x04, the uncompressed-point
    // prefix. Whether the point is on the curve is checked later by session_keys.
    const bool shape_ok = c.payload.size() == VR_PUBLIC_KEY_LEN && c.payload[0] == 0x04;
    // A key is made only for a well-shaped request, so a malformed one does not advance
    // keys_made_.
    std::unique_ptr<vr_ecdh_key> key = shape_ok ? make_key(cfg) : nullptr;
    // refuse_kex wins over every later check and answers its own status. The state stays idle, but
    // keys_made_ has already moved on.
    if (shape_ok && f.refuse_kex) {
        built.status = *f.refuse_kex;  // the key made stays unused
        f.refuse_kex.reset();
    } else if (!shape_ok) {
        reject(vr_secure_reject::bad_kex_key);
    } else if (!key) {
        built.status = kStatusExecFail;
    } else if (!key->session_keys(c.payload.data(), c.payload.size(), &keys_)) {
        reject(vr_secure_reject::bad_kex_key);  // not on the curve
    } else {
        // Both public keys are kept because confirm binds kc_driver and kc_mcu to them.
        std::memcpy(host_key_, c.payload.data(), VR_PUBLIC_KEY_LEN);
        std::memcpy(reader_key_, key->public_key(), VR_PUBLIC_KEY_LEN);
        state_ = vr_secure_state::kc_pending;
        built = {VR_STATUS_SUCCESS, std::vector<uint8_t>(reader_key_, reader_key_ + VR_PUBLIC_KEY_LEN)};
        // Drops the last key byte; the host then sees Len one smaller and 69 bytes in all.
        if (take(f.kex_short_key)) built.data.pop_back();
    }
    // The built answer is passed as the builtin. The answer function may keep it, replace it, or
    // return empty; on empty nothing is sent, but a kc_pending state stays.
    const std::optional<vr_answer> a = answer(c, built);
    if (!a) return {};
    return {vr_build_response(a->status, a->data)};
}

vr_secure_reader::transfers vr_secure_reader::on_packet(const uint8_t* bytes, size_t n, const vr_config& cfg,
                                                        vr_faults& f, const answer_fn& answer) {
    // In kc_pending, whatever packet arrives is treated as the host's confirmation.
    switch (state_) {
        case vr_secure_state::idle:
            reject(vr_secure_reject::no_session);
            return {};
        case vr_secure_state::kc_pending:
            return confirm(bytes, n, f);
        case vr_secure_state::active:
            break;
    }
    return record(bytes, n, cfg, f, answer);
}

// The host's 41-byte confirmation: SeqNum 0, tag under MAC_KEY_D2M, then
// 0xB1 || kc_driver. Any fault ends the half-made session without an answer.
vr_secure_reader::transfers vr_secure_reader::confirm(const uint8_t* bytes, size_t n, vr_faults& f) {
    uint32_t seq = 0;
    std::vector<uint8_t> plain;
    // The confirmation is opened with the host-to-reader keys.
    vr_packet_result r = vr_open_packet(vr_keys_d2m(keys_), bytes, n, &seq, &plain);
    // A packet that opens but is not exactly VR_KC_PACKET_LEN long is refused as size_mismatch.
    // For example, an ordinary record sealed with SeqNum 0 fails here.
    if (r == vr_packet_result::ok && n != VR_KC_PACKET_LEN) r = vr_packet_result::size_mismatch;
    // Any failure ends the half-made session and tells the watch. The reject records seq only when
    // the packet opened.
    if (r != vr_packet_result::ok || seq != 0) {
        reject(vr_secure_reject::kc_packet, r, seq);
        wipe(plain);
        retire_session();
        return {};
    }
    uint8_t kc[VR_TAG_LEN];
    // The expected kc_driver is computed under mac_d2m over both public keys. The exact-length
    // check above is what keeps plain[0] and the tag-length read from plain+1 in range.
    bool ok = vr_kc_value(keys_.mac_d2m, "kc_driver", host_key_, reader_key_, kc);
    const bool code_ok = plain[0] == VR_CMD_KEY_CONFIRM;
    const bool kc_ok = ok && vr_crypto_tag_equal(kc, plain.data() + 1);
    wipe(plain);
    if (!code_ok || !kc_ok) {
        // The code is judged first: a packet with both a wrong code and a wrong value is logged as
        // kc_code.
        reject(code_ok ? vr_secure_reject::kc_mismatch : vr_secure_reject::kc_code);
        OPENSSL_cleanse(kc, sizeof kc);
        retire_session();
        return {};
    }
    // The reader's reply is a status byte followed by kc_mcu, computed under mac_m2d with the same
    // two keys.
    std::vector<uint8_t> answer(VR_KC_PLAIN_LEN);
    answer[0] = f.kc_bad_st.value_or(VR_STATUS_SUCCESS);
    f.kc_bad_st.reset();
    ok = vr_kc_value(keys_.mac_m2d, "kc_mcu", host_key_, reader_key_, answer.data() + 1);
    if (take(f.kc_wrong_value)) answer[1] ^= 0x01;
    std::vector<uint8_t> packet;
    // The reply is sealed as SeqNum 0 in the reader-to-host direction.
    ok = ok && vr_seal_packet(vr_keys_m2d(keys_), 0, answer.data(), answer.size(), &packet);
    OPENSSL_cleanse(kc, sizeof kc);
    wipe(answer);
    if (!ok) {
        // If kc_mcu or sealing fails, end_session is called rather than retire_session, and
        // nothing is sent.
        end_session();
        return {};
    }
    if (take(f.kc_wrong_tag)) {
        // Offset 7 + VR_KC_PLAIN_LEN is the first tag byte after the 7-byte header and the
        // ciphertext. Recomputing the BCC leaves the tag as the only bad part.
        packet[7 + VR_KC_PLAIN_LEN] ^= 0x01;
        vr_reseal_bcc(&packet);
    }
    // kc_reflect sends the host's own confirmation packet back instead of the reader's.
    if (take(f.kc_reflect)) packet.assign(bytes, bytes + n);
    state_ = vr_secure_state::active;
    ++sessions_;
    // Host records must start at SeqNum 1. The reader's own numbering starts at 1 unless
    // seq_near_wrap places it close to the 32-bit limit.
    rx_expected_ = 1;
    tx_seq_ = f.seq_near_wrap.value_or(1);
    f.seq_near_wrap.reset();
    // The packet is kept so replay_previous can resend it later.
    last_packet_ = packet;
    return {std::move(packet)};
}

// One record from the host. The SeqNum moves on only once the packet's tag
// and number are right; fragments then join the message in progress.
vr_secure_reader::transfers vr_secure_reader::record(const uint8_t* bytes, size_t n, const vr_config& cfg, vr_faults& f,
                                                     const answer_fn& answer) {
    uint32_t seq = 0;
    std::vector<uint8_t> plain;
    const vr_packet_result r = vr_open_packet(vr_keys_d2m(keys_), bytes, n, &seq, &plain);
    // A packet that does not open leaves rx_expected_ unchanged, so the genuine packet with that
    // number can still arrive.
    if (r != vr_packet_result::ok) {
        reject(vr_secure_reject::packet, r);
        return {};
    }
    // Only the exact next number is accepted; a replay and a gap are both dropped.
    if (seq != rx_expected_) {
        wipe(plain);
        reject(vr_secure_reject::seq, r, seq);
        return {};
    }
    // The number is spent before the header is parsed, so an authentic packet with a bad FragHdr
    // still uses its SeqNum.
    ++rx_expected_;
    vr_fragment fr;
    const bool parsed = vr_parse_fragment(plain.data(), plain.size(), &fr);
    wipe(plain);
    if (!parsed) {
        reject(vr_secure_reject::fraghdr, r, seq);
        return {};
    }
    // A fragment with idx 0 always starts a new message. A message still in progress is logged as
    // reassembly and thrown away.
    if (fr.idx == 0) {
        if (rx_.active) reject(vr_secure_reject::reassembly, r, seq);  // the unfinished one is abandoned
        clear_reassembly();
        // Fields in declaration order: active, msg, total, next, cmd, first_seq, data.
        rx_ = {true, fr.msg, fr.total, 0, fr.code, seq, {}};
    } else if (!rx_.active || fr.msg != rx_.msg || fr.total != rx_.total || fr.code != rx_.cmd || fr.idx != rx_.next) {
        wipe(fr.chunk);
        reject(vr_secure_reject::reassembly, r, seq);
        clear_reassembly();
        return {};
    }
    rx_.data.insert(rx_.data.end(), fr.chunk.begin(), fr.chunk.end());
    wipe(fr.chunk);
    ++rx_.next;
    // With more set, nothing is answered until the last fragment arrives.
    if (fr.more) return {};
    // Both c and the log entry copy the data before clear_reassembly wipes rx_. msg is saved for
    // the same reason.
    vr_command c{rx_.cmd, rx_.data};
    commands_.push_back({sessions_, rx_.cmd, rx_.data, rx_.msg, rx_.total, rx_.first_seq});
    const uint8_t msg = rx_.msg;
    clear_reassembly();
    transfers out = dispatch(c, msg, cfg, f, answer);
    wipe(c.payload);
    return out;
}

vr_answer vr_secure_reader::inline_answer(const vr_config& cfg) const {
    // supported and unknown_version both answer success with a trailer of version 0x01 and 0x02
    // respectively. unsupported answers VR_STATUS_INVALID_CMD, and rejected answers the configured
    // status; neither carries data.
    switch (cfg.inline_mode) {
        case vr_inline_mode::supported:
            return {VR_STATUS_SUCCESS, vr_error_trailer(0x01, VR_CMD_INLINE_ERROR, 0, VR_STATUS_SUCCESS, 0, 0)};
        case vr_inline_mode::unknown_version:
            return {VR_STATUS_SUCCESS, vr_error_trailer(0x02, VR_CMD_INLINE_ERROR, 0, VR_STATUS_SUCCESS, 0, 0)};
        case vr_inline_mode::unsupported:
            return {VR_STATUS_INVALID_CMD, {}};
        case vr_inline_mode::rejected:
            break;
    }
    return {cfg.inline_reject_status, {}};
}

// The transport's own commands (rekey, inline error detail) are answered
// here; everything else goes to the command's handler.
vr_secure_reader::transfers vr_secure_reader::dispatch(const vr_command& c, uint8_t msg, const vr_config& cfg,
                                                       vr_faults& f, const answer_fn& answer) {
    // Only a payload of exactly {0x01} counts as negotiation; any other VR_CMD_INLINE_ERROR goes
    // to the handler like a normal command.
    const bool rekey = c.cmd == VR_CMD_REKEY;
    const bool negotiate = c.cmd == VR_CMD_INLINE_ERROR && c.payload == std::vector<uint8_t>{0x01};
    std::optional<vr_answer> built;
    if (rekey) {
        built = vr_answer{f.rekey_ack_status.value_or(VR_STATUS_SUCCESS), {}};
        f.rekey_ack_status.reset();
    }
    if (negotiate) built = inline_answer(cfg);
    // The builtin is only a suggestion: the handler may override a rekey or negotiation answer.
    const std::optional<vr_answer> a = answer(c, built);
    if (negotiate) {
        // Inline detail is switched on only when the final answer is success, so unsupported and
        // rejected leave it off. The version is recorded either way.
        inline_enabled_ = a && a->status == VR_STATUS_SUCCESS;
        inline_version_ = cfg.inline_mode == vr_inline_mode::unknown_version ? 0x02 : 0x01;
    }
    transfers out;
    if (a) out = send_answer(*a, c.cmd, msg, cfg, f);
    // The acknowledgement has already been sealed under the old keys. The session is retired even
    // when no answer was given.
    if (rekey) retire_session();  // acknowledged under the old keys, then gone
    return out;
}

// Splits an answer into fragments of at most answer_chunk bytes, each sealed
// as its own packet (one IN transfer each).
vr_secure_reader::transfers vr_secure_reader::send_answer(const vr_answer& a, uint8_t cmd, uint8_t msg,
                                                          const vr_config& cfg, vr_faults& f) {
    // plaintext_while_active sends an unencrypted response in the middle of a session.
    if (take(f.plaintext_while_active)) return {vr_build_response(a.status, a.data)};
    std::vector<uint8_t> data = a.data;
    // The trailer is added only to non-success answers after a successful negotiation.
    // error_detail may override its version and status.
    if (inline_enabled_ && a.status != VR_STATUS_SUCCESS) {
        const vr_error_detail& d = cfg.error_detail;
        const std::vector<uint8_t> t = vr_error_trailer(d.version.value_or(inline_version_), cmd, d.stage,
                                                        d.status.value_or(a.status), d.reason, d.flags);
        data.insert(data.end(), t.begin(), t.end());
    }
    // answer_chunk is clamped, so 0 becomes 1.
    const size_t chunk = std::clamp<size_t>(cfg.answer_chunk, 1, VR_FRAG_CHUNK_MAX);
    // More than 255 fragments cannot be described; such an answer is cut.
    data.resize(std::min(data.size(), chunk * VR_MAX_FRAGMENTS));
    // Empty data still gives one fragment that carries only its header. With a chunk of 1013,
    // 32768 bytes give (32768+1012)/1013 = 33 fragments, and the last carries 32768 - 32*1013 =
    // 352 bytes.
    const size_t total = std::max<size_t>(1, (data.size() + chunk - 1) / chunk);
    // Cutting the last fragment applies only to answers of two or more fragments.
    const bool cut_last = total > 1 && take(f.truncate_last_fragment);
    transfers out;
    for (size_t idx = 0; idx < total; ++idx) {
        const size_t off = idx * chunk;
        // The inner min keeps off from passing the end of data, which only happens for empty data
        // at idx 0.
        const size_t c = std::min(chunk, data.size() - std::min(off, data.size()));
        // FragHdr: more is 1 on every fragment but the last, followed by msg, idx, total and the
        // answer status.
        std::vector<uint8_t> plain{static_cast<uint8_t>(idx + 1 < total), msg, static_cast<uint8_t>(idx),
                                   static_cast<uint8_t>(total), a.status};
        plain.insert(plain.end(), data.begin() + off, data.begin() + off + c);
        // Being reset after first use, bad_fraghdr damages only the first fragment.
        if (f.bad_fraghdr) {
            spoil_fraghdr(*f.bad_fraghdr, plain);
            f.bad_fraghdr.reset();
        }
        if (f.mismatch_reassembly && idx == 1) {
            mismatch(*f.mismatch_reassembly, plain);
            f.mismatch_reassembly.reset();
        }
        std::vector<uint8_t> packet = seal_next(plain, f);
        wipe(plain);
        // Removes the tag and the BCC, leaving only the header and ciphertext.
        if (cut_last && idx + 1 == total && packet.size() > VR_TAG_LEN + 1)
            packet.resize(packet.size() - VR_TAG_LEN - 1);
        // A packet that failed to seal is skipped, but its SeqNum was already spent in seal_next.
        if (!packet.empty()) out.push_back(std::move(packet));
    }
    wipe(data);
    // Swaps only the first two fragments.
    if (out.size() > 1 && take(f.reorder_fragments)) std::swap(out[0], out[1]);
    return out;
}

// Every packet takes the next SeqNum, even one a fault replaces.
std::vector<uint8_t> vr_secure_reader::seal_next(const std::vector<uint8_t>& plain, vr_faults& f) {
    // skip_seq applies once. For example, tx_seq_ 5 with skip 3 seals as 8, and the next packet
    // takes 9.
    const uint32_t seq = tx_seq_ + f.skip_seq;
    f.skip_seq = 0;
    tx_seq_ = seq + 1;
    // A replayed packet still uses up a SeqNum, so later packets keep counting as if it had been
    // new.
    if (take(f.replay_previous) && !last_packet_.empty()) return last_packet_;
    std::vector<uint8_t> p;
    const vr_direction_keys keys = vr_keys_m2d(keys_);
    if (!vr_seal_packet(keys, seq, plain.data(), plain.size(), &p)) return {};
    // The tag sits just before the final BCC byte.
    const size_t tag_at = p.size() - 1 - VR_TAG_LEN;
    if (take(f.tag_wrong_bytes)) {
        // Tagged over what the packet carries before encryption.
        std::vector<uint8_t> wrong(p.begin(), p.begin() + 7);
        wrong.insert(wrong.end(), plain.begin(), plain.end());
        vr_crypto_tag(keys.mac, wrong.data(), wrong.size(), p.data() + tag_at);
        wipe(wrong);
        vr_reseal_bcc(&p);
    }
    // Re-tags with the host-to-reader keys.
    if (take(f.tag_other_direction)) vr_reseal_tag(vr_keys_d2m(keys_), &p);
    if (take(f.corrupt_tag)) {
        p[tag_at] ^= 0x01;
        vr_reseal_bcc(&p);
    }
    // The BCC is flipped without resealing, so only the BCC check fails.
    if (take(f.corrupt_bcc)) p.back() ^= 0xFF;
    // Cutting at tag_at removes both the tag and the BCC.
    if (take(f.truncate_fragment)) p.resize(tag_at);
    if (f.wrong_head) {
        p[0] = *f.wrong_head;
        f.wrong_head.reset();
    }
    if (f.bad_len) {
        // Len is written big-endian into bytes 1 and 2; for example, 1040 becomes 0x04 0x10.
        p[1] = static_cast<uint8_t>(*f.bad_len >> 8);
        p[2] = static_cast<uint8_t>(*f.bad_len);
        f.bad_len.reset();
    }
    // The damaged form is what is kept for a later replay_previous.
    last_packet_ = p;
    return p;
}
