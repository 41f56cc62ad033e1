// Template database: add, query-all (query, walk, read every record back) and
// delete on databases of 10, 1000 and 10000 records, and open (with the
// integrity and structure check) per megabyte of file; each beside the bare
// SHA-256 of the same number of bytes in the same run. Every change rewrites
// the file beside the old one and renames it into place, so add and delete
// cost about one pass over the file plus the flushes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "zv_db_file.h"
#include "zv_storage_adapter.h"
#include "zv_storage_mcu.h"
#include "zvp_files.h"
#include "zvp_testing.h"

namespace {

constexpr uint64_t kRecordSize = 152 + 32;  // a 32-byte template, no payload
const std::u16string kPath = u"C:\\db\\bench.dat";

int32_t accept_one(void*, HANDLE, const uint8_t*) { return 0; }
int32_t accept_all(void*, HANDLE) { return 0; }

void put_record(uint8_t* r, uint32_t seed) {
    zv_db_put64(r + kZvRecSize, kRecordSize);
    zv_db_put32(r + kZvRecIdentity, WINBIO_ID_TYPE_GUID);
    zv_db_put32(r + kZvRecIdentity + 4, seed);
    r[kZvRecSubFactor] = 1;
    zv_db_put64(r + kZvRecTemplateSize, 32);
    zv_db_put64(r + kZvRecStoredSize, 32);
    for (int i = 0; i < 32; ++i) r[152 + i] = static_cast<uint8_t>(seed + i);
}

// A unit with an open database of n records, written directly (adding them
// one by one would rewrite the file n times) and sealed as a writer seals it.
struct bench_unit {
    zvp_test_environment env;
    WINBIO_STORAGE_INTERFACE* si = nullptr;
    WINBIO_PIPELINE pipe{};
    uint64_t file_bytes = 0;

    explicit bench_unit(uint64_t n) {
        zvp_create_directory_tree("C:\\db");
        std::vector<uint8_t> b(kZvDbFirstRecord + n * kRecordSize, 0);
        ZV_DB_FILE_HEADER h{};
        const WINBIO_UUID id{}, format{};
        _InitializeFileHeader(&id, WINBIO_TYPE_FINGERPRINT, &format, 0, &h);
        h.FirstFreeByte = b.size();
        h.TotalRecordCount = n;
        zv_db_encode_header(h, b.data() + kZvDbHeaderOffset);
        for (uint64_t i = 0; i < n; ++i) put_record(b.data() + kZvDbFirstRecord + i * kRecordSize, uint32_t(i + 1));
        std::ofstream(zvp_map_path("C:\\db\\bench.dat"), std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        zvp_file* f =
            zvp_file_open("C:\\db\\bench.dat", ZVP_FILE_READ | ZVP_FILE_WRITE, 0, ZVP_OPEN_EXISTING, 0, nullptr);
        uint8_t pt[kZvDbPlaintextSize] = {};
        uint32_t len = 0;
        if (_ComputeFileHash(f, kZvDbHeaderOffset, b.size() - kZvDbHeaderOffset, pt + 32, &len) != S_OK) std::abort();
        zv_db_put64(pt + 64, len);
        if (_WriteProtectedData(f, pt) != S_OK) std::abort();
        zvp_file_close(f);
        file_bytes = b.size();

        const zv_storage_mcu_ops ops{accept_one, accept_all, nullptr};
        zv_storage_set_mcu_ops(&ops);
        WbioQueryStorageInterface(&si);
        pipe.StorageHandle = INVALID_HANDLE_VALUE;
        pipe.SensorHandle = reinterpret_cast<HANDLE>(1);
        pipe.StorageInterface = si;
        WINBIO_UUID dbid{};
        if (si->Attach(&pipe) != S_OK || si->OpenDatabase(&pipe, &dbid, kPath.c_str(), u"") != S_OK) std::abort();
    }
    ~bench_unit() {
        // Leave without the purge on close: the folder goes with the environment.
        if (pipe.StorageHandle != INVALID_HANDLE_VALUE) zvp_file_close(static_cast<zvp_file*>(pipe.StorageHandle));
        pipe.StorageHandle = INVALID_HANDLE_VALUE;
        si->Detach(&pipe);
        zv_storage_set_mcu_ops(nullptr);
    }

    HRESULT add(uint32_t seed) {
        WINBIO_IDENTITY id{};
        id.Type = WINBIO_ID_TYPE_GUID;
        id.Value.TemplateGuid.data1 = seed;
        uint8_t tmpl[32];
        std::memset(tmpl, seed & 0xFF, sizeof tmpl);
        WINBIO_STORAGE_RECORD r{&id, 1, nullptr, 0, tmpl, sizeof tmpl, nullptr, 0};
        return si->AddRecord(&pipe, &r);
    }
    HRESULT remove(uint32_t seed) {
        WINBIO_IDENTITY id{};
        id.Type = WINBIO_ID_TYPE_GUID;
        id.Value.TemplateGuid.data1 = seed;
        return si->DeleteRecord(&pipe, &id, 1);
    }
};

void BM_Add(benchmark::State& state) {
    bench_unit u(static_cast<uint64_t>(state.range(0)));
    uint32_t seed = 1u << 30;
    for (auto _ : state)
        if (u.add(seed++) != S_OK) state.SkipWithError("add failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * u.file_bytes));
}

void BM_QueryAll(benchmark::State& state) {
    bench_unit u(static_cast<uint64_t>(state.range(0)));
    for (auto _ : state) {
        u.si->ClearContext(&u.pipe);
        if (u.si->QueryByContent(&u.pipe, WINBIO_SUBTYPE_ANY, nullptr, 0) != S_OK) state.SkipWithError("query");
        HRESULT hr = u.si->FirstRecord(&u.pipe);
        while (hr == S_OK) {
            WINBIO_STORAGE_RECORD r{};
            u.si->GetCurrentRecord(&u.pipe, &r);
            benchmark::DoNotOptimize(r.TemplateBlob);
            hr = u.si->NextRecord(&u.pipe);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * u.file_bytes));
}

// Each round deletes one record (timed) and adds it back (not timed), so the
// database keeps its size.
void BM_Delete(benchmark::State& state) {
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    bench_unit u(n);
    uint32_t seed = 1;
    for (auto _ : state) {
        if (u.remove(seed) != S_OK) state.SkipWithError("delete failed");
        state.PauseTiming();
        u.add(seed);
        seed = seed % static_cast<uint32_t>(n) + 1;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * u.file_bytes));
}

// Open with the integrity check, per megabyte of database (range: MB).
void BM_Open(benchmark::State& state) {
    const uint64_t records = (static_cast<uint64_t>(state.range(0)) << 20) / kRecordSize;
    bench_unit u(records);
    zvp_file_close(static_cast<zvp_file*>(u.pipe.StorageHandle));
    u.pipe.StorageHandle = INVALID_HANDLE_VALUE;
    WINBIO_UUID dbid{};
    for (auto _ : state) {
        if (u.si->OpenDatabase(&u.pipe, &dbid, kPath.c_str(), u"") != S_OK) state.SkipWithError("open failed");
        zvp_file_close(static_cast<zvp_file*>(u.pipe.StorageHandle));
        u.pipe.StorageHandle = INVALID_HANDLE_VALUE;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * u.file_bytes));
}

// Baselines: the bare SHA-256 of as many bytes as the database file has.
void sha_of(benchmark::State& state, uint64_t bytes) {
    std::vector<uint8_t> b(bytes, 0x5A);
    uint8_t digest[32];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_Digest(b.data(), b.size(), digest, &len, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
void BM_Sha256_Records(benchmark::State& state) {
    sha_of(state, kZvDbFirstRecord + static_cast<uint64_t>(state.range(0)) * kRecordSize);
}
void BM_Sha256_MB(benchmark::State& state) {
    sha_of(state, kZvDbFirstRecord + ((static_cast<uint64_t>(state.range(0)) << 20) / kRecordSize) * kRecordSize);
}

}  // namespace

BENCHMARK(BM_Add)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryAll)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Delete)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha256_Records)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Open)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha256_MB)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
