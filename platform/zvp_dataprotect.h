// Data protection: seals a secret to this machine (machine scope) or to this
// machine and account (account scope) with authenticated encryption, under a
// key the platform creates once in the system root and keeps readable only by
// its owner. A blob from another machine or account, a wrong entropy, or a
// tampered blob fails to unseal.
#pragma once
#include <cstdint>
#include <vector>

enum zvp_protect_scope : uint8_t { ZVP_SCOPE_MACHINE = 1, ZVP_SCOPE_ACCOUNT = 2 };

// Returns a system error code. The output vectors are the caller's; the
// caller wipes what it unsealed.
int32_t zvp_protect(zvp_protect_scope scope, const uint8_t* data, uint32_t len, const uint8_t* entropy,
                    uint32_t entropy_len, const char16_t* description, std::vector<uint8_t>* blob);
int32_t zvp_unprotect(zvp_protect_scope scope, const uint8_t* blob, uint32_t len, const uint8_t* entropy,
                      uint32_t entropy_len, std::vector<uint8_t>* data);
// Fills buf with bytes from the system's preferred random generator.
int32_t zvp_random(uint8_t* buf, uint32_t len);
