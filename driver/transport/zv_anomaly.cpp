/*
 * Keeps each session's leaky bucket of receive anomalies. A registration first leaks the whole
 * periods since the last update, then raises the bucket by one, sets a backoff deadline that grows
 * with the level up to a cap, and tears the session down past the limit. All of this state lives
 * in the session's anomaly_bucket, last_leak_tick and backoff_until_tick fields.
 */
#include "zv_anomaly.h"

#include <algorithm>

#include "zv_log.h"
#include "zv_session_ops.h"

uint64_t zv_AnomalyBackoffMs(uint32_t bucket) { return uint64_t{2} << std::min<uint32_t>(bucket, 8); }

void zv_LeakAnomalyBucket(zv_transport_session_t* session, uint64_t t) {
    if (session->last_leak_tick != 0 && session->last_leak_tick < t) {
        // For example, a bucket of 3 last updated at 1000 and leaked at 2300 loses 1300 / 500 = 2
        // whole periods, so it drops to 1.
        const uint64_t leaked = (t - session->last_leak_tick) / ZV_ANOMALY_LEAK_MS;
        session->anomaly_bucket =
            leaked >= session->anomaly_bucket ? 0 : session->anomaly_bucket - static_cast<uint32_t>(leaked);
    }
    session->last_leak_tick = t;
}

uint32_t RegisterAnomalyAndTeardown(zv_transport_session_t* session, const char* text, uint64_t t,
                                    uint64_t* out_backoff) {
    zv_LeakAnomalyBucket(session, t);
    const uint32_t bucket = ++session->anomaly_bucket;
    const uint64_t backoff = zv_AnomalyBackoffMs(bucket);
    session->backoff_until_tick = t + backoff;
    if (out_backoff) *out_backoff = backoff;
    ZV_LOG_E("RegisterAnomalyAndTeardown: %s (bucket=%u, backoff=%llums).", text ? text : "protocol anomaly", bucket,
             static_cast<unsigned long long>(backoff));
    if (bucket > ZV_ANOMALY_LIMIT) {
        ZV_LOG_E("RegisterAnomalyAndTeardown: MAC fail limit (%d) reached; teardown.",
                 static_cast<int>(ZV_ANOMALY_RECOVERY_BUCKET));
        zv_SessionTeardown(session);
    }
    return bucket;
}
