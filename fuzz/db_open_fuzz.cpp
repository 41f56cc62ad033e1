// Fuzzes opening and walking the template database file. The first byte picks
// the mode: even, the rest is the whole file as found on disk (seal and all);
// odd, the rest is the file from offset 1024 on (header and records) and the
// harness seals its digest for this account first, as a writer would, so the
// structure check and the walks see contents that pass the integrity check.
// An open that succeeds is walked: every live record found by a wildcard
// query, and each one read back as the current record.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_root.h"
#include "zv_db_file.h"
#include "zv_db_open.h"
#include "zv_db_records.h"
#include "zv_storage_context.h"
#include "zvp_files.h"

namespace {

const std::u16string kPath = u"C:\\db\\fuzz.dat";

void set_up_once() {
    static bool done = false;
    if (done) return;
    done = true;
    const char* tmp = std::getenv("TMPDIR");
    std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/zvfuzz-db-XXXXXX";
    if (!mkdtemp(root.data())) std::abort();
    zv_fuzz_remove_root_at_exit(root);
    zvp_set_system_root(root);
    zvp_create_directory_tree("C:\\db");
}

void write_file(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(zvp_map_path("C:\\db\\fuzz.dat").c_str(), "wb");
    if (!f) std::abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

// Seals a digest over [1024, FirstFreeByte) as the header claims, when the
// file holds that range.
void seal(const std::vector<uint8_t>& file) {
    if (file.size() < kZvDbFirstRecord) return;
    const uint64_t ffb = zv_db_get64(file.data() + kZvDbHeaderOffset + 56);
    if (ffb < kZvDbHeaderOffset || ffb > file.size()) return;
    zvp_file* f = zvp_file_open("C:\\db\\fuzz.dat", ZVP_FILE_READ | ZVP_FILE_WRITE, 0, ZVP_OPEN_EXISTING, 0, nullptr);
    if (!f) std::abort();
    uint8_t pt[kZvDbPlaintextSize] = {};
    uint32_t len = 0;
    if (_ComputeFileHash(f, kZvDbHeaderOffset, ffb - kZvDbHeaderOffset, pt + 32, &len) == S_OK) {
        zv_db_put64(pt + 64, len);
        _WriteProtectedData(f, pt);
    }
    zvp_file_close(f);
}

void walk(zvp_file** f, const ZV_DB_FILE_HEADER& h, zv_db_image_ptr image) {
    auto* ctx = new WINIBIO_STORAGE_CONTEXT{};
    ctx->IndexElementCount = h.IndexElementCount;
    ctx->Image = std::move(image);
    std::memcpy(ctx->DatabasePath, kPath.c_str(), (kPath.size() + 1) * sizeof(char16_t));
    WINBIO_IDENTITY any{};
    any.Type = WINBIO_ID_TYPE_WILDCARD;
    any.Value.Wildcard = WINBIO_IDENTITY_WILDCARD;
    uint64_t count = 0;
    _FindAllMatchingRecords(ctx, &any, WINBIO_SUBTYPE_ANY, true, &count);
    if (count != ctx->ResultSet.RecordCount || count > h.TotalRecordCount - h.DeletedRecordCount) std::abort();
    for (uint64_t i = 0; i < count; ++i) {
        ctx->ResultSet.CurrentRecordIndex = i;
        WINBIO_STORAGE_RECORD r{};
        if (zv_db_get_current(ctx, &r) != S_OK) std::abort();  // a checked file reads back whole
        if (r.TemplateBlobSize < 32 || r.SubFactor == 0 || r.SubFactor == 0xFF) std::abort();
    }
    zv_db_query_by_content(ctx, f, WINBIO_SUBTYPE_ANY, nullptr, 0);
    delete ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_up_once();
    if (size == 0) return 0;
    const bool sealed = data[0] & 1;
    std::vector<uint8_t> file;
    if (sealed) {
        file.assign(kZvDbHeaderOffset, 0);
        file.insert(file.end(), data + 1, data + size);
    } else {
        file.assign(data + 1, data + size);
    }
    write_file(file.data(), file.size());
    if (sealed) seal(file);

    // The pure walker on the same bytes must agree with itself, whatever they are.
    if (file.size() >= kZvDbFirstRecord) {
        zv_db_walker w(file.data() + kZvDbHeaderOffset);
        const uint64_t ffb = zv_db_get64(file.data() + kZvDbHeaderOffset + 56);
        const size_t end = ffb < file.size() ? static_cast<size_t>(ffb) : file.size();
        if (end > kZvDbHeaderOffset) w.feed(file.data() + kZvDbHeaderOffset, end - kZvDbHeaderOffset);
        w.finish();
    }

    zvp_file* f = nullptr;
    ZV_DB_FILE_HEADER h{};
    zv_db_image_ptr image;
    const HRESULT hr = _OpenDatabase(kPath, &f, &h, &image);
    if (hr == S_OK) {
        walk(&f, h, std::move(image));
        zvp_file_close(f);
    } else if (hr != WINBIO_E_DATABASE_CORRUPTED) {
        std::abort();  // every bad file opens as corrupted
    }
    return 0;
}
