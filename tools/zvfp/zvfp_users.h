// The accounts zvfp enrolls for: a user name maps to a stable local account
// identity, S-1-5-21-a-b-c-1001 with a, b and c the first twelve bytes of
// SHA-256("zvfp-user:" + name), so the same name always gives the same
// identity. The names seen are kept in the system root (the stand-in for the
// machine's account database) to print identities back as names.
#pragma once
#include <optional>
#include <string>

#include "zvp_winbio.h"

WINBIO_IDENTITY zvfp_identity_of(const std::string& name);
// Remembers the name of an identity (written beside the other state).
bool zvfp_remember_user(const std::string& name);
// The name of a remembered identity.
std::optional<std::string> zvfp_user_of(const WINBIO_IDENTITY& identity);
// S-1-5-21-... form, for an identity no name is known for.
std::string zvfp_sid_text(const WINBIO_IDENTITY& identity);
