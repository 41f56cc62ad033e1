// SHA-256 and HMAC-SHA256 for the engine's secure identification: an init
// with a key makes an HMAC, without one a plain digest.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zvp_status.h"

constexpr size_t ZV_HASH_LEN = 32;

struct zv_hash_ctx;

HRESULT zv_hash_init(zv_hash_ctx** ctx, const uint8_t* key, size_t key_len);
HRESULT zv_hash_update(zv_hash_ctx* ctx, const uint8_t* data, size_t len);
// Writes the 32-byte result and frees the context (wiping its state).
HRESULT zv_hash_finalize(zv_hash_ctx* ctx, uint8_t out[ZV_HASH_LEN]);
// Frees a context without a result.
void zv_hash_abort(zv_hash_ctx* ctx);
