/*
 * Keeps one template identifier per engine context in a process-wide map guarded by a single
 * mutex. Keep stores or overwrites an entry, get copies it out or zero-fills the output and
 * returns false, and drop wipes the bytes before erasing the entry.
 */
#include "zv_engine_open_template.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>

namespace {

using template_id = std::array<uint8_t, ZV_SC_ID_LEN>;

struct open_templates {
    std::mutex m;
    std::map<const WINIBIO_ENGINE_CONTEXT*, template_id> by_context;
};

// A function-local static is constructed on first use in a thread-safe way, so the table and its
// mutex exist before any call from any thread.
open_templates& table() {
    static open_templates t;
    return t;
}

}  // namespace

void zv_open_template_keep(const WINIBIO_ENGINE_CONTEXT* ctx, const uint8_t id[ZV_SC_ID_LEN]) {
    open_templates& t = table();
    std::lock_guard<std::mutex> lock(t.m);
    // operator[] creates a zeroed entry for a new context, so a second keep for the same context
    // overwrites the first in place.
    std::memcpy(t.by_context[ctx].data(), id, ZV_SC_ID_LEN);
}

bool zv_open_template_get(const WINIBIO_ENGINE_CONTEXT* ctx, uint8_t id[ZV_SC_ID_LEN]) {
    open_templates& t = table();
    std::lock_guard<std::mutex> lock(t.m);
    auto it = t.by_context.find(ctx);
    if (it == t.by_context.end()) {
        std::memset(id, 0, ZV_SC_ID_LEN);
        return false;
    }
    std::memcpy(id, it->second.data(), ZV_SC_ID_LEN);
    return true;
}

void zv_open_template_drop(const WINIBIO_ENGINE_CONTEXT* ctx) {
    open_templates& t = table();
    std::lock_guard<std::mutex> lock(t.m);
    auto it = t.by_context.find(ctx);
    if (it == t.by_context.end()) return;
    OPENSSL_cleanse(it->second.data(), ZV_SC_ID_LEN);
    t.by_context.erase(it);
}
