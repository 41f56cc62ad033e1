// A bare host side of the secure transport, for tests that talk to the reader
// without the driver: key exchange, key confirmation, commands sealed into
// fragments and answers opened and reassembled. Built only on the reader's
// own cryptography; it checks little and recovers from nothing, so tests can
// forge exactly the bytes they mean to.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "vr_crypto.h"
#include "vr_secure_session.h"
#include "zvp_usb.h"

class vr_host_peer {
public:
    using bytes = std::vector<uint8_t>;

    explicit vr_host_peer(zvp_usb_function& reader, uint8_t out_ep = 0x01, uint8_t in_ep = 0x81);
    ~vr_host_peer();

    // One OUT transfer; one IN transfer of at most `capacity` bytes.
    NTSTATUS send(const bytes& b);
    bytes receive(uint32_t capacity = 1100, NTSTATUS* st = nullptr, uint32_t timeout_ms = 2000);

    // Sends 0xB0 with a fresh host key and reads the plaintext answer; on
    // status 04 with a 65-byte key derives the six keys. Returns the status
    // (0 when no well-formed answer came).
    uint8_t key_exchange();
    // The host's 41-byte confirmation packet for the current keys.
    bytes kc_packet(uint8_t code = VR_CMD_KEY_CONFIRM) const;
    // Sends the confirmation and checks the reader's: true when its tag, ST
    // and kc_mcu are right. Sequence numbers then start at 1 both ways.
    bool confirm();
    bool handshake() { return key_exchange() == 0x04 && confirm(); }

    // The packets of one command (chunk bytes per fragment), each taking the
    // next SeqNum; the message id moves on once.
    std::vector<bytes> seal_command(uint8_t cmd, const bytes& payload, size_t chunk = VR_FRAG_CHUNK_MAX);
    bytes seal(uint32_t seq, const bytes& plain) const;  // one packet, no state change
    // One fragment of `cmd` carrying `chunk`, sealed under `seq`; no state change.
    bytes seal_fragment(uint32_t seq, uint8_t cmd, const bytes& chunk) const;

    struct answer {
        NTSTATUS transfer = STATUS_SUCCESS;
        vr_packet_result packet = vr_packet_result::ok;
        bool ok = false;  // every fragment opened, in sequence, of one message
        uint8_t status = 0;
        bytes data;
        std::vector<uint32_t> seqs;  // SeqNum of each fragment
        std::vector<vr_fragment> fragments;
    };
    // Reads fragments until one has more = 0.
    answer read_answer(uint32_t timeout_ms = 2000);
    answer transact(uint8_t cmd, const bytes& payload = {});

    const vr_session_keys& keys() const { return keys_; }
    const uint8_t* host_key() const { return host_key_; }
    const uint8_t* reader_key() const { return reader_key_; }
    uint32_t tx_seq = 0;  // next host SeqNum
    uint32_t rx_seq = 0;  // last reader SeqNum accepted
    uint8_t message_id = 0;

private:
    zvp_usb_function& reader_;
    uint8_t out_ep_;
    uint8_t in_ep_;
    vr_session_keys keys_{};
    uint8_t host_key_[VR_PUBLIC_KEY_LEN] = {};
    uint8_t reader_key_[VR_PUBLIC_KEY_LEN] = {};
};
