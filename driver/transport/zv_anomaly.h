// The receive path's leaky bucket: every protocol anomaly raises it by one
// and imposes a short receive backoff; it leaks one unit per 500 ms; the
// sixteenth unleaked anomaly tears the session down.
//
// Callers hold the session lock. Ticks are milliseconds of the platform
// clock (zvp_tick_ms).
#pragma once
#include <cstdint>

#include "zv_session.h"

constexpr uint32_t ZV_ANOMALY_LEAK_MS = 500;
constexpr uint32_t ZV_ANOMALY_LIMIT = 15;  // a bucket above this tears down
constexpr uint32_t ZV_ANOMALY_RECOVERY_BUCKET = ZV_ANOMALY_LIMIT + 1;

// 2 << min(bucket, 8) ms: 4 ms at bucket 1, 512 ms from bucket 8 on.
uint64_t zv_AnomalyBackoffMs(uint32_t bucket);

// Lowers the bucket by the whole 500 ms periods since the last update (the
// remainder is dropped) and records t as the last update.
void zv_LeakAnomalyBucket(zv_transport_session_t* session, uint64_t t);

// Leaks, counts one anomaly, arms the backoff and tears the session down past
// the limit. Returns the bucket level the anomaly reached (before any
// teardown zeroed it); *out_backoff (optional) receives the backoff in ms.
uint32_t RegisterAnomalyAndTeardown(zv_transport_session_t* session, const char* text, uint64_t t,
                                    uint64_t* out_backoff);
