// The adapter's use of the pending-change mark (zv_pending_mark_file.h):
// the lock that serialises every change to a mark, adding a change before
// the reader is touched, settling it once the database holds the result,
// and the hook the record deletion calls.
//
// Order of every change that touches the reader and the database:
//   take the mark lock -> add the change to the mark -> command the reader ->
//   change the database -> settle the change in the mark -> release the lock.
// The next start-up settles what the mark names (zv_engine_settle_pending).
// Where a crash leaves a delete (per record):
//   before the mark names it: nothing happened;
//   after the mark, before or after the reader's removal, before the flag is
//   in the file: the next start removes the template (a reader accepts the
//   removal of one it no longer has) and flags the record: the delete
//   completes; after the flag, before the mark is cleared: the removal is
//   repeated harmlessly and the mark cleared.
// Where a crash leaves an enrollment's commit:
//   after the mark, before the commit reached the reader: the next start
//   removes a template the reader never kept (accepted) and clears the mark;
//   after the commit, before the record is stored: no record names the
//   template, so the next start removes it (the user enrolls again);
//   after the record, before the mark is cleared: the mark is cleared.
//
// Two handles or processes at once: the lock is a byte-range lock on
// "<database path>.pending.lock" held from the add to the settle (the system
// drops it when a process dies), and re-entrant within one process, so a
// settle at start-up that deletes a record through the storage adapter
// keeps it across that nested delete. A second process that starts while a
// change is in progress waits for the lock (bounded) and so never settles a
// change that is still running; one that cannot get it leaves the mark for
// the next start. A second handle that opens the database while a change is
// pending (another unit, the service) sees the database as it is: a record
// whose template may be gone (pending delete) no longer matches, a template
// no record names (pending enrollment) identifies as no match; nothing acts
// on them until a start settles the mark. Its own delete of such a record
// finds the change already named, and settles it once the flag is stored.
// Two changes at once from two handles are serialised by the lock, so
// neither rewrite of the mark drops the other's change.
#pragma once
#include <string>

#include "zv_pending_mark_file.h"
#include "zvp_winbio.h"

class zv_pending_lock {
public:
    // Waits up to wait_ms for another process's change to finish.
    explicit zv_pending_lock(const std::string& database_path, uint32_t wait_ms = 5000);
    ~zv_pending_lock();
    zv_pending_lock(const zv_pending_lock&) = delete;
    zv_pending_lock& operator=(const zv_pending_lock&) = delete;
    bool held() const { return held_; }

private:
    bool held_ = false;
};

// With the lock held. Add: the mark names the change on disk when it returns
// S_OK (an equal change already named is kept as it is). Settle: the change
// is no longer named. Failures: WINBIO_E_DATABASE_WRITE_ERROR, logged.
HRESULT zv_pending_add(const std::string& database_path, const zv_pending_change& change);
HRESULT zv_pending_settle(const std::string& database_path, const zv_pending_change& change);

// The database path of the pipeline's storage context ("" when none is open).
std::string zv_pending_database_of(PWINBIO_PIPELINE pipeline);

zv_pending_change zv_pending_change_of(uint8_t kind, const WINBIO_IDENTITY& identity,
                                       WINBIO_BIOMETRIC_SUBTYPE subfactor, const uint8_t* template_id);

struct WINIBIO_STORAGE_CONTEXT;
// What a record deletion does around each removal: before the reader removes
// a record's template the mark names it; once the file holding the flags is
// in place the flagged records are settled. A removal that failed, or a file
// that could not be replaced, leaves its changes named for the next start.
class zv_pending_delete_hook {
public:
    explicit zv_pending_delete_hook(const WINIBIO_STORAGE_CONTEXT* ctx);
    HRESULT before_removal(const WINBIO_IDENTITY& identity, WINBIO_BIOMETRIC_SUBTYPE subfactor, const uint8_t* tmpl,
                           uint64_t size);
    void flagged();                    // the last change's record is flagged in the new image
    void refused();                    // the reader refused the last removal: settle it now
    void committed(HRESULT replaced);  // the new image is (S_OK) or is not in place

private:
    std::string db_;
    zv_pending_lock lock_;
    std::vector<zv_pending_change> named_, flagged_;
};
