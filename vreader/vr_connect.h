// The MCU's side of the secure device connection: connect (0xA0, the host's
// 32-byte random and 65-byte public key) answered with the connect answer
// that carries the model certificate for the reader's sensor type, and
// reconnect (0xA1, a 32-byte random) answered with 32 bytes. The host
// relays both without parsing; the answer's fixed fields here are
// deterministic bytes of the right sizes, derived from the host's random, so
// a test can rebuild them.
//
// Connect answer layout (354 fixed bytes around the model certificate):
// device random (32), model certificate, device public key (65), firmware
// public key (65), firmware hash (32), model signature (64), device
// signature (64), answer MAC (32).
//
// Faults are named switches on the state: answer_status answers every
// connect and reconnect with that status and no data; short_answer cuts the
// next answers by one byte each, long_answer adds one byte to each.
//
// Threads: the handlers run with the reader's lock held. Change the state
// only between exchanges; read it after them.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "vr_reader.h"

struct vr_connect_state {
    uint32_t sensor_type = 1;  // 1..3; any other type has no model certificate (answers 0x0A)
    std::optional<uint8_t> answer_status;
    uint32_t short_answer = 0;
    uint32_t long_answer = 0;
    // What the host sent, last one of each.
    std::vector<uint8_t> connect_input;
    std::vector<uint8_t> reconnect_input;
    uint32_t connects = 0;
    uint32_t reconnects = 0;
};

// The connect answer for this sensor type and host input (97 bytes); empty
// when the type has no model certificate.
std::vector<uint8_t> vr_connect_answer(uint32_t sensor_type, const std::vector<uint8_t>& host_input);
std::vector<uint8_t> vr_reconnect_answer(const std::vector<uint8_t>& host_random);

class vr_connect {
public:
    // Installs the handlers into `reader`; both must outlive every exchange.
    explicit vr_connect(vr_reader& reader, vr_connect_state state = {});
    vr_connect(const vr_connect&) = delete;
    vr_connect& operator=(const vr_connect&) = delete;

    vr_connect_state& state() { return state_; }

private:
    vr_answer finish(std::vector<uint8_t> answer);

    vr_connect_state state_;
};
