// The standard biometric requests answered from the driver alone:
// attributes, reset, calibrate, sensor status and the private sensor type.
// None of them talks to the MCU or waits on the command lock.
#include <cstring>

#include "zv_device_context.h"
#include "zv_ioctl.h"
#include "zv_ioctl_handlers.h"
#include "zv_log.h"
#include "zv_power_notify.h"
#include "zv_usb_obj.h"

namespace {

constexpr size_t kAttributesSize = 1580;
constexpr size_t kResetSize = 8;
constexpr size_t kCalibrateSize = 16;
constexpr size_t kDiagnosticsSize = 20;

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// An ASCII text as UTF-16LE with its terminator.
void put_utf16(uint8_t* p, const char* text) {
    size_t i = 0;
    for (; text[i]; ++i) put16(p + 2 * i, static_cast<uint8_t>(text[i]));
    put16(p + 2 * i, 0);
}

// Reset and calibrate: PayloadSize tells a caller with a short buffer how
// much to send again.
void answer_blank(zvp_wdf_io_request* request, const char* handler, size_t full) {
    void* buf = nullptr;
    size_t len = 0;
    NTSTATUS st = zvp_wdf_request_output_buffer(request, 4, &buf, &len);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E_IN(handler, "%s WdfRequestRetrieveOutputBuffer failed 0x%x\n", handler, static_cast<uint32_t>(st));
        zvp_wdf_request_complete(request, st, 0);
        return;
    }
    auto* out = static_cast<uint8_t*>(buf);
    if (len < full) {
        put32(out, static_cast<uint32_t>(full));
        ZV_LOG_M("Buffer too small - return size necessary in PayloadSize - 0x%x.", static_cast<uint32_t>(full));
        zvp_wdf_request_complete(request, STATUS_SUCCESS, 4);
        return;
    }
    std::memset(out, 0, len);
    put32(out, static_cast<uint32_t>(full));  // WinBioHresult and the rest stay 0
    zvp_wdf_request_complete(request, STATUS_SUCCESS, full);
}

}  // namespace

// The whole answer is zeroed first, so no byte of the caller's buffer (after
// a string's terminator, say) comes back as if the driver had written it.
void OnGetAttributes(zvp_wdf_io_request* request, DEVICE_CONTEXT* /*ctx*/) {
    void* buf = nullptr;
    size_t len = 0;
    NTSTATUS st = zvp_wdf_request_output_buffer(request, kAttributesSize, &buf, &len);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("OnGetAttributes WdfRequestRetrieveOutputBuffer failed 0x%x\n", static_cast<uint32_t>(st));
        zvp_wdf_request_complete(request, st, 0);
        return;
    }
    auto* out = static_cast<uint8_t*>(buf);
    std::memset(out, 0, kAttributesSize);
    put32(out + 0, kAttributesSize);
    put32(out + 4, 0);            // WinBioHresult
    put32(out + 8, 1);            // WinBioVersion major
    put32(out + 12, 0);           // minor
    put32(out + 16, 8);           // SensorType: fingerprint
    put32(out + 20, 2);           // SensorSubType: touch
    put32(out + 24, 0x00000701);  // Capabilities
    put_utf16(out + 28, "Zerinova Electronics Co.,Ltd");
    put_utf16(out + 540, "Zerin Fingerprint Driver");
    put_utf16(out + 1052, "000-000-000");
    put32(out + 1564, 2);  // FirmwareVersion major
    put32(out + 1568, 1);  // minor
    put32(out + 1572, 1);  // SupportedFormatEntries
    put16(out + 1576, 0x001B);
    put16(out + 1578, 0x0401);
    zvp_wdf_request_complete(request, STATUS_SUCCESS, kAttributesSize);
}

void OnReset(zvp_wdf_io_request* request, DEVICE_CONTEXT* /*ctx*/) { answer_blank(request, "OnReset", kResetSize); }

void OnCalibrate(zvp_wdf_io_request* request, DEVICE_CONTEXT* /*ctx*/) {
    answer_blank(request, "OnCalibrate", kCalibrateSize);
}

// The wake and anti-touch actions are skipped while a transaction is
// uncertain: the reason is read before anything else, so a mark made during
// the request does not let them through.
void OnGetSensorStatus(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx) {
    const uint32_t uncertain = ctx->m_XactUncertainReason.load();
    void* buf = nullptr;
    size_t len = 0;
    NTSTATUS st = zvp_wdf_request_output_buffer(request, kDiagnosticsSize, &buf, &len);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("OnGetSensorStatus WdfRequestRetrieveOutputBuffer failed 0x%x\n", static_cast<uint32_t>(st));
        zvp_wdf_request_complete(request, st, 0);
        return;
    }
    auto* out = static_cast<uint8_t*>(buf);
    std::memset(out, 0, len);
    put32(out + 0, kDiagnosticsSize);
    put32(out + 8, static_cast<uint32_t>(ctx->m_SensorStatus.load()));
    if (uncertain == 0 && ctx->m_Features) {
        const bool awake = ctx->m_SystemAwake.load() == 1;
        if (ctx->m_Features->atc_en && awake) zv_RequestAntiTouch(ctx, 1);
        if ((ctx->m_Features->ms_wake || awake) && ctx->m_UsbObj)
            (void)ctx->m_UsbObj->EnableRemoteWake(ctx->m_WdfDevice);
    }
    zvp_wdf_request_complete(request, STATUS_SUCCESS, kDiagnosticsSize);
}

void OnGetPrivateSensorType(zvp_wdf_io_request* request, DEVICE_CONTEXT* /*ctx*/) {
    ZV_LOG_I("OnGetPrivateSensorType: completed.");
    zvp_wdf_request_complete(request, STATUS_SUCCESS, 0);
}

void zv_CompleteNotYet(zvp_wdf_io_request* request, const char* handler) {
    ZV_LOG_W("%s: not available in this build.", handler);
    zvp_wdf_request_complete(request, STATUS_NOT_IMPLEMENTED, 0);
}
