// The 32 bytes that name a record's template on the MCU: what a commit tags
// the template with, what identify answers and what a removal sends.
//
// The standard library stores the identifier the MCU handed out at create
// enrollment as the record's template; its first 32 bytes are the tag.
//
// The enhanced library never receives an identifier: its commit tags the
// template with bytes of the identity. One identity may enroll several
// fingers, and a tag of the identity alone would make them one to the MCU (a
// second finger identifies as the first, a removal takes both), so the tag
// is a SHA-256 over the identity's value and the finger: each finger of an
// identity has its own template name, and the record (identity, finger)
// gives it back without storing it (the stored template stays the one-byte
// enrollment sequence number).
#pragma once
#include <cstddef>
#include <cstdint>

#include "zvp_winbio.h"

constexpr size_t ZV_MCU_TAG_LEN = 32;

// The enhanced library's tag of one finger of an identity. Only the bytes
// that make the identity (the SID's own bytes, the GUID, the secure ID) are
// hashed, so a copy with other bytes past them names the same template.
// False (out zeroed) only when the digest cannot be made (no memory).
bool zv_mcu_finger_tag(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subfactor,
                       uint8_t out[ZV_MCU_TAG_LEN]);

// The tag of a stored record in this library: false when the standard
// record's template is shorter than a tag (it names nothing on the MCU), or
// the enhanced tag cannot be made.
bool zv_mcu_tag_of_record(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subfactor, const uint8_t* tmpl,
                          uint64_t size, uint8_t out[ZV_MCU_TAG_LEN]);
