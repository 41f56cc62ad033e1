// The MCU's answer to the authenticated identify: the identifier of the
// template that matched (bytes 0-31) and the MAC over the caller's nonce
// (bytes 32-63). Each identification keeps its own answer on its stack, wiped
// on every way out, so pipelines of two readers identifying at once in one
// process never match one reader's touch against the other's answer.
#pragma once
#include <openssl/crypto.h>

#include <cstdint>

#include "zv_sc_cmd.h"

struct zv_authenticated_answer {
    uint8_t bytes[2 * ZV_SC_ID_LEN] = {};

    zv_authenticated_answer() = default;
    ~zv_authenticated_answer() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
    zv_authenticated_answer(const zv_authenticated_answer&) = delete;
    zv_authenticated_answer& operator=(const zv_authenticated_answer&) = delete;

    const uint8_t* id() const { return bytes; }
    // Copies the MAC to the library's one output buffer, which the caller's
    // authentication points at (it outlives the call; the caller does not free
    // it), and returns it. Called only once a record matched. The buffer is
    // process-wide: a second pipeline's match rewrites it, so a caller copies
    // the MAC before its pipeline identifies again.
    uint8_t* keep_mac() const;
};
