/*
 * Keeps a list of pending changes in a mark file next to the database. Edits are serialized by a
 * process-wide recursive mutex plus a one-byte lock on a ".lock" file. Adding loads the list,
 * skips duplicates and stores it; settling removes matches and stores the rest. The delete hook
 * names each removal in the mark before it happens, takes back a refused one, and settles flagged
 * ones only after a successful replace.
 */
#include "zv_pending_mark.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "zv_db_commit.h"
#include "zv_log.h"
#include "zv_storage_context.h"
#include "zvp_clock.h"
#include "zvp_files.h"

namespace {

constexpr uint32_t kLockPollMs = 50;

// One holder per process at a time; nested takers on the holding thread
// share its hold.
std::recursive_mutex g_mutex;
// Counts nested holds on the holding thread; the file lock is taken only at depth zero and
// released only on returning to zero.
int g_depth = 0;
zvp_file* g_lock_file = nullptr;

// Opens the lock file, creating it if absent, and retries a one-byte lock at offset 0 every
// kLockPollMs. Example: wait_ms 120 tries at 0, 50, 100 and 150 ms, then gives up; wait_ms 0 tries
// once.
bool take_file_lock(const std::string& database_path, uint32_t wait_ms) {
    int32_t err = 0;
    g_lock_file = zvp_file_open(zv_pending_mark_path(database_path) + ".lock", ZVP_FILE_READ | ZVP_FILE_WRITE,
                                ZVP_SHARE_READ | ZVP_SHARE_WRITE | ZVP_SHARE_DELETE, ZVP_OPEN_ALWAYS, 0, &err);
    if (!g_lock_file) {
        ZV_LOG_E("Pending-change lock cannot be opened (err %d)", err);
        return false;
    }
    for (uint32_t waited = 0;; waited += kLockPollMs) {
        if (zvp_file_lock(g_lock_file, 0, 1)) return true;
        if (waited >= wait_ms) break;
        zvp_sleep_ms(kLockPollMs);
    }
    ZV_LOG_W("Pending-change lock is held by another process");
    // Closed and nulled so a failed attempt leaves no open handle.
    zvp_file_close(g_lock_file);
    g_lock_file = nullptr;
    return false;
}

// A missing mark and a readable one both succeed; a refused mark is treated as empty, so the next
// store overwrites it.
HRESULT load(const std::string& db, std::vector<zv_pending_change>* changes) {
    int32_t err = 0;
    switch (zv_pending_mark_read(db, changes, &err)) {
        case zv_pending_load::none:
        case zv_pending_load::ok:
            return S_OK;
        case zv_pending_load::refused:
            // Not ours: nothing it names can be trusted, so it is replaced.
            ZV_LOG_W("Pending-change mark refused (not sealed for this database); replacing it");
            changes->clear();
            return S_OK;
        case zv_pending_load::unreadable:
            break;
    }
    ZV_LOG_E("Pending-change mark cannot be read (err %d)", err);
    return WINBIO_E_DATABASE_READ_ERROR;
}

HRESULT store(const std::string& db, const std::vector<zv_pending_change>& changes) {
    const int32_t err = zv_pending_mark_write(db, changes);
    if (err == ERROR_SUCCESS) return S_OK;
    ZV_LOG_E("Pending-change mark cannot be written (err %d)", err);
    return WINBIO_E_DATABASE_WRITE_ERROR;
}

}  // namespace

// An empty path holds nothing. On success the mutex stays locked until the destructor, so other
// threads wait for this holder; on failure it is released and held_ stays false.
zv_pending_lock::zv_pending_lock(const std::string& database_path, uint32_t wait_ms) {
    if (database_path.empty()) return;
    g_mutex.lock();
    if (g_depth > 0 || take_file_lock(database_path, wait_ms)) {
        ++g_depth;
        held_ = true;
        return;
    }
    g_mutex.unlock();
}

zv_pending_lock::~zv_pending_lock() {
    if (!held_) return;
    // Only the outermost holder unlocks and closes the file.
    if (--g_depth == 0) {
        zvp_file_unlock(g_lock_file, 0, 1);
        zvp_file_close(g_lock_file);
        g_lock_file = nullptr;
    }
    g_mutex.unlock();
}

HRESULT zv_pending_add(const std::string& db, const zv_pending_change& change) {
    std::vector<zv_pending_change> changes;
    HRESULT hr = load(db, &changes);
    if (hr != S_OK) return hr;
    // A change already listed succeeds without rewriting the mark.
    for (const zv_pending_change& c : changes)
        if (zv_pending_same(c, change)) return S_OK;
    changes.push_back(change);
    return store(db, changes);
}

HRESULT zv_pending_settle(const std::string& db, const zv_pending_change& change) {
    std::vector<zv_pending_change> changes;
    HRESULT hr = load(db, &changes);
    if (hr != S_OK) return hr;
    const size_t before = changes.size();
    changes.erase(std::remove_if(changes.begin(), changes.end(),
                                 [&](const zv_pending_change& c) { return zv_pending_same(c, change); }),
                  changes.end());
    // Writes only when something was removed, or when the list is empty, which stores an empty
    // list.
    if (changes.size() == before && before != 0) return S_OK;
    return store(db, changes);
}

// Returns an empty string without an open database; given that string, zv_pending_lock holds
// nothing.
std::string zv_pending_database_of(PWINBIO_PIPELINE pipeline) {
    if (!pipeline || !pipeline->StorageContext || pipeline->StorageHandle == INVALID_HANDLE_VALUE) return {};
    return zv_db_host_path(pipeline->StorageContext->DatabasePath);
}

zv_pending_change zv_pending_change_of(uint8_t kind, const WINBIO_IDENTITY& identity,
                                       WINBIO_BIOMETRIC_SUBTYPE subfactor, const uint8_t* template_id) {
    zv_pending_change c{};
    c.kind = kind;
    c.identity = identity;
    c.subfactor = subfactor;
    std::memcpy(c.template_id, template_id, sizeof c.template_id);
    return c;
}

// lock_ is built from db_, which relies on db_ being declared before lock_.
zv_pending_delete_hook::zv_pending_delete_hook(const WINIBIO_STORAGE_CONTEXT* ctx)
    : db_(ctx ? zv_db_host_path(ctx->DatabasePath) : std::string()), lock_(db_) {}

HRESULT zv_pending_delete_hook::before_removal(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subfactor,
                                               const uint8_t* tmpl, uint64_t size) {
    // A template shorter than template_id names nothing, so nothing is recorded and the removal
    // goes on.
    if (!tmpl || size < sizeof(zv_pending_change::template_id)) return S_OK;  // SyncFingerData refuses it
    // Refused when the lock could not be taken.
    if (!lock_.held()) return WINBIO_E_DATABASE_READ_ERROR;
    const zv_pending_change c = zv_pending_change_of(ZV_PENDING_DELETE, identity, subfactor, tmpl);
    HRESULT hr = zv_pending_add(db_, c);
    // named_ keeps only changes actually stored in the mark.
    if (hr == S_OK) named_.push_back(c);
    return hr;
}

// Takes the most recent named change back out of the mark; the settle result is ignored.
void zv_pending_delete_hook::refused() {
    if (named_.empty()) return;
    zv_pending_settle(db_, named_.back());
    named_.pop_back();
}

void zv_pending_delete_hook::flagged() {
    if (!named_.empty()) flagged_.push_back(named_.back());
}

// Only flagged changes are settled; named but unflagged ones stay in the mark.
void zv_pending_delete_hook::committed(HRESULT replaced) {
    if (replaced != S_OK) return;  // the next start finishes what the mark names
    for (const zv_pending_change& c : flagged_) zv_pending_settle(db_, c);
}
