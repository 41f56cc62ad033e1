// The unit host's use of an adapter library's own sensor adapter: when the
// library exports WbioQuerySensorInterface, the framework drives captures
// through that table instead of the platform's sensor (zvp_bio_sensor.h).
// Internal to the unit host (zvp_bio_unit.cpp).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "zvp_bio_unit.h"
#include "zvp_winbio_sensor.h"

struct zvp_bio_library_sensor {
    WINBIO_SENSOR_INTERFACE* table = nullptr;  // null: the library has no sensor adapter
    bool attached = false;
    zvp_bio_secure_connection connection;  // copies of the answers (the adapter keeps one buffer)
    // The window in which a cancel reaches the adapter: from the start that
    // handed over an overlapped block until the wait on it returned. Guarded
    // by `m`; `cancelling` while a cancel runs inside the adapter.
    std::mutex m;
    std::condition_variable cv;
    bool capture_pending = false;
    bool cancelling = false;
};

// Looks the export up in the library; S_OK without a table when there is
// none, a failure when the export fails.
HRESULT zvp_bio_library_sensor_query(void* library, zvp_bio_library_sensor* sensor);
// Attach, then the secure connection: a fresh host random and P-256 key
// with a connect, then a reconnect with another random, as the framework
// opens and re-opens a secure sensor.
HRESULT zvp_bio_library_sensor_attach(WINBIO_PIPELINE* pipeline, zvp_bio_library_sensor* sensor);
// One capture as the framework runs it: status, start, wait on the
// overlapped event (`pending` runs while it waits), finish, push to the
// engine.
HRESULT zvp_bio_library_sensor_capture(WINBIO_PIPELINE* pipeline, zvp_bio_library_sensor* sensor,
                                       WINBIO_BIR_PURPOSE purpose, const std::function<void()>& pending,
                                       zvp_bio_touch* touch);
// Any thread. Reaches the adapter only while a capture pends: the adapter's
// cancel ends every call in flight on the sensor handle, and outside that
// window the pipeline's calls are the engine's and storage's own exchanges
// with the reader (an identify on the MCU, a match-failure report), which a
// cancel must not cut short. A cancel outside the window has nothing to
// cancel and succeeds; one that comes before the capture pends is not
// remembered for it. A capture that completes while a cancel runs goes on
// once the cancel is done: either the capture or the cancel wins, whole.
HRESULT zvp_bio_library_sensor_cancel(WINBIO_PIPELINE* pipeline, zvp_bio_library_sensor* sensor);
void zvp_bio_library_sensor_detach(WINBIO_PIPELINE* pipeline, zvp_bio_library_sensor* sensor);
