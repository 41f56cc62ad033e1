// The unit host's use of an adapter library's own sensor adapter: when the
// library exports WbioQuerySensorInterface, the framework drives captures
// through that table instead of the platform's sensor (zvp_bio_sensor.h).
// Internal to the unit host (zvp_bio_unit.cpp).
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "zvp_bio_unit.h"
#include "zvp_winbio_sensor.h"

struct zvp_bio_library_sensor {
    WINBIO_SENSOR_INTERFACE* table = nullptr;  // null: the library has no sensor adapter
    bool attached = false;
    zvp_bio_secure_connection connection;  // copies of the answers (the adapter keeps one buffer)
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
// Any thread.
HRESULT zvp_bio_library_sensor_cancel(WINBIO_PIPELINE* pipeline, zvp_bio_library_sensor* sensor);
void zvp_bio_library_sensor_detach(WINBIO_PIPELINE* pipeline, zvp_bio_library_sensor* sensor);
