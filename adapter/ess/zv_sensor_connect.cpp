// Connect secure: the framework's connection parameters go to the driver,
// which relays them to the MCU and answers with the MCU's connect answer and
// the certificates; the answer stays in one process-wide buffer, which the
// framework reads through the returned pointer until the next connect.
//
// Two pipelines of one process share the buffer: a lock keeps one connect's
// request, checks and result together, so a second connect cannot tear the
// answer the first is checking (it still replaces it afterwards, as the one
// buffer implies; the framework copies what it needs before its next call).
//
// Only the bytes the caller passed (the parameters' PayloadSize, at most the
// request's 108) are copied, into a zeroed block: a short reconnect
// parameter block is never read past its end. A block shorter than its
// operation needs (40 bytes for a reconnect, 105 for a connect) is refused.
#include <cstring>

#include "zv_log.h"
#include "zv_sensor.h"
#include "zvp_clock.h"
#include "zvp_sync.h"

namespace {

// A platform mutex: a second connect waits for it on the platform clock,
// so a virtual clock still sees the waiter as blocked.
// Made at the first connect, closed when the library is unloaded.
zvp_mutex* connection_lock() {
    static struct owner {
        zvp_mutex* m = zvp_mutex_create(false, nullptr);
        ~owner() { zvp_mutex_close(m); }
    } lock;
    return lock.m;
}

struct connection_hold {
    connection_hold() { zvp_mutex_wait(connection_lock(), ZVP_INFINITE); }
    ~connection_hold() { zvp_mutex_release(connection_lock()); }
    connection_hold(const connection_hold&) = delete;
    connection_hold& operator=(const connection_hold&) = delete;
};
alignas(8) uint8_t g_connection[ZV_SECURE_CONNECTION_BUFFER];

// The bytes a caller must pass: the header and the random (32), and on a
// connect the public key (65) after it.
constexpr size_t kReconnectPayload = sizeof(WINBIO_SECURE_CONNECTION_PARAMS) + 32;
constexpr size_t kConnectPayload = kReconnectPayload + 65;

const zv_sensor_check_texts kConnectTexts{"SensorAdapterConnectSecure: Null pointer.",
                                          "SensorAdapterConnectSecure: Invalid device state (SensorContext is NULL)."};

}  // namespace

HRESULT SensorAdapterConnectSecure(PWINBIO_PIPELINE p, const WINBIO_SECURE_CONNECTION_PARAMS* params,
                                   WINBIO_SECURE_CONNECTION_DATA** data) {
    zv_sensor_trace trace("SensorAdapterConnectSecure");
    WINIBIO_SENSOR_CONTEXT* ctx = nullptr;
    const HRESULT checked =
        zv_sensor_context_of(p, params != nullptr && data != nullptr, ZV_SENSOR_SITE, &ctx, kConnectTexts);
    if (FAILED(checked)) return trace.set(checked);
    *data = nullptr;
    connection_hold hold;
    ctx->connection = nullptr;
    std::memset(g_connection, 0, sizeof g_connection);
    // A block too short for what it asks is refused: the zeroes standing in
    // for its missing bytes would reach the MCU as the host's random or key.
    const bool reconnect = (params->Flags & WINBIO_SCP_FLAG_RECONNECT) != 0;
    if (params->PayloadSize < (reconnect ? kReconnectPayload : kConnectPayload)) {
        ZV_LOG_E("Invalid args.");
        return trace.set(E_INVALIDARG);
    }
    uint8_t input[ZV_SECURE_CONNECTION_PARAMS] = {};
    const size_t passed = params->PayloadSize < sizeof input ? params->PayloadSize : sizeof input;
    std::memcpy(input, params, passed);
    ZV_LOG_I("SensorAdapterConnectSecure: IOCTL_BIOMETRIC_CONNECT_SECURE");
    uint32_t returned = 0;
    const int32_t err = zvp_device_io_control(zv_sensor_handle(p), ZV_IOCTL_CONNECT_SECURE, input, sizeof input,
                                              g_connection, sizeof g_connection, &returned);
    std::memset(input, 0, sizeof input);
    if (err != 0) {
        const HRESULT hr = zvp_hresult_from_error(err);
        ZV_LOG_E("SensorAdapterConnectSecure: DeviceIoControl failed, hr=0x%X", static_cast<unsigned>(hr));
        return trace.set(hr);
    }
    if (returned < sizeof(WINBIO_SECURE_CONNECTION_DATA) || returned > sizeof g_connection) {
        ZV_LOG_E("SensorAdapterConnectSecure: Invalid bytesReturned=%lu (buf=%zu)",
                 static_cast<unsigned long>(returned), sizeof g_connection);
        return trace.set(WINBIO_E_INVALID_DEVICE_STATE);
    }
    auto* answer = reinterpret_cast<WINBIO_SECURE_CONNECTION_DATA*>(g_connection);
    if (answer->Size == 0 || answer->Size != returned || answer->Size > sizeof g_connection) {
        ZV_LOG_E("SensorAdapterConnectSecure: Invalid ConnectionData->Size=%lu, BytesReturned=%lu, Buf=%zu",
                 static_cast<unsigned long>(answer->Size), static_cast<unsigned long>(returned), sizeof g_connection);
        return trace.set(WINBIO_E_INVALID_DEVICE_STATE);
    }
    ZV_LOG_I("SensorAdapterConnectSecure: Size=%lu, BytesReturned=%lu, Buf=%zu",
             static_cast<unsigned long>(answer->Size), static_cast<unsigned long>(returned), sizeof g_connection);
    ctx->connection = answer;
    *data = answer;
    return trace.set(S_OK);
}
