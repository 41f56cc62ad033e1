// BulkWrite and BulkRead: one bulk transfer each, through a framework request
// and memory object, under the I/O lock and (while the power epoch is
// non-zero) a power reference. Failed transfers outside a transaction reset
// their pipe at once and feed the consecutive failure counter, which runs the
// usb error recover at every second counted failure.
#include <algorithm>
#include <cstring>

#include "zv_frame.h"
#include "zv_log.h"
#include "zv_scope_exit.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"
#include "zvp_clock.h"

namespace {

constexpr uint32_t kWriteTimeoutMs = 1000;

uint32_t seconds_to_ms(uint32_t s) {
    const uint64_t ms = static_cast<uint64_t>(s) * 1000u;
    return ms >= ZVP_INFINITE ? ZVP_INFINITE - 1 : static_cast<uint32_t>(ms);
}

struct transfer_objects {
    zvp_wdf_request* request = nullptr;
    zvp_wdf_memory* memory = nullptr;
    void* buffer = nullptr;
    ~transfer_objects() {
        if (memory) zvp_wdf_memory_delete(memory);
        if (request) zvp_wdf_request_delete(request);
    }
};

}  // namespace

NTSTATUS ZV_USB_OBJ::AcquirePower(bool* held) {
    *held = false;
    const uint32_t epoch = m_PowerEpoch ? m_PowerEpoch->load() : 0;
    if (epoch == 0) return STATUS_SUCCESS;
    if (!m_WdfDevice) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS st = zvp_wdf_power_reference(m_WdfDevice, true);
    *held = NT_SUCCESS(st);
    return st;
}

bool ZV_USB_OBJ::HandleTransferFailure(zvp_usb_pipe* pipe, NTSTATUS* recover_status) {
    // Abort and reset failures are not actionable here; the counting below
    // escalates to the full recovery.
    (void)zvp_usb_pipe_abort(pipe);
    (void)zvp_usb_pipe_reset(pipe);
    if (!zv_CountTransferFailure()) return false;
    *recover_status = UsbErrorRecover();
    return true;
}

NTSTATUS ZV_USB_OBJ::BulkWriteInternal(const uint8_t* buffer, uint16_t len, zv_xact_context_t* xact) {
    zvp_usb_pipe* pipe = m_UsbOutputPipe;
    if (!pipe) {
        ZV_LOG_E("USB Output Pipe is NULL.");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!buffer && len) return STATUS_INVALID_PARAMETER;
    transfer_objects t;
    NTSTATUS st = zvp_wdf_request_create(pipe, &t.request);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("WdfRequestCreate failed: 0x%x", st);
        return st;
    }
    st = zvp_wdf_memory_create(len, ZV_POOL_TAG_WRITE, &t.memory, &t.buffer, t.request);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("WdfMemoryCreate failed: 0x%x", st);
        return st;
    }
    st = zvp_wdf_memory_copy_from_buffer(t.memory, buffer, len);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("WdfMemoryCopyFromBuffer failed: 0x%x", st);
        return st;
    }

    std::lock_guard<std::recursive_mutex> io(m_IoLock);
    bool power_held = false;
    zvp_wdf_device* const device = m_WdfDevice;
    zv_scope_exit release_power([&] {
        if (power_held) zvp_wdf_power_dereference(device);
    });
    st = AcquirePower(&power_held);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("BulkWrite: power reference failed: 0x%x", st);
        return st;
    }
    // A packet sealed before the wait for D0 may belong to a session that a
    // sleep ended meanwhile: it never goes out. The check and the write are
    // one step under m_SendGate, which D0 exit takes to retire the session
    // before a sleep, so no packet of a retired session reaches the wire.
    std::unique_lock<std::mutex> gate(m_SendGate, std::defer_lock);
    if (len && buffer[0] == ZV_FRAME_HEAD_ENCRYPTED) {
        gate.lock();
        const int32_t state = SessionState();
        if (state >= 0 && state != ZV_SESSION_ACTIVE && state != ZV_SESSION_KC_PENDING) {
            ZV_LOG_E("BulkWrite: encrypted packet of a retired session; not sent.");
            return STATUS_DEVICE_NOT_READY;
        }
    }
    if (xact && xact->phase) xact->phase->store(ZV_XACT_PHASE_OUT_SUBMITTED);

    uint32_t moved = 0;
    try {
        st = zvp_usb_pipe_write_sync(pipe, t.buffer, len, kWriteTimeoutMs, &moved);
    } catch (...) {
        ZV_LOG_E("Exception during USB Write (Access Violation?)");
        st = STATUS_ACCESS_VIOLATION;
    }
    if (gate.owns_lock()) gate.unlock();
    // A short write leaves half a frame at the MCU: it is a failure inside a
    // transaction and outside one (where it also gets the pipe reset).
    if (NT_SUCCESS(st) && moved != len) {
        if (xact)
            ZV_LOG_E("BulkWrite: partial transaction write (%lu/%u).", static_cast<unsigned long>(moved), len);
        else
            ZV_LOG_E("BulkWrite: partial write (%lu/%u).", static_cast<unsigned long>(moved), len);
        st = STATUS_DEVICE_PROTOCOL_ERROR;
    }
    if (NT_SUCCESS(st)) {
        zv_ResetTransferFailureCount();
        return st;
    }
    ZV_LOG_E("Write failed: 0x%x", st);
    ZV_LOG_D("BulkWrite cmd: 0x%x", len > 3 ? buffer[3] : 0u);
    if (!xact) {
        NTSTATUS ignored = STATUS_SUCCESS;
        HandleTransferFailure(pipe, &ignored);
    }
    return st;
}

NTSTATUS ZV_USB_OBJ::BulkReadInternal(uint8_t* buffer, uint16_t len, uint32_t timeout_s, bool quiet, bool no_recovery,
                                      uint32_t* moved_out) {
    if (moved_out) *moved_out = 0;
    zvp_usb_pipe* pipe = m_UsbInputPipe;
    if (!pipe) {
        ZV_LOG_E("USB Input Pipe is NULL.");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!buffer && len) return STATUS_INVALID_PARAMETER;
    // The device sends whole packets: the memory object is the request rounded
    // up to the IN endpoint's packet size, so an over-long answer shows up as
    // extra bytes instead of a babble error.
    const uint32_t mps = m_InMaxPacketSize;
    const uint32_t size = mps ? (len + mps - 1) / mps * mps : len;
    transfer_objects t;
    NTSTATUS st = zvp_wdf_request_create(pipe, &t.request);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("WdfRequestCreate failed: 0x%x", st);
        return st;
    }
    st = zvp_wdf_memory_create(size, ZV_POOL_TAG_READ, &t.memory, &t.buffer, t.request);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("WdfMemoryCreate failed: 0x%x", st);
        return st;
    }

    std::lock_guard<std::recursive_mutex> io(m_IoLock);
    bool power_held = false;
    zvp_wdf_device* const device = m_WdfDevice;
    zv_scope_exit release_power([&] {
        if (power_held) zvp_wdf_power_dereference(device);
    });
    st = AcquirePower(&power_held);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("BulkRead: power reference failed: 0x%x", st);
        return st;
    }

    uint32_t moved = 0;
    try {
        st = zvp_usb_pipe_read_sync(pipe, t.buffer, size, seconds_to_ms(timeout_s), &moved);
    } catch (...) {
        ZV_LOG_E("Exception during USB Read (Access Violation?)");
        st = STATUS_ACCESS_VIOLATION;
    }
    if (!NT_SUCCESS(st)) {
        if (!quiet) ZV_LOG_E("Read failed: 0x%x", st);
        // Time-outs are never counted: an idle MCU is not a broken link.
        if (st != STATUS_IO_TIMEOUT && !no_recovery) {
            NTSTATUS recovered = STATUS_SUCCESS;
            if (HandleTransferFailure(pipe, &recovered) && !NT_SUCCESS(recovered)) ReOpen();
        }
        return st;
    }
    zv_ResetTransferFailureCount();
    if (moved > len) {
        ZV_LOG_E("BulkRead: device returned %lu bytes > buffer %u; rejecting truncated frame.",
                 static_cast<unsigned long>(moved), len);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (moved) std::memcpy(buffer, t.buffer, moved);
    if (moved_out) *moved_out = moved;
    return STATUS_SUCCESS;
}
