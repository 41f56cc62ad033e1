// Physical recovery of the USB link: the usb error recover run from inside a
// failed transfer, the full reopen, the bounded drain of stale IN data, the
// two ladder actions and the ladder the retry worker escalates through. A
// single failing reset or abort never stops a sequence; only restarting a
// pipe target decides.
#include "zv_device_context.h"
#include "zv_log.h"
#include "zv_usb_obj.h"
#include "zvp_clock.h"

namespace {

// Pause that ReOpen takes between DeInit and Init, with m_IoLock held throughout.
constexpr uint32_t kReOpenSettleMs = 200;
// The drain gives up with STATUS_DEVICE_BUSY after 16 reads or 1500 ms, whichever comes first.
constexpr uint32_t kDrainMaxReads = 16;
constexpr uint64_t kDrainMaxMs = 1500;
// Each drain read waits at most 80 ms. Success needs two quiet reads and at least 200 ms since the
// last data. The buffer is the smallest multiple of the IN max packet size above 1099 bytes.
constexpr uint32_t kDrainReadTimeoutMs = 80;
constexpr uint64_t kDrainQuietMs = 200;
constexpr uint32_t kDrainQuietSamples = 2;
constexpr uint32_t kDrainMinBytes = 1099;

}  // namespace

// Holds m_IoLock for the whole sequence, so other I/O under that lock cannot run between stopping
// and restarting the targets. Stops, pipe resets and the port reset are only logged. An IN start
// failure returns at once without starting OUT; otherwise the OUT start status is returned.
NTSTATUS ZV_USB_OBJ::UsbErrorRecover() {
    std::lock_guard<std::recursive_mutex> io(m_IoLock);
    ZV_LOG_I("usb error recover");
    (void)zvp_usb_pipe_target_stop(m_UsbInputPipe);
    (void)zvp_usb_pipe_target_stop(m_UsbOutputPipe);
    NTSTATUS st = zvp_usb_pipe_reset(m_UsbInputPipe);
    if (!NT_SUCCESS(st)) ZV_LOG_W("Reset(m_UsbInputPipe, ..) = '%x' failed.", st);
    st = zvp_usb_pipe_reset(m_UsbOutputPipe);
    if (!NT_SUCCESS(st)) ZV_LOG_W("Reset(m_UsbOutputPipe, ..) = '%x' failed.", st);
    st = zvp_usb_reset_port(m_UsbDevice);
    if (!NT_SUCCESS(st)) ZV_LOG_W("ResetPort(..) = '%x' failed.", st);
    st = zvp_usb_pipe_target_start(m_UsbInputPipe);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_W("Start I/O Target failed. In=0x%x", st);
        return st;
    }
    st = zvp_usb_pipe_target_start(m_UsbOutputPipe);
    if (!NT_SUCCESS(st)) ZV_LOG_W("Start I/O Target failed. Out=0x%x", st);
    return st;
}

// The lock is recursive, so a thread that already holds m_IoLock can call this. Init reuses
// m_WdfDevice, which DeInit leaves in place.
NTSTATUS ZV_USB_OBJ::ReOpen() {
    ZV_LOG_W("== ReOpen USB Device ==");
    std::lock_guard<std::recursive_mutex> io(m_IoLock);
    DeInit();
    zvp_sleep_ms(kReOpenSettleMs);
    NTSTATUS st = Init(m_WdfDevice);
    if (!NT_SUCCESS(st))
        ZV_LOG_E("ReInit USB device failed: 0x%x", st);
    else
        ZV_LOG_I("ReInit USB device success.");
    return st;
}

// Reads and discards bulk-IN data until the pipe has been quiet long enough, or until the read or
// time cap is reached. Only a quiet end clears m_StaleIn.
NTSTATUS ZV_USB_OBJ::DrainBulkInResidual() {
    if (!m_UsbInputPipe) return STATUS_INVALID_DEVICE_STATE;
    ZV_LOG_I("DrainBulkInResidual: draining stale bulk-IN data.");
    // A zero max packet size would make the next line divide by zero. Using 1 instead gives a
    // 1100-byte buffer.
    const uint32_t mps = m_InMaxPacketSize ? m_InMaxPacketSize : 1;
    const uint32_t size = (kDrainMinBytes / mps + 1) * mps;  // smallest multiple above 1099
    const uint64_t start = zvp_tick_ms();
    uint64_t last_data = start;
    unsigned long reads = 0, quiet = 0;
    unsigned long long bytes = 0;
    NTSTATUS st = STATUS_SUCCESS;
    for (;;) {
        // The caps are checked before every read. The time cap counts from start and includes the
        // 80 ms read waits, so a pipe that keeps producing data ends as busy.
        if (reads >= kDrainMaxReads || zvp_tick_ms() - start >= kDrainMaxMs) {
            st = STATUS_DEVICE_BUSY;
            break;
        }
        zvp_wdf_request* request = nullptr;
        zvp_wdf_memory* memory = nullptr;
        void* buf = nullptr;
        // A fresh request and buffer are made for each read and deleted right after it. The memory
        // is created with the request as its parent.
        st = zvp_wdf_request_create(m_UsbInputPipe, &request);
        if (!NT_SUCCESS(st)) {
            ZV_LOG_W("DrainBulkInResidual: WdfRequestCreate failed (0x%x).", st);
            break;
        }
        st = zvp_wdf_memory_create(size, ZV_POOL_TAG_DRAIN, &memory, &buf, request);
        if (!NT_SUCCESS(st)) {
            zvp_wdf_request_delete(request);
            ZV_LOG_W("DrainBulkInResidual: WdfMemoryCreate failed (0x%x).", st);
            break;
        }
        uint32_t moved = 0;
        {
            // The lock covers only the read. The pipe is checked again under the lock because
            // DeInit, for example during ReOpen, may null it between iterations.
            std::lock_guard<std::recursive_mutex> io(m_IoLock);
            st = m_UsbInputPipe ? zvp_usb_pipe_read_sync(m_UsbInputPipe, buf, size, kDrainReadTimeoutMs, &moved)
                                : STATUS_INVALID_DEVICE_STATE;
        }
        zvp_wdf_memory_delete(memory);
        zvp_wdf_request_delete(request);
        ++reads;
        // A timeout is the normal sign of a quiet pipe. Any other error ends the drain with that
        // status and leaves m_StaleIn set.
        if (!NT_SUCCESS(st) && st != STATUS_IO_TIMEOUT) {
            ZV_LOG_W("DrainBulkInResidual: read error 0x%x after %lu read(s); stopping.", st, reads);
            break;
        }
        const uint64_t now = zvp_tick_ms();
        // Data resets the quiet count and the quiet clock, and skips the quiet test.
        if (NT_SUCCESS(st) && moved > 0) {
            bytes += moved;
            last_data = now;
            quiet = 0;
            ZV_LOG_I("DrainBulkInResidual: discarded %lu stale bytes (read %lu).", static_cast<unsigned long>(moved),
                     reads);
            continue;
        }
        ++quiet;
        ZV_LOG_I("DrainBulkInResidual: quiet sample %lu after %llu ms (read %lu).", quiet,
                 static_cast<unsigned long long>(now - last_data), reads);
        // last_data starts at start, so even an empty pipe needs three reads: at 160 ms there are
        // two samples but fewer than 200 ms.
        if (quiet >= kDrainQuietSamples && now - last_data >= kDrainQuietMs) {
            st = STATUS_SUCCESS;
            break;
        }
    }
    ZV_LOG_I("DrainBulkInResidual: end status=0x%x reads=%lu bytes=%llu quiet_reads=%lu elapsed_ms=%llu.", st, reads,
             bytes, quiet, static_cast<unsigned long long>(zvp_tick_ms() - start));
    if (NT_SUCCESS(st)) m_StaleIn.store(false);
    return st;
}

// The drain reads without judging: what it discards is never counted as an
// anomaly. If it cannot reach a quiet pipe the mark stays, the next command
// drains again, and this one goes ahead (its answer is still checked).
NTSTATUS ZV_USB_OBJ::DiscardStaleIn() {
    if (!m_StaleIn.load()) return STATUS_SUCCESS;
    const NTSTATUS st = DrainBulkInResidual();
    if (!NT_SUCCESS(st))
        ZV_LOG_W("ProtocolWriteData: stale IN data not drained (0x%08X); sending anyway.", static_cast<uint32_t>(st));
    return st;
}

// Both pipes must exist. Stops, aborts and resets are only logged, and only the two target starts
// decide the result. Unlike UsbErrorRecover, this takes no lock.
NTSTATUS ZV_USB_OBJ::LadderPipeReset() {
    if (!m_UsbInputPipe || !m_UsbOutputPipe) {
        ZV_LOG_W("LadderPipeReset: pipe(s) NULL; skipping.");
        return STATUS_INVALID_DEVICE_STATE;
    }
    (void)zvp_usb_pipe_target_stop(m_UsbInputPipe);
    (void)zvp_usb_pipe_target_stop(m_UsbOutputPipe);
    NTSTATUS st = zvp_usb_pipe_abort(m_UsbInputPipe);
    if (!NT_SUCCESS(st)) ZV_LOG_W("LadderPipeReset: Abort(IN) = 0x%x.", st);
    st = zvp_usb_pipe_abort(m_UsbOutputPipe);
    if (!NT_SUCCESS(st)) ZV_LOG_W("LadderPipeReset: Abort(OUT) = 0x%x.", st);
    st = zvp_usb_pipe_reset(m_UsbInputPipe);
    if (!NT_SUCCESS(st)) ZV_LOG_W("LadderPipeReset: Reset(IN) = 0x%x.", st);
    st = zvp_usb_pipe_reset(m_UsbOutputPipe);
    if (!NT_SUCCESS(st)) ZV_LOG_W("LadderPipeReset: Reset(OUT) = 0x%x.", st);
    st = zvp_usb_pipe_target_start(m_UsbInputPipe);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_W("LadderPipeReset: Start(IN) = 0x%x.", st);
        return st;
    }
    st = zvp_usb_pipe_target_start(m_UsbOutputPipe);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_W("LadderPipeReset: Start(OUT) = 0x%x.", st);
        return st;
    }
    ZV_LOG_I("LadderPipeReset: pipe reset complete.");
    return STATUS_SUCCESS;
}

NTSTATUS ZV_USB_OBJ::LadderPortReset() {
    // An L1 failure does not stop the port reset. The port reset's own status becomes the result.
    NTSTATUS st = LadderPipeReset();
    if (!NT_SUCCESS(st)) ZV_LOG_W("LadderPortReset: L1 pipe reset failed (0x%x); continuing to port reset.", st);
    if (!m_UsbDevice) {
        ZV_LOG_W("LadderPortReset: m_UsbDevice NULL; skipping port reset.");
        return STATUS_INVALID_DEVICE_STATE;
    }
    st = zvp_usb_reset_port(m_UsbDevice);
    if (!NT_SUCCESS(st))
        ZV_LOG_W("LadderPortReset: ResetPortSynchronously = 0x%x.", st);
    else
        ZV_LOG_I("LadderPortReset: port reset complete.");
    return st;
}

// One step up the ladder per call: L0 -> L1 (pipe reset), L1 -> L2 (port
// reset), never beyond L2. A failed pipe reset at L0 falls through to the
// port reset. The caller holds the command lock (no exchange is cut into)
// and a power reference (the resets need the device powered).
NTSTATUS zv_EscalateLadder(DEVICE_CONTEXT* ctx) {
    if (!ctx || !ctx->m_UsbObj) return STATUS_INVALID_PARAMETER;
    ZV_USB_OBJ* usb = ctx->m_UsbObj.get();
    // 0 means nothing done yet, 1 means the pipe reset was done, 2 means the port reset was done.
    const int32_t level = ctx->m_LadderLevel.load();
    // At L2 this returns success without touching the device.
    if (level >= 2) {
        ZV_LOG_I("zv_EscalateLadder: at L2 ceiling; no further escalation in phase 2.");
        return STATUS_SUCCESS;
    }
    // At level 1 the pipe reset is skipped and the port reset runs directly.
    if (level == 0) {
        const NTSTATUS st = usb->LadderPipeReset();
        if (NT_SUCCESS(st)) {
            ctx->m_LadderLevel.store(1);
            ZV_LOG_W("zv_EscalateLadder: L0 -> L1.");
            return st;
        }
        ZV_LOG_W("zv_EscalateLadder: L1 action failed (0x%08X); falling back to L2 action.", static_cast<uint32_t>(st));
    }
    // If L1 failed at L0, a successful port reset goes straight to L2 and the log reads "L0 ->
    // L2".
    const NTSTATUS st = usb->LadderPortReset();
    if (NT_SUCCESS(st)) {
        ctx->m_LadderLevel.store(2);
        ZV_LOG_W("zv_EscalateLadder: L%d -> L2.", static_cast<int>(level));
        return st;
    }
    // On failure the level is kept, so the next call repeats the same action.
    ZV_LOG_W("zv_EscalateLadder: L2 action failed (0x%08X); staying at L%d.", static_cast<uint32_t>(st),
             static_cast<int>(level));
    return st;
}
