// The enhanced-sign-in-security build switch. ZerinMocEssAdapter compiles the
// engine and storage sources with ZV_ESS=1; ZerinMocAdapter leaves it unset.
// Code branches on kZvEss with `if constexpr`, so both builds compile every
// path.
#pragma once

#ifndef ZV_ESS
#define ZV_ESS 0
#endif

inline constexpr bool kZvEss = ZV_ESS != 0;
