// Inline error detail negotiation (command 0x43), once per session
// generation. A firmware that answers 0x09 (unknown command) is remembered as
// not supporting it for the life of the device context; any other refusal
// only affects the current generation.
#include <openssl/crypto.h>

#include <mutex>

#include "zv_device_context.h"
#include "zv_frame.h"
#include "zv_handshake.h"
#include "zv_inline_detail.h"
#include "zv_log.h"
#include "zv_mutex_object.h"
#include "zv_scope_exit.h"
#include "zv_transport_shared.h"
#include "zv_usb_obj.h"

namespace {

constexpr const char* kName = "zv_EnableInlineErrorForActiveGeneration";
#define INLINE_LOG_E(fmt, ...) ZV_LOG_E_IN(kName, fmt __VA_OPT__(, ) __VA_ARGS__)

constexpr uint8_t kStatusInvalidCmd = 0x09;
constexpr uint16_t kAnswerCapacity = 9;
constexpr uint32_t kReadTimeoutS = 2;

// True when the session is still ACTIVE in generation gen (session lock held).
bool still_active(const DEVICE_CONTEXT* ctx, uint32_t gen) {
    return ctx->m_Session.state == ZV_SESSION_ACTIVE && ctx->m_Session.generation == gen;
}

// The MCU refused with envelope status s; true when that ends the negotiation
// successfully.
bool handle_refusal(DEVICE_CONTEXT* ctx, uint32_t gen, uint8_t s) {
    if (s == kStatusInvalidCmd) {
        ctx->m_InlineErrorMode.store(ZV_INLINE_UNSUPPORTED);
        zv_SetLastCommandStatus(ZV_MCU_STATUS_SUCCESS);
        ZV_LOG_I("Inline error unsupported by firmware; using legacy status-only responses.");
        return true;
    }
    if (s != 0x00 && s != ZV_MCU_STATUS_SUCCESS) {
        zv_SetLastCommandStatus(ZV_MCU_STATUS_SUCCESS);
        ZV_LOG_W(
            "Inline error enable rejected gen=%u command_status=0x%02X; using legacy responses for this generation.",
            gen, s);
        return true;
    }
    return false;
}

}  // namespace

NTSTATUS zv_EnableInlineErrorForActiveGeneration(DEVICE_CONTEXT* ctx) {
    if (!ctx || !ctx->m_UsbObj) return STATUS_INVALID_PARAMETER;
    // Re-entrant: key confirmation already holds it.
    zv_command_lock_guard command_lock;
    uint32_t gen;
    {
        std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
        if (ctx->m_Session.state != ZV_SESSION_ACTIVE) return STATUS_INVALID_DEVICE_STATE;
        gen = ctx->m_Session.generation;
    }
    if (ctx->m_InlineErrorMode.load() == ZV_INLINE_UNSUPPORTED || ctx->m_InlineNegotiatedGen.load() == gen)
        return STATUS_SUCCESS;
    ctx->m_InlineNegotiatedGen.store(gen);
    {
        std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
        if (!still_active(ctx, gen)) return STATUS_DEVICE_NOT_READY;
        ctx->m_InlineActiveGen.store(ZV_GENERATION_NONE);
    }
    zv_SetLastCommandStatus(ZV_MCU_STATUS_SUCCESS);
    ZV_USB_OBJ* usb = ctx->m_UsbObj.get();
    const uint8_t enable = 0x01;
    NTSTATUS st = usb->ProtocolWriteDataInternal(ZV_CMD_ENABLE_INLINE_ERROR, &enable, 1, nullptr);
    if (!NT_SUCCESS(st)) {
        ctx->m_FramingDesync.store(1);
        INLINE_LOG_E("Inline error enable write failed gen=%u status=0x%08X.", gen, static_cast<uint32_t>(st));
        return st;
    }
    // The decrypted answer and its parsed record are plaintext of the
    // session: wiped on every path out.
    uint8_t answer[kAnswerCapacity] = {};
    uint16_t got = 0;
    zv_cmd_result_t result{};
    zv_scope_exit wipe([&] {
        OPENSSL_cleanse(answer, sizeof answer);
        OPENSSL_cleanse(&result, sizeof result);
    });
    st = usb->ProtocolReadDataInternal(answer, kAnswerCapacity, &got, kReadTimeoutS, false, &result, true);
    if (st == STATUS_INTERNAL_ERROR && handle_refusal(ctx, gen, result.envelope_status)) return STATUS_SUCCESS;
    if (!NT_SUCCESS(st)) {
        ctx->m_FramingDesync.store(1);
        INLINE_LOG_E("Inline error enable read failed gen=%u status=0x%08X.", gen, static_cast<uint32_t>(st));
        return st;
    }
    const zv_cmd_error_detail_t& d = result.detail;
    if (!d.present || !d.known || d.legacy_length != 0)
        ZV_LOG_W(
            "Inline error enable returned an unrecognized detail gen=%u payload_len=%zu; future error responses will "
            "use raw status fallback.",
            gen, static_cast<size_t>(result.payload_length));
    {
        std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
        if (!still_active(ctx, gen)) return STATUS_DEVICE_NOT_READY;
        ctx->m_InlineErrorMode.store(ZV_INLINE_ENABLED);
        ctx->m_InlineActiveGen.store(gen);
    }
    ZV_LOG_I("Inline error enabled gen=%u detail_version=0x%02X known=%d.", gen, d.version, static_cast<int>(d.known));
    return STATUS_SUCCESS;
}
