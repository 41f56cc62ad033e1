// Data protection: seals a secret to this machine (machine scope) or to this
// machine and account (account scope) with authenticated encryption, under a
// key the platform creates once in the system root and keeps readable only by
// its owner. A blob from another machine or account, a wrong entropy, or a
// tampered blob fails to unseal.
//
// The keys live in <system root>/protect: "machine.key" for the machine and
// "account-<account>.key" for each account (the account is the effective user
// id, "uid<N>"). Each file is created once, mode 0600, with a random 256-bit
// key and a random 128-bit key id; a key file that others may read or that
// belongs to another user is refused. A blob carries its scope, the key id,
// the description and a nonce, all bound as additional authenticated data
// together with the optional entropy; AES-256-GCM seals the data.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum zvp_protect_scope : uint8_t { ZVP_SCOPE_MACHINE = 1, ZVP_SCOPE_ACCOUNT = 2 };

// Return a system error code: ERROR_SUCCESS; ERROR_INVALID_PARAMETER for a
// missing pointer, an unknown scope or an oversized input; ERROR_INVALID_DATA
// for a blob that does not unseal here (malformed, tampered, other scope,
// machine, account or entropy); ERROR_ACCESS_DENIED for a key file that is not
// private to its owner; a file-system error when a key cannot be read or
// created. The output vectors are the caller's; the caller wipes what it
// unsealed. Protect creates the scope's key on first use; unprotect never does.
int32_t zvp_protect(zvp_protect_scope scope, const uint8_t* data, uint32_t len, const uint8_t* entropy,
                    uint32_t entropy_len, const char16_t* description, std::vector<uint8_t>* blob);
int32_t zvp_unprotect(zvp_protect_scope scope, const uint8_t* blob, uint32_t len, const uint8_t* entropy,
                      uint32_t entropy_len, std::vector<uint8_t>* data);
// Fills buf with bytes from the system's preferred random generator. Returns
// ERROR_SUCCESS, ERROR_INVALID_PARAMETER (no buffer) or ERROR_GEN_FAILURE.
int32_t zvp_random(uint8_t* buf, uint32_t len);

// Tests: act as another account of the same machine ("" = the real one).
void zvp_protect_set_account_for_testing(const std::string& account);
