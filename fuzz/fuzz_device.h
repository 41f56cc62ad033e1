// Shared set-up of the fuzz targets that drive the driver against the virtual
// reader: a fresh machine (virtual clock, system root), one reader attached to
// a framework device, and a device context wired the way bring-up wires it,
// in D0. The reader answers nothing by itself: every IN transfer is one the
// target queued, so the input decides all the device says.
//
// Input framing shared by these targets: a sequence of transfers, each
// [length BE (2)] [bytes], the length capped by the caller.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_root.h"
#include "vr_reader.h"
#include "zv_device_context.h"
#include "zv_device_testing.h"
#include "zv_retry.h"
#include "zv_session_ops.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"
#include "zv_xact_gate.h"
#include "zvp_testing.h"
#include "zvp_usb.h"

struct zv_fuzz_device {
    zvp_test_environment env{zvp_test_environment::options::auto_advancing()};
    vr_reader reader;
    zvp_wdf_device* device = nullptr;
    DEVICE_CONTEXT ctx;

    zv_fuzz_device() {
        zv_fuzz_remove_root_at_exit(env.root());  // the device lives for the process
        env.clock().advance_ms(10000);
        device = zvp_wdf_device_create_for_usb(&reader);
        if (zv_wire_device_for_testing(ctx, device) != STATUS_SUCCESS) std::abort();
        zv_TransportNoteD0Entry(&ctx);
        reader.faults().stop_answering = true;
        reader.set_packet_handler([](const uint8_t*, size_t) { return std::vector<std::vector<uint8_t>>{}; });
    }

    ZV_USB_OBJ* usb() { return ctx.m_UsbObj.get(); }

    // Before an input: the process-wide transport state, the gate and the
    // session back to their start.
    void begin() {
        zv_transport_shared_reset_for_testing();
        zv_retry_reset_for_testing();
        ctx.m_XactPhase = ZV_XACT_PHASE_IDLE;
        ctx.m_XactUncertainReason = ZV_XACT_REASON_NONE;
        ctx.m_RecoveryRequested = 0;
        ctx.m_FramingDesync = 0;
        ctx.m_InlineErrorMode = ZV_INLINE_NOT_NEGOTIATED;
        ctx.m_InlineNegotiatedGen = ZV_GENERATION_NONE;
        ctx.m_InlineActiveGen = ZV_GENERATION_NONE;
        std::lock_guard<zv_session_lock_t> g(ctx.m_SessionLock);
        zv_SessionTeardown(&ctx.m_Session);
        zv_SessionSetState(&ctx.m_Session, ZV_SESSION_IDLE);
    }

    // After an input: whatever it left queued is dropped and what it recorded
    // is freed, so nothing reaches the next input and libFuzzer's leak check
    // sees every allocation of the input released.
    void end() {
        reader.discard_in();
        reader.faults() = vr_faults{};
        reader.faults().stop_answering = true;
        reader.clear_transfers();
        zv_retry_reset_for_testing();
    }

    // Puts the session in `state` under `keys`, with both sequence numbers 0.
    void install(const void* keys, uint32_t state) {
        zv_session_keys k;
        static_assert(sizeof k == sizeof ctx.m_Session.keys);
        std::memcpy(&k, keys, sizeof k);
        uint8_t pk[ZV_PUBLIC_KEY_SIZE] = {0x04};
        std::lock_guard<zv_session_lock_t> g(ctx.m_SessionLock);
        zv_SessionInstall(&ctx.m_Session, &k, pk, pk);
        zv_SessionSetState(&ctx.m_Session, state);
    }
};

// Splits data[off, size) into transfers of [length BE (2)] [bytes], each cut
// to `cap` bytes, calling fn(bytes, n) for each.
template <typename Fn>
void zv_fuzz_transfers(const uint8_t* data, size_t size, size_t off, size_t cap, Fn fn) {
    while (off + 2 <= size) {
        size_t n = static_cast<size_t>(data[off]) << 8 | data[off + 1];
        off += 2;
        n = std::min({n, cap, size - off});
        fn(data + off, n);
        off += n;
    }
}
