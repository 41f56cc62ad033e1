/*
 * Plays the host against the reader over bulk transfers. key_exchange swaps public keys in a
 * plaintext frame and derives session keys, confirm swaps sealed confirmation packets, and
 * seal_command and read_answer then carry fragmented commands and answers under those keys. The
 * order matters: key_exchange fills host_key_, reader_key_ and keys_, which confirm and every seal
 * or open read, and it resets tx_seq, rx_seq and message_id. confirm leaves tx_seq at 1 and rx_seq
 * at 0, so the first command is sealed under SeqNum 1 and the first answer must carry SeqNum 1.
 */
#include "vr_host_peer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "vr_frame.h"

vr_host_peer::vr_host_peer(zvp_usb_function& reader, uint8_t out_ep, uint8_t in_ep)
    : reader_(reader), out_ep_(out_ep), in_ep_(in_ep) {}

// Wipes the session keys so they do not remain in released memory.
vr_host_peer::~vr_host_peer() { OPENSSL_cleanse(&keys_, sizeof keys_); }

NTSTATUS vr_host_peer::send(const bytes& b) {
    uint32_t moved = 0;
    // The moved count is dropped; only the transfer status reaches the caller.
    return reader_.bulk_out(out_ep_, b.data(), static_cast<uint32_t>(b.size()), 1000, &moved);
}

vr_host_peer::bytes vr_host_peer::receive(uint32_t capacity, NTSTATUS* st, uint32_t timeout_ms) {
    bytes b(capacity);
    uint32_t moved = 0;
    const NTSTATUS s = reader_.bulk_in(in_ep_, b.data(), capacity, timeout_ms, &moved);
    if (st) *st = s;
    // Trimmed to the bytes actually moved, so a failed or short transfer yields a shorter,
    // possibly empty, vector.
    b.resize(moved);
    return b;
}

uint8_t vr_host_peer::key_exchange() {
    std::unique_ptr<vr_ecdh_key> own = vr_ecdh_key::generate();
    if (!own) return 0;
    std::memcpy(host_key_, own->public_key(), VR_PUBLIC_KEY_LEN);
    send(vr_build_command(VR_CMD_KEY_EXCHANGE, bytes(host_key_, host_key_ + VR_PUBLIC_KEY_LEN)));
    // The capacity fits exactly one answer frame carrying a public key: the key plus the five
    // framing bytes.
    const bytes r = receive(VR_PUBLIC_KEY_LEN + 5);
    vr_command parsed;  // an answer frame parses like a command frame
    if (vr_parse_command(r.data(), r.size(), &parsed) != vr_parse_result::ok) return 0;
    // A non-success status is returned as is, with keys_ untouched but host_key_ already replaced.
    if (parsed.cmd != VR_STATUS_SUCCESS) return parsed.cmd;
    if (parsed.payload.size() != VR_PUBLIC_KEY_LEN) return 0;
    std::memcpy(reader_key_, parsed.payload.data(), VR_PUBLIC_KEY_LEN);
    uint8_t secret[32];
    const bool ok =
        own->agree(reader_key_, VR_PUBLIC_KEY_LEN, secret) && vr_crypto_derive(secret, host_key_, reader_key_, &keys_);
    // The shared secret is wiped whether derivation succeeded or not.
    OPENSSL_cleanse(secret, sizeof secret);
    // The counters reset even when agreement fails.
    tx_seq = rx_seq = 0;
    message_id = 0;
    return ok ? VR_STATUS_SUCCESS : 0;
}

vr_host_peer::bytes vr_host_peer::kc_packet(uint8_t code) const {
    bytes plain(VR_KC_PLAIN_LEN);
    plain[0] = code;
    vr_kc_value(keys_.mac_d2m, "kc_driver", host_key_, reader_key_, plain.data() + 1);
    // The confirmation is always sealed under SeqNum 0, ahead of any command traffic.
    bytes p = seal(0, plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    return p;
}

bool vr_host_peer::confirm() {
    send(kc_packet());
    const bytes r = receive(VR_KC_PACKET_LEN);
    // Starting seq at 1 means the check below passes only when the opened packet reports SeqNum 0.
    uint32_t seq = 1;
    bytes plain;
    if (vr_open_packet(vr_keys_m2d(keys_), r.data(), r.size(), &seq, &plain) != vr_packet_result::ok || seq != 0 ||
        plain.size() != VR_KC_PLAIN_LEN)
        return false;
    uint8_t kc[VR_TAG_LEN];
    // The reader's plaintext must carry the success status followed by a kc_mcu value under the
    // other MAC key, compared with vr_crypto_tag_equal.
    const bool ok = plain[0] == VR_STATUS_SUCCESS && vr_kc_value(keys_.mac_m2d, "kc_mcu", host_key_, reader_key_, kc) &&
                    vr_crypto_tag_equal(kc, plain.data() + 1);
    OPENSSL_cleanse(plain.data(), plain.size());
    // Set whatever ok is: the host's next SeqNum is 1 and the reader's first answer is expected to
    // be 1.
    tx_seq = 1;
    rx_seq = 0;
    return ok;
}

vr_host_peer::bytes vr_host_peer::seal(uint32_t seq, const bytes& plain) const {
    bytes p;
    vr_seal_packet(vr_keys_d2m(keys_), seq, plain.data(), plain.size(), &p);
    return p;
}

vr_host_peer::bytes vr_host_peer::seal_fragment(uint32_t seq, uint8_t cmd, const bytes& chunk) const {
    vr_fragment f;
    f.code = cmd;
    f.chunk = chunk;
    return seal(seq, vr_fragment_bytes(f));
}

std::vector<vr_host_peer::bytes> vr_host_peer::seal_command(uint8_t cmd, const bytes& payload, size_t chunk) {
    // Forcing chunk into 1..VR_FRAG_CHUNK_MAX keeps the division below from dividing by zero.
    chunk = std::clamp<size_t>(chunk, 1, VR_FRAG_CHUNK_MAX);
    // Ceiling division with at least one fragment. For example, 250 bytes with chunk 100 gives 3
    // fragments of 100, 100 and 50, and an empty payload still sends one empty fragment.
    const size_t total = std::max<size_t>(1, (payload.size() + chunk - 1) / chunk);
    const uint8_t msg = message_id++;
    std::vector<bytes> out;
    for (size_t idx = 0; idx < total; ++idx) {
        const size_t off = idx * chunk;
        // The inner min keeps off within the payload so the subtraction cannot underflow; for an
        // empty payload c is 0.
        const size_t c = std::min(chunk, payload.size() - std::min(off, payload.size()));
        vr_fragment f;
        f.more = idx + 1 < total;
        f.msg = msg;
        f.idx = static_cast<uint8_t>(idx);
        f.total = static_cast<uint8_t>(total);
        f.code = cmd;
        f.chunk.assign(payload.begin() + off, payload.begin() + off + c);
        // Every fragment takes the next SeqNum, although all of them share one message id.
        out.push_back(seal(tx_seq++, vr_fragment_bytes(f)));
    }
    return out;
}

vr_host_peer::answer vr_host_peer::read_answer(uint32_t timeout_ms) {
    answer a;
    for (;;) {
        // A transfer error or a packet that fails to open ends the read with what was gathered so
        // far, leaving ok false.
        const bytes r = receive(1100, &a.transfer, timeout_ms);
        if (a.transfer != STATUS_SUCCESS) return a;
        uint32_t seq = 0;
        bytes plain;
        a.packet = vr_open_packet(vr_keys_m2d(keys_), r.data(), r.size(), &seq, &plain);
        if (a.packet != vr_packet_result::ok) return a;
        a.seqs.push_back(seq);
        vr_fragment f;
        const bool parsed = vr_parse_fragment(plain.data(), plain.size(), &f);
        OPENSSL_cleanse(plain.data(), plain.size());
        // An out-of-order fragment stops the read without advancing rx_seq, though its SeqNum is
        // already recorded in seqs.
        if (!parsed || seq != rx_seq + 1) return a;
        rx_seq = seq;
        // The status comes from the first fragment; later codes are only compared below.
        if (a.fragments.empty()) a.status = f.code;
        a.data.insert(a.data.end(), f.chunk.begin(), f.chunk.end());
        a.fragments.push_back(f);
        if (!f.more) break;
    }
    const vr_fragment& first = a.fragments.front();
    a.ok = true;
    // The fragments must share the message id, total and code, and their idx must run 0, 1, 2 in
    // arrival order; the count must then equal total.
    for (size_t i = 0; i < a.fragments.size(); ++i) {
        const vr_fragment& f = a.fragments[i];
        a.ok = a.ok && f.msg == first.msg && f.idx == i && f.total == first.total && f.code == first.code;
    }
    a.ok = a.ok && a.fragments.size() == first.total;
    return a;
}

vr_host_peer::answer vr_host_peer::transact(uint8_t cmd, const bytes& payload) {
    for (const bytes& p : seal_command(cmd, payload)) send(p);
    // Every fragment is sent before any answer is read.
    return read_answer();
}
