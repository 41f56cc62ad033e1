// The encrypted send of the record layer: a message split into fragments of
// at most 1013 payload bytes, each encrypted and tagged under the D2M keys and
// written as its own bulk transfer.
//
// Fragment plaintext: more | msg | idx | total | cmd | chunk (c bytes)
// Packet: 03 | Len (BE, p + 21) | SeqNum (BE) | ciphertext (p = c + 5) | tag (16) | BCC
//
// Hazard: every packet consumes a SeqNum whether or not its transfer
// succeeds; only a transaction may roll it back. The caller holds the
// command mutex, which is what serialises the SeqNum and message id.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zv_xact.h"
#include "zvp_status.h"

class ZV_USB_OBJ;

constexpr size_t ZV_FRAGMENT_CHUNK = 1013;
constexpr size_t ZV_FRAGMENT_MAX_COUNT = 255;
constexpr size_t ZV_FRAGMENT_HEADER = 5;   // FragHdr (4) and the command/status byte
constexpr size_t ZV_RECORD_OVERHEAD = 24;  // Head, Len, SeqNum, tag, BCC
constexpr uint32_t ZV_TX_REKEY_THRESHOLD = 0xFFFF0000u;

// Sends cmd and len payload bytes encrypted on usb's ACTIVE session. With a
// transaction context, one transfer attempt per fragment; without, up to
// three. At a tx SeqNum of the rekey threshold (any command but the rekey
// request itself) the message is not sent: the in-band rekey runs and the
// result is STATUS_DEVICE_NOT_READY. The length is size_t so the fragment
// limit (STATUS_INVALID_BUFFER_SIZE) can be reached; ProtocolWriteData
// passes at most 65535 bytes.
NTSTATUS zv_RecordSend(ZV_USB_OBJ* usb, uint8_t cmd, const uint8_t* payload, size_t len, zv_xact_context_t* xact);
