// The secure-connection request: the platform's connect (or reconnect) bytes
// go to the MCU as one command, its answer comes back unparsed behind a
// 20-byte header, and on a connect the two intermediate certificates the
// driver carries follow it. The dispatch holds the power reference and the
// command lock for the whole run, so no other MCU traffic comes between the
// command and its answer.
//
// Every refusal (unknown sensor type, short buffers) is decided before
// anything is sent. Whether the command travels encrypted is the transport's
// decision: 0xA0 and 0xA1 are classified, so outside an ACTIVE session (a
// recovery, a handshake, a torn-down session) the transport refuses them and
// nothing goes out in plaintext.
#include <openssl/crypto.h>

#include <cstring>

#include "zv_certs.h"
#include "zv_device_context.h"
#include "zv_ioctl_handlers.h"
#include "zv_log.h"
#include "zv_product_features.h"
#include "zv_scope_exit.h"
#include "zv_usb_obj.h"

namespace {

constexpr size_t kInputSize = 108;
constexpr size_t kHeaderSize = 20;
constexpr size_t kRandomAt = 8;
constexpr size_t kConnectDataSize = 97;  // host random (32) and public key (65)
constexpr size_t kReconnectDataSize = 32;
constexpr size_t kConnectFixedSize = 354;  // the connect answer around the model certificate
constexpr uint32_t kReconnectAnswerSize = 32;
constexpr uint8_t kCmdConnect = 0xA0;
constexpr uint8_t kCmdReconnect = 0xA1;
constexpr uint32_t kReadTimeoutS = 2;
constexpr NTSTATUS kIoDeviceError = zvp_nt(0xC0000185);

// Certificate sizes by sensor type: the model certificate inside the MCU's
// connect answer and the two certificates the driver appends.
struct zv_cert_sizes {
    uint32_t model;
    uint32_t ca1;
    uint32_t ca2;
};

constexpr zv_cert_sizes kCertSizes[] = {
    {809, ZV_CA1_CERT_SIZE, ZV_CA2_CERT_SIZE},
    {798, ZV_CA1_CERT_SIZE, ZV_CA2_CERT_SIZE},
    {800, ZV_CA1_CERT_SIZE, ZV_CA2_CERT_SIZE},
};
// The largest connect answer of the table (the read's scratch buffer).
constexpr size_t kMaxAnswerSize = [] {
    size_t m = kReconnectAnswerSize;
    for (const zv_cert_sizes& c : kCertSizes) m = c.model + kConnectFixedSize > m ? c.model + kConnectFixedSize : m;
    return m;
}();

const zv_cert_sizes* cert_sizes(uint32_t sensor_type) {
    if (sensor_type < 1 || sensor_type > 3) return nullptr;
    return &kCertSizes[sensor_type - 1];
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void fail(zvp_wdf_io_request* request, NTSTATUS st) { zvp_wdf_request_complete(request, st, 0); }

}  // namespace

void OnConnectSecure(zvp_wdf_io_request* request, DEVICE_CONTEXT* ctx) {
    const uint32_t sensor_type = ctx->m_Features ? ctx->m_Features->sensor : 0;
    ZV_LOG_I("OnConnectSecure: enter, SensorType=%lu", static_cast<unsigned long>(sensor_type));
    const zv_cert_sizes* sizes = cert_sizes(sensor_type);
    if (!sizes) {
        ZV_LOG_E("OnConnectSecure: CA blobs not found (SensorType=%lu)", static_cast<unsigned long>(sensor_type));
        fail(request, STATUS_INVALID_DEVICE_STATE);
        return;
    }
    void* in_buf = nullptr;
    size_t in_len = 0;
    NTSTATUS st = zvp_wdf_request_input_buffer(request, kInputSize, &in_buf, &in_len);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("OnConnectSecure: WdfRequestRetrieveInputBuffer failed(0x%X)", static_cast<uint32_t>(st));
        fail(request, st);
        return;
    }
    void* out_buf = nullptr;
    size_t out_len = 0;
    st = zvp_wdf_request_output_buffer(request, kHeaderSize, &out_buf, &out_len);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("OnConnectSecure: WdfRequestRetrieveOutputBuffer failed(0x%X, len=%zu)", static_cast<uint32_t>(st),
                 out_len);
        fail(request, st);
        return;
    }
    const auto* in = static_cast<const uint8_t*>(in_buf);
    auto* out = static_cast<uint8_t*>(out_buf);
    const uint16_t flags = static_cast<uint16_t>(in[6] | in[7] << 8);
    const bool reconnect = (flags & 1) != 0;
    const uint32_t answer_size = reconnect ? kReconnectAnswerSize : sizes->model + kConnectFixedSize;
    const size_t payload = reconnect ? answer_size : size_t{answer_size} + sizes->ca1 + sizes->ca2;
    const size_t need = kHeaderSize + payload;
    if (out_len < need) {
        ZV_LOG_E("OnConnectSecure: output buffer too small (have=%zu, need=%zu)", out_len, need);
        fail(request, STATUS_BUFFER_TOO_SMALL);
        return;
    }

    if (reconnect) {
        ZV_LOG_I("OnConnectSecure DEBUG: Reconnect plaintext input len=%u (HostRandom 32B):",
                 static_cast<unsigned>(kReconnectDataSize));
        st = ctx->m_UsbObj ? ctx->m_UsbObj->ProtocolWriteData(kCmdReconnect, in + kRandomAt, kReconnectDataSize)
                           : STATUS_DEVICE_NOT_READY;
        if (!NT_SUCCESS(st)) {
            ZV_LOG_E("OnConnectSecure: ProtocolWriteData(reconnect) failed(0x%X)", static_cast<uint32_t>(st));
            fail(request, st);
            return;
        }
    } else {
        ZV_LOG_I("OnConnectSecure DEBUG: Connect plaintext input len=%u (HostRandom 32B || PublicKey 65B):",
                 static_cast<unsigned>(kConnectDataSize));
        st = ctx->m_UsbObj ? ctx->m_UsbObj->ProtocolWriteData(kCmdConnect, in + kRandomAt, kConnectDataSize)
                           : STATUS_DEVICE_NOT_READY;
        if (!NT_SUCCESS(st)) {
            ZV_LOG_E("OnConnectSecure: ProtocolWriteData(connect) failed(0x%X)", static_cast<uint32_t>(st));
            fail(request, st);
            return;
        }
    }

    // The read cuts an answer to the capacity it is given, so it gets one byte
    // more than expected: an answer longer than R then shows as a length
    // mismatch instead of being cut and relayed as if whole.
    uint8_t answer[kMaxAnswerSize + 1];
    zv_scope_exit wipe([&] { OPENSSL_cleanse(answer, sizeof answer); });
    uint16_t received = 0;
    st = ctx->m_UsbObj->ProtocolReadData(answer, static_cast<uint16_t>(answer_size + 1), &received, kReadTimeoutS);
    if (!NT_SUCCESS(st)) {
        ZV_LOG_E("OnConnectSecure: ProtocolReadData failed(0x%X)", static_cast<uint32_t>(st));
        fail(request, st);
        return;
    }
    if (received != answer_size) {
        ZV_LOG_E("OnConnectSecure: ProtocolReadData length mismatch (expect=%u, got=%u)",
                 static_cast<unsigned>(answer_size), static_cast<unsigned>(received));
        fail(request, kIoDeviceError);
        return;
    }
    std::memcpy(out + kHeaderSize, answer, answer_size);
    if (!reconnect) {
        const zv_cert_blob ca1 = zv_IntermediateCa1();
        const zv_cert_blob ca2 = zv_IntermediateCa2();
        const size_t at = kHeaderSize + answer_size;
        if (at + ca1.size + ca2.size > out_len) {
            ZV_LOG_E("OnConnectSecure: CA buffers exceed output buffer");
            fail(request, STATUS_BUFFER_TOO_SMALL);
            return;
        }
        std::memcpy(out + at, ca1.der, ca1.size);
        std::memcpy(out + at + ca1.size, ca2.der, ca2.size);
    }
    put32(out + 0, static_cast<uint32_t>(need));
    put16(out + 4, 1);
    put16(out + 6, flags);
    put32(out + 8, sizes->model);
    put32(out + 12, sizes->ca1);
    put32(out + 16, sizes->ca2);
    ZV_LOG_I("OnConnectSecure: done, Size=%lu (header=%zu, payload=%zu)", static_cast<unsigned long>(need), kHeaderSize,
             payload);
    zvp_wdf_request_complete(request, st, need);
}
