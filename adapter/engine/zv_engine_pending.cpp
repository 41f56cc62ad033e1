/*
 * Repairs enrollments and deletes that a crash or failure left named in the pending-change mark.
 * zv_engine_settle_pending checks that a mark exists, takes its lock, reads it and hands each
 * change to settle_delete or settle_commit. Both use find_record, which walks the stored records
 * for the one whose template matches the change's identifier, and zv_engine_remove_template, which
 * asks the reader to drop a template. A change whose record lookup or template removal fails is
 * left in the mark for the next start.
 */
#include "zv_engine_pending.h"

#include <vector>

#include "zv_engine.h"
#include "zv_engine_context.h"
#include "zv_engine_storage.h"
#include "zv_log.h"
#include "zv_pending_mark.h"
#include "zv_sc_cmd.h"
#include "zvp_files.h"

namespace {

// The live record whose template is this identifier: S_OK with its identity
// and finger, S_FALSE when no record names it, or the storage's failure.
HRESULT find_record(PWINBIO_PIPELINE p, const uint8_t* id, WINBIO_IDENTITY* who, WINBIO_BIOMETRIC_SUBTYPE* sub) {
    size_t count = 0;
    // With count 3 and a match on the second record, record 0 is read and next moves on; record 1
    // then matches and the loop stops with found = S_OK.
    HRESULT hr = zv_storage_query_all(p);
    if (SUCCEEDED(hr)) hr = zv_storage_count(p, &count);
    // First is called only when there is at least one record; with count 0 the loop never runs and
    // the result is S_FALSE.
    if (SUCCEEDED(hr) && count) hr = zv_storage_first(p);
    HRESULT found = S_FALSE;
    for (size_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
        WINBIO_STORAGE_RECORD r;
        if (FAILED(hr = zv_storage_current(p, &r))) break;
        if (zv_template_matches(r, id, ZV_SC_ID_LEN)) {
            *who = *r.Identity;
            *sub = r.SubFactor;
            found = S_OK;
            break;
        }
        // Next is skipped after the last record so the walk never steps past the end.
        if (i + 1 < count) hr = zv_storage_next(p);
    }
    // The query is cleared on every path, including after a break on a match or a failure.
    zv_storage_clear(p);
    // A query with no results means no record names the template, not a storage failure.
    if (hr == WINBIO_E_DATABASE_NO_RESULTS) return S_FALSE;
    return FAILED(hr) ? hr : found;
}

// A delete cut short: the template goes first (again), then the record.
void settle_delete(PWINBIO_PIPELINE p, const std::string& db, const zv_pending_change& c) {
    // The reader removal runs first, even if it already ran, because a template already gone is
    // accepted; if the reader refuses, the record is kept and the change stays named.
    const int32_t rc = zv_engine_remove_template(p, c.template_id);
    if (rc != 0) {
        ZV_LOG_W("Pending delete of type %u sub-factor %u left for the next start: removal refused (0x%x)",
                 c.identity.Type, c.subfactor, static_cast<unsigned>(rc));
        return;
    }
    WINBIO_IDENTITY who{};
    WINBIO_BIOMETRIC_SUBTYPE sub = 0;
    HRESULT hr = find_record(p, c.template_id, &who, &sub);
    if (hr == S_OK) {
        // The deletion finds the change already named and settles it once
        // the flag is in the file.
        hr = p->StorageInterface->DeleteRecord(p, &who, sub);
        if (FAILED(hr)) {
            ZV_LOG_E("Pending delete of type %u sub-factor %u left for the next start: DeleteRecord = 0x%x", who.Type,
                     sub, static_cast<unsigned>(hr));
            return;
        }
        ZV_LOG_W("Repaired: finished an interrupted delete: host record type %u sub-factor %u removed", who.Type, sub);
        return;
    }
    if (FAILED(hr)) {
        ZV_LOG_E("Pending delete left for the next start: the records could not be read (0x%x)",
                 static_cast<unsigned>(hr));
        return;
    }
    // No record names the template any more, so the delete had finished before the interruption
    // and only the mark entry is settled.
    if (zv_pending_settle(db, c) == S_OK)
        ZV_LOG_I("Settled an interrupted delete of type %u sub-factor %u: it had completed", c.identity.Type,
                 c.subfactor);
}

// An enrollment cut short: stored, or its template goes.
void settle_commit(PWINBIO_PIPELINE p, const std::string& db, const zv_pending_change& c) {
    WINBIO_IDENTITY who{};
    WINBIO_BIOMETRIC_SUBTYPE sub = 0;
    const HRESULT hr = find_record(p, c.template_id, &who, &sub);
    if (FAILED(hr)) {
        ZV_LOG_E("Pending enrollment left for the next start: the records could not be read (0x%x)",
                 static_cast<unsigned>(hr));
        return;
    }
    // A record names the template, so the enrollment reached storage; the reader's template is
    // kept and only the mark is settled.
    if (hr == S_OK) {
        if (zv_pending_settle(db, c) == S_OK)
            ZV_LOG_I("Settled an interrupted enrollment of type %u sub-factor %u: it was stored", c.identity.Type,
                     c.subfactor);
        return;
    }
    // No record names the template, so the reader's copy belongs to no stored enrollment and is
    // removed before the change is settled.
    const int32_t rc = zv_engine_remove_template(p, c.template_id);
    if (rc != 0) {
        ZV_LOG_W("Pending enrollment of type %u sub-factor %u left for the next start: removal refused (0x%x)",
                 c.identity.Type, c.subfactor, static_cast<unsigned>(rc));
        return;
    }
    zv_pending_settle(db, c);
    ZV_LOG_W("Repaired: removed the reader's template of an enrollment never stored (type %u sub-factor %u)",
             c.identity.Type, c.subfactor);
}

}  // namespace

// Sends the ZV_SC_ID_LEN bytes of the identifier with no reply buffer, and returns the client's
// result unchanged, logging nonzero ones.
int32_t zv_engine_remove_template(PWINBIO_PIPELINE pipeline, const uint8_t template_id[32]) {
    const int32_t rc = zv_io_ctrl_WriteReadData(zv_engine_sensor(pipeline), 1, ZV_SC_CMD_ENROLL_REMOVE, template_id,
                                                ZV_SC_ID_LEN, nullptr, 0);
    if (rc != 0)
        ZV_LOG_E("zv_io_ctrl_WriteReadData(..,ZV_SC_CMD_ENROLL_REMOVE, ..) = '%x' failed", static_cast<unsigned>(rc));
    return rc;
}

void zv_engine_settle_pending(PWINBIO_PIPELINE pipeline) {
    // The mark's path is derived from this pipeline's database path; an empty path skips settling.
    const std::string db = zv_pending_database_of(pipeline);
    // Nothing pending: nothing is locked or written.
    if (db.empty() || !zvp_file_exists(zv_pending_mark_path(db))) return;
    // The lock is held through the whole loop, so no other process starts a change while these
    // entries are repaired; if another process holds it, nothing is touched.
    zv_pending_lock lock(db);
    if (!lock.held()) {
        ZV_LOG_W("Pending changes left for the next start: another process is changing the templates");
        return;
    }
    std::vector<zv_pending_change> changes;
    int32_t err = 0;
    switch (zv_pending_mark_read(db, &changes, &err)) {
        case zv_pending_load::none:
            return;
        case zv_pending_load::refused:
            ZV_LOG_W("Pending-change mark refused (not sealed for this database): removed");
            // Writing an empty list removes the refused mark, so its entries are never acted on at
            // this start or any later one.
            zv_pending_mark_write(db, {});
            return;
        case zv_pending_load::unreadable:
            ZV_LOG_E("Pending-change mark cannot be read (err %d): left for the next start", err);
            return;
        case zv_pending_load::ok:
            break;
    }
    ZV_LOG_W("Pending changes found: %zu", changes.size());
    // Changes are settled in the mark's order and each one independently, so a change left pending
    // does not stop the next.
    for (const zv_pending_change& c : changes) {
        if (c.kind == ZV_PENDING_DELETE)
            settle_delete(pipeline, db, c);
        else
            settle_commit(pipeline, db, c);
    }
}
