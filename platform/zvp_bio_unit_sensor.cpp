/*
 * Drives a library's own sensor adapter through its function table. Query fills `s->table` from
 * the library's export, and attach hands that table to the pipeline, attaches, then runs a secure
 * connect and reconnect whose answers are copied into `s->connection`. Capture runs status, start,
 * wait, finish and push, and records each result in the touch. Cancel shares `capture_pending` and
 * `cancelling` with capture under `s->m`, and `s->cv` holds a completed capture back until a
 * cancel has left the adapter. Detach undoes attach.
 */
#include "zvp_bio_unit_sensor.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "zvp_clock.h"
#include "zvp_sync.h"

namespace {

constexpr size_t kRandom = 32;
constexpr size_t kPublicKey = 65;
constexpr size_t kParamsHeader = sizeof(WINBIO_SECURE_CONNECTION_PARAMS);

// The host's uncompressed P-256 public key. Only the key's public half is
// sent; the pair is dropped at once (the host side of the protocol's
// cryptography is the framework's, not this stand-in's).
bool host_public_key(uint8_t out[kPublicKey]) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) return false;
    size_t n = 0;
    const bool ok =
        EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", out, kPublicKey, &n) == 1 && n == kPublicKey;
    EVP_PKEY_free(key);
    return ok;
}

HRESULT connect_secure(WINBIO_PIPELINE* p, zvp_bio_library_sensor* s, bool reconnect) {
    // Sized for the connect payload. A reconnect leaves the key bytes zero and its PayloadSize
    // leaves them out. The tests expect 105 for a connect (8 + 32 + 65) and 40 for a reconnect (8
    // + 32).
    uint8_t block[kParamsHeader + kRandom + kPublicKey] = {};
    WINBIO_SECURE_CONNECTION_PARAMS header{};
    header.PayloadSize = static_cast<uint32_t>(kParamsHeader + kRandom + (reconnect ? 0 : kPublicKey));
    header.Version = 1;
    header.Flags = reconnect ? WINBIO_SCP_FLAG_RECONNECT : 0;
    // The header is copied in at offset 0 instead of being written in place, so the byte buffer's
    // alignment does not matter.
    std::memcpy(block, &header, sizeof header);
    if (RAND_bytes(block + kParamsHeader, kRandom) != 1) return E_FAIL;
    if (!reconnect && !host_public_key(block + kParamsHeader + kRandom)) return E_FAIL;
    WINBIO_SECURE_CONNECTION_DATA* data = nullptr;
    const HRESULT hr =
        s->table->ConnectSecure(p, reinterpret_cast<const WINBIO_SECURE_CONNECTION_PARAMS*>(block), &data);
    // The host random is wiped whether the call succeeded or not.
    OPENSSL_cleanse(block, sizeof block);
    // The answer's Size gives its whole length. A failed call or a null answer leaves the earlier
    // copy as it was.
    if (SUCCEEDED(hr) && data) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(data);
        (reconnect ? s->connection.reconnect : s->connection.connect).assign(bytes, bytes + data->Size);
    }
    return hr;
}

}  // namespace

HRESULT zvp_bio_library_sensor_query(void* library, zvp_bio_library_sensor* s) {
    auto query = reinterpret_cast<query_sensor_interface_fn>(dlsym(library, "WbioQuerySensorInterface"));
    // A library without the export is not an error. `s->table` stays as it was, which tells the
    // caller there is no sensor adapter.
    if (!query) return S_OK;
    const HRESULT hr = query(&s->table);
    // A call that succeeds without a table is reported as E_POINTER. On any failure the table is
    // cleared, so nothing is left half set.
    if (FAILED(hr) || !s->table) {
        s->table = nullptr;
        return FAILED(hr) ? hr : E_POINTER;
    }
    return S_OK;
}

HRESULT zvp_bio_library_sensor_attach(WINBIO_PIPELINE* p, zvp_bio_library_sensor* s) {
    p->SensorInterface = s->table;
    HRESULT hr = s->table->Attach(p);
    // Only Attach's own result counts here. A failed connect still leaves `attached` true, so
    // detach calls the adapter's Detach.
    s->attached = SUCCEEDED(hr);
    if (SUCCEEDED(hr)) hr = connect_secure(p, s, false);
    if (SUCCEEDED(hr)) hr = connect_secure(p, s, true);
    return hr;
}

HRESULT zvp_bio_library_sensor_capture(WINBIO_PIPELINE* p, zvp_bio_library_sensor* s, WINBIO_BIR_PURPOSE purpose,
                                       const std::function<void()>& pending, zvp_bio_touch* touch) {
    WINBIO_SENSOR_INTERFACE* t = s->table;
    WINBIO_SENSOR_STATUS status = 0;
    HRESULT hr = t->QueryStatus(p, &status);
    if (FAILED(hr)) return touch->capture = hr;
    zvp_overlapped* ov = nullptr;
    hr = t->StartCapture(p, purpose, &ov);
    if (FAILED(hr)) return touch->capture = hr;
    // A null block means the start finished synchronously. No cancel window opens, and the code
    // goes straight to finish.
    if (ov) {
        {
            std::lock_guard<std::mutex> g(s->m);
            // Set before `pending` runs, so a cancel issued from that callback already reaches the
            // adapter.
            s->capture_pending = true;
        }
        if (pending) pending();
        zvp_event_wait(ov->event, ZVP_INFINITE);
        // Closes the window, after a cancel already inside the adapter is done.
        std::unique_lock<std::mutex> lk(s->m);
        // Waits until an in-flight cancel has returned. Only then is the window closed, so a
        // completed capture cannot overlap the adapter's cancel.
        zvp_clock_wait_until(lk, s->cv, ZVP_NO_DEADLINE, [s] { return !s->cancelling; });
        s->capture_pending = false;
    }
    WINBIO_REJECT_DETAIL detail = 0;
    hr = t->FinishCapture(p, &detail);
    touch->reject_detail = detail;
    if (FAILED(hr)) return touch->capture = hr;
    // Reset so that push's detail, not finish's, ends up in the touch.
    detail = 0;
    hr = t->PushDataToEngine(p, purpose, WINBIO_DATA_FLAG_RAW, &detail);
    touch->reject_detail = detail;
    return touch->capture = hr;
}

HRESULT zvp_bio_library_sensor_cancel(WINBIO_PIPELINE* p, zvp_bio_library_sensor* s) {
    {
        std::lock_guard<std::mutex> g(s->m);
        if (!s->capture_pending || s->cancelling) return S_OK;  // nothing pends, or a cancel is on it
        s->cancelling = true;
    }
    // Called without the lock, so a capture whose event fires meanwhile can reach its wait on
    // `s->cv`.
    const HRESULT hr = s->table->Cancel(p);
    std::lock_guard<std::mutex> g(s->m);
    s->cancelling = false;
    // Cleared and notified under `s->m`, as zvp_clock_wait_until requires of whoever releases a
    // waiter.
    zvp_clock_notify_all(s->cv);
    return hr;
}

void zvp_bio_library_sensor_detach(WINBIO_PIPELINE* p, zvp_bio_library_sensor* s) {
    if (s->attached) s->table->Detach(p);
    s->attached = false;
    // Cleared whether or not the adapter was attached.
    s->connection = {};
}
