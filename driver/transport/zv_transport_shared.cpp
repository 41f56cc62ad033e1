/*
 * Storage for the process-wide transport state: two atomics for the last status and the failure
 * count, and plain transmit and receive arrays. The receive side keeps a high-water mark, so a
 * clear touches only the bytes that were written.
 */
#include "zv_transport_shared.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "zv_frame.h"

namespace {

std::atomic<uint8_t> g_last_status{ZV_MCU_STATUS_SUCCESS};
std::atomic<uint8_t> g_failures{0};
uint8_t g_tx[ZV_TX_BUFFER_SIZE];
uint8_t g_rx[ZV_RX_BUFFER_SIZE];
size_t g_rx_dirty = 0;  // bytes [0, g_rx_dirty) may be non-zero

}  // namespace

uint8_t zv_GetLastCommandStatus() { return g_last_status.load(); }
void zv_SetLastCommandStatus(uint8_t status) { g_last_status.store(status); }

uint8_t* zv_TransmitBuffer() { return g_tx; }
void zv_ClearTransmitBuffer() { std::memset(g_tx, 0, sizeof g_tx); }

uint8_t* zv_ReceiveBuffer() { return g_rx; }
// Example: writes of 100 and then 40 bytes leave the mark at 100, and an n past the buffer is
// capped at its size.
void zv_ReceiveBufferWritten(size_t n) { g_rx_dirty = std::max(g_rx_dirty, std::min(n, sizeof g_rx)); }
void zv_ClearReceiveBuffer() {
    std::memset(g_rx, 0, g_rx_dirty);
    g_rx_dirty = 0;
}

uint8_t zv_TransferFailureCount() { return g_failures.load(); }

bool zv_CountTransferFailure() {
    // Example: an old value of 0 gives 1 and false, 1 to 254 resets to 0 and gives true, and 255
    // wraps to 0 and gives false.
    const uint8_t old = g_failures.fetch_add(1);  // wraps at 8 bits
    if (old == 0 || old == 255) return false;
    g_failures.store(0);
    return true;
}

void zv_ResetTransferFailureCount() { g_failures.store(0); }

void zv_transport_shared_reset_for_testing() {
    g_last_status.store(ZV_MCU_STATUS_SUCCESS);
    g_failures.store(0);
    zv_ClearTransmitBuffer();
    // Wipes the whole buffer, not only the dirty span, so each test starts from all zeros.
    std::memset(g_rx, 0, sizeof g_rx);
    g_rx_dirty = 0;
}

bool zv_receive_buffer_is_clear_for_testing() {
    return std::all_of(std::begin(g_rx), std::end(g_rx), [](uint8_t b) { return b == 0; });
}
