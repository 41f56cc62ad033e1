// Process-wide state of the transport, shared by every device the process
// serves: the transmit and plaintext receive buffers, the last command status
// and the consecutive transfer failure counter.
//
// Hazard: none of it is locked. Every caller of the protocol operations holds
// the command mutex for the whole exchange; that is what keeps two exchanges
// from sharing the buffers at once.
#pragma once
#include <cstddef>
#include <cstdint>

// Status of the most recent response that did not report success (0x04 until
// one arrives, and after a reset by a transaction or the inline negotiation).
uint8_t zv_GetLastCommandStatus();
void zv_SetLastCommandStatus(uint8_t status);

// The 1100-byte transmit buffer, shared by the plaintext and encrypted send
// paths; cleared after every send.
uint8_t* zv_TransmitBuffer();
void zv_ClearTransmitBuffer();

// The 25610-byte plaintext receive buffer. zv_ReceiveBufferWritten records how
// far a read wrote into it, so a clear zeroes all that was ever written since
// the previous clear without touching all 25610 bytes every time.
uint8_t* zv_ReceiveBuffer();
void zv_ReceiveBufferWritten(size_t n);
void zv_ClearReceiveBuffer();

// The consecutive transfer failure counter (8-bit, shared by reads and writes).
uint8_t zv_TransferFailureCount();
// Increments the counter; true when the failure must run the USB error
// recovery (the previous value was non-zero and below 255), in which case the
// counter is also set back to 0.
bool zv_CountTransferFailure();
void zv_ResetTransferFailureCount();

// Tests: every value above back to its start.
void zv_transport_shared_reset_for_testing();
// Tests: true when the receive buffer holds only zeros.
bool zv_receive_buffer_is_clear_for_testing();
