// Identity and index-vector matching, and finding the records of an identity.
#include <algorithm>
#include <cstring>

#include "zv_db_records.h"
#include "zv_log.h"

namespace {

// Subtype ANY on either side matches every subtype; otherwise the two must be equal, so 3 against
// ANY matches and 3 against 4 does not.
bool sub_factors_match(WINBIO_BIOMETRIC_SUBTYPE q, WINBIO_BIOMETRIC_SUBTYPE r) {
    return q == WINBIO_SUBTYPE_ANY || r == WINBIO_SUBTYPE_ANY || q == r;
}

// Compares by the query's type alone, so the caller must already have checked that both identities
// share it; a type other than GUID, SID or secure ID gives E_INVALIDARG and leaves *match as the
// caller set it.
HRESULT match_values(const WINBIO_IDENTITY* q, const WINBIO_IDENTITY* r, bool* match) {
    switch (q->Type) {
        case WINBIO_ID_TYPE_GUID:
            *match = std::memcmp(&q->Value.TemplateGuid, &r->Value.TemplateGuid, sizeof(WINBIO_UUID)) == 0;
            return S_OK;
        // SIDs of different sizes never match; with equal sizes of, say, 12, exactly twelve bytes
        // are compared.
        case WINBIO_ID_TYPE_SID: {
            ZV_LOG_D("Identity AccountSid:");
            ZV_LOG_D("VerifyIdentity AccountSid:");
            // A size above the data's 68 bytes compares the 68 bytes there are.
            const uint32_t n = std::min<uint32_t>(q->Value.AccountSid.Size, SECURITY_MAX_SID_SIZE);
            *match = q->Value.AccountSid.Size == r->Value.AccountSid.Size &&
                     std::memcmp(q->Value.AccountSid.Data, r->Value.AccountSid.Data, n) == 0;
            return S_OK;
        }
        case WINBIO_ID_TYPE_SECURE_ID:
            ZV_LOG_D("Identity SecureID");
            ZV_LOG_D("record Identity SecureID");
            *match = std::memcmp(q->Value.SecureId, r->Value.SecureId, WINBIO_SECURE_ID_BYTES) == 0;
            return S_OK;
        default:
            return E_INVALIDARG;
    }
}

}  // namespace

// Checks run in a fixed order: sub-factors first, so even a wildcard identity fails on a subtype
// mismatch; then a wildcard on either side matches; then the types must agree before the values
// are compared. A sub-factor of 0 is rejected as a bad argument, and *match is cleared before any
// comparison.
HRESULT _MatchIdentity(const WINBIO_IDENTITY* query, WINBIO_BIOMETRIC_SUBTYPE query_sub, const WINBIO_IDENTITY* record,
                       WINBIO_BIOMETRIC_SUBTYPE record_sub, bool* match) {
    if (!query || !record || !match || query_sub == 0 || record_sub == 0) return E_POINTER;
    *match = false;
    ZV_LOG_D("type: %u  verifyType: %u", query->Type, record->Type);
    ZV_LOG_D("SubFactor: %u  verifySubFactor: %u", query_sub, record_sub);
    HRESULT hr = S_OK;
    if (!sub_factors_match(query_sub, record_sub))
        *match = false;
    else if (query->Type == WINBIO_ID_TYPE_WILDCARD || record->Type == WINBIO_ID_TYPE_WILDCARD)
        *match = true;
    else if (query->Type != record->Type)
        *match = false;
    else
        hr = match_values(query, record, match);
    if (hr == S_OK) ZV_LOG_D("%s", *match ? "Identity match" : "Identity no match");
    return hr;
}

// Matches only when the sub-factors agree and both vectors have the same count. The record side is
// raw bytes read four at a time, and the loop stops at the first differing element: query {5, 7}
// against stored 5, 8 fails at element 1. Null vectors are accepted only when both counts are
// zero.
HRESULT _MatchIndexVector(WINBIO_BIOMETRIC_SUBTYPE query_sub, const uint32_t* query_vector, uint64_t query_count,
                          WINBIO_BIOMETRIC_SUBTYPE record_sub, const uint8_t* record_vector, uint64_t record_count,
                          bool* match) {
    if (!match || ((query_count || record_count) && (!query_vector || !record_vector))) return E_POINTER;
    *match = sub_factors_match(query_sub, record_sub) && query_count == record_count;
    for (uint64_t i = 0; *match && i < query_count; ++i) *match = query_vector[i] == zv_db_get32(record_vector + 4 * i);
    return S_OK;
}

// When the identity has a hash, only index entries with that hash are visited, in file order;
// otherwise every record number is tried. Either way, each candidate is confirmed by
// _MatchIdentity, since different identities can share a hash. The first error from it or from
// visit ends the search.
HRESULT zv_db_find_matches(const zv_db_image& image, const WINBIO_IDENTITY* identity, WINBIO_BIOMETRIC_SUBTYPE sub,
                           const std::function<HRESULT(uint32_t n)>& visit) {
    if (!identity) return E_POINTER;
    // An identity of a record type is looked up; the wildcard visits everything.
    uint64_t hash = 0;
    const zv_db_index_entry *first = nullptr, *last = nullptr;
    if (zv_db_identity_hash(reinterpret_cast<const uint8_t*>(identity), &hash)) {
        const auto& index = image.by_identity;
        // The index is sorted by hash, then by number, so {hash, 0} and {hash, UINT32_MAX} bound
        // every entry of this hash.
        first =
            index.data() + (std::lower_bound(index.begin(), index.end(), zv_db_index_entry{hash, 0}) - index.begin());
        last = index.data() +
               (std::upper_bound(index.begin(), index.end(), zv_db_index_entry{hash, UINT32_MAX}) - index.begin());
    }
    const size_t count = first ? static_cast<size_t>(last - first) : image.records.size();
    for (size_t i = 0; i < count; ++i) {
        const uint32_t n = first ? first[i].n : static_cast<uint32_t>(i);
        const uint8_t* p = image.at(image.records[n]);
        WINBIO_IDENTITY rid;
        zv_db_record_identity(p, &rid);
        ZV_LOG_D("Record size: %llu, TemplateBlobSize: %llu",
                 static_cast<unsigned long long>(zv_db_get64(p + kZvRecSize)),
                 static_cast<unsigned long long>(zv_db_get64(p + kZvRecTemplateSize)));
        ZV_LOG_D("record delete Flags = %u, type = %u, subfactor = %u", zv_db_get32(p), rid.Type, p[kZvRecSubFactor]);
        // Needed for the full scan, whose record list includes deleted records; index entries are
        // already live ones only.
        if (zv_db_get32(p) & kZvRecDeleted) continue;
        bool match = false;
        HRESULT hr = _MatchIdentity(identity, sub, &rid, p[kZvRecSubFactor], &match);
        if (hr != S_OK) {
            ZV_LOG_E("no match 0x%8x", static_cast<unsigned>(hr));
            return hr;
        }
        if (match && (hr = visit(n)) != S_OK) return hr;
    }
    return S_OK;
}
