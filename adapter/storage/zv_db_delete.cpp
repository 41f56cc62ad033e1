// Delete record: each matching live record's template is removed on the MCU
// first, and only then is the record flagged deleted. All flags of one call
// land in the file together, in one replacement, even when a later removal
// stops the walk, so the file always matches the MCU removals it records.
#include <openssl/crypto.h>

#include <cstring>
#include <list>

#include "zv_db_lock.h"
#include "zv_db_records.h"
#include "zv_log.h"
#include "zv_pending_mark.h"

namespace {

using ull = unsigned long long;

// Reads a record's stored template and payload into the current buffers and
// makes the template copy.
HRESULT load_current(WINIBIO_STORAGE_CONTEXT* ctx, zvp_file* f, uint64_t data_offset, const uint8_t* head) {
    zv_storage_free_current(ctx);
    const uint64_t stored = zv_db_get64(head + kZvRecStoredSize);
    const uint64_t payload = zv_db_get64(head + kZvRecPayloadSize);
    HRESULT hr = zv_db_alloc(ctx->CurrentRecordData, stored + payload);  // both bounded by the record's size
    if (hr == S_OK) hr = _ReadRecordData(f, data_offset, ctx->CurrentRecordData.data(), stored + payload);
    if (hr == S_OK)
        hr = _DecryptTemplate(ctx->CurrentRecordData.data(), zv_db_get64(head + kZvRecTemplateSize),
                              &ctx->CurrentTemplate);
    return hr;
}

struct delete_walk {
    std::list<zv_db_buffer> flagged;  // stable addresses for the patches
    std::vector<zv_db_patch> patches;
};

}  // namespace

HRESULT zv_db_delete_record(WINIBIO_STORAGE_CONTEXT* ctx, zvp_file** handle, HANDLE sensor,
                            const WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE sub) {
    if (!ctx || !handle || !*handle || !identity) return E_POINTER;
    zv_pending_delete_hook pending(ctx);  // the mark names each removal until the flags are in the file
    zv_db_range_lock lock(*handle);
    if (lock.status() != S_OK) return lock.status();
    uint8_t plaintext[kZvDbPlaintextSize] = {};
    ZV_DB_FILE_HEADER h{};
    // The bytes copied into the new file must be the ones the seal vouches for.
    HRESULT hr = zv_db_verify(*handle, &h, plaintext);
    if (hr != S_OK) return hr;
    if (h.TotalRecordCount == h.DeletedRecordCount) {
        ZV_LOG_I("no records or records had deleted");
        OPENSSL_cleanse(plaintext, sizeof plaintext);
        return WINBIO_E_DATABASE_NO_SUCH_RECORD;
    }
    ZV_LOG_I("total records: %llu, delete records: %llu", static_cast<ull>(h.TotalRecordCount),
             static_cast<ull>(h.DeletedRecordCount));

    delete_walk w;
    const uint64_t head_size = kZvDbRecordHeaderSize + 4 * h.IndexElementCount;  // verified plausible
    HRESULT walk = zv_db_walk_records(*handle, h, kZvDbRecordHeaderSize, [&](uint64_t offset, zv_db_buffer& head) {
        WINBIO_IDENTITY rid;
        zv_db_record_identity(head.data(), &rid);
        bool match = false;
        if (zv_db_get32(head.data()) & kZvRecDeleted) return S_OK;
        HRESULT r = _MatchIdentity(identity, sub, &rid, head[kZvRecSubFactor], &match);
        if (r != S_OK || !match) return r;
        r = load_current(ctx, *handle, offset + head_size, head.data());
        if (r == S_OK)
            r = pending.before_removal(rid, head[kZvRecSubFactor], ctx->CurrentTemplate.data(),
                                       ctx->CurrentTemplate.size());
        if (r == S_OK) r = SyncFingerData(ctx->Mcu, sensor, ctx->CurrentTemplate.data(), ctx->CurrentTemplate.size());
        if (r != S_OK) return r;
        zv_db_put32(head.data(), zv_db_get32(head.data()) | kZvRecDeleted);
        w.flagged.push_back(std::move(head));
        w.patches.push_back({offset, w.flagged.back().data(), kZvDbRecordHeaderSize, false});
        pending.flagged();
        return S_OK;
    });

    if (!w.patches.empty()) {
        const std::u16string path(ctx->DatabasePath);
        zv_db_commit c{};
        c.path = &path;
        c.source = *handle;
        c.header = h;
        c.header.DeletedRecordCount += w.patches.size();
        c.reserved = plaintext;
        c.copies.push_back({kZvDbFirstRecord, h.FirstFreeByte - kZvDbFirstRecord});
        c.patches = w.patches;
        c.status = {WINBIO_E_DATABASE_CORRUPTED, WINBIO_E_DATABASE_CORRUPTED, WINBIO_E_DATABASE_CORRUPTED,
                    WINBIO_E_DATABASE_CORRUPTED};
        hr = lock.commit(c, handle);
        pending.committed(hr);
    }
    zv_storage_free_current(ctx);
    OPENSSL_cleanse(plaintext, sizeof plaintext);
    if (walk != S_OK) return walk;  // the first failure is the one reported
    if (hr != S_OK) return hr;
    return w.patches.empty() ? WINBIO_E_DATABASE_NO_SUCH_RECORD : S_OK;
}
