// Template database: find one record by identity, read every record, add and
// delete on databases of 10, 1000 and 10000 records, each beside SQLite doing
// the same in the same run (a table keyed by identity and sub-factor, WAL,
// synchronous=FULL, one row per transaction for inserts, lookups by primary
// key, read-all by a full scan); and open (with the integrity and structure
// check) per megabyte of file beside the bare SHA-256 of as many bytes.
// Queries are served from the image verified at open, so find and read-all
// cost no system call per record; every change writes the whole new file
// beside the old one and renames it into place, so add and delete cost about
// one pass over the file plus one flush of the file and one of its folder.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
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

WINBIO_IDENTITY identity_of(uint32_t seed) {
    WINBIO_IDENTITY id{};
    id.Type = WINBIO_ID_TYPE_GUID;
    id.Value.TemplateGuid.data1 = seed;
    return id;
}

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
        WINBIO_IDENTITY id = identity_of(seed);
        uint8_t tmpl[32];
        std::memset(tmpl, seed & 0xFF, sizeof tmpl);
        WINBIO_STORAGE_RECORD r{&id, 1, nullptr, 0, tmpl, sizeof tmpl, nullptr, 0};
        return si->AddRecord(&pipe, &r);
    }
    HRESULT remove(uint32_t seed) {
        WINBIO_IDENTITY id = identity_of(seed);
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

// One record found by its identity and finger, and its template read back:
// the storage side of a verify. The identities asked go round the database.
void BM_FindByIdentity(benchmark::State& state) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    bench_unit u(n);
    uint32_t seed = 0;
    for (auto _ : state) {
        seed = seed % n + 1;
        WINBIO_IDENTITY id = identity_of(seed);
        u.si->ClearContext(&u.pipe);
        WINBIO_STORAGE_RECORD r{};
        if (u.si->QueryBySubject(&u.pipe, &id, 1) != S_OK || u.si->FirstRecord(&u.pipe) != S_OK ||
            u.si->GetCurrentRecord(&u.pipe, &r) != S_OK || r.TemplateBlob[0] != static_cast<uint8_t>(seed))
            state.SkipWithError("find failed");
        benchmark::DoNotOptimize(r.TemplateBlob);
    }
}

// Every live record listed and read back (query by content, the walk, each
// record's template): the storage side of an identify.
void BM_ReadAll(benchmark::State& state) {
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
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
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

// SQLite beside the database, on the same disk: one row per record, keyed by
// identity and finger, as the engine would keep them in a general store.
class sqlite_store {
public:
    explicit sqlite_store(uint32_t n) {
        zvp_create_directory_tree("C:\\db");
        const std::string path = zvp_map_path("C:\\db\\bench.sqlite");
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-wal");
        std::filesystem::remove(path + "-shm");
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) std::abort();
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        exec(
            "CREATE TABLE records(identity BLOB NOT NULL, subfactor INTEGER NOT NULL, template BLOB NOT NULL, "
            "payload BLOB, PRIMARY KEY(identity, subfactor)) WITHOUT ROWID");
        insert_ = prepare("INSERT INTO records VALUES(?, ?, ?, NULL)");
        find_ = prepare("SELECT template FROM records WHERE identity = ? AND subfactor = ?");
        all_ = prepare("SELECT identity, subfactor, template, payload FROM records");
        // Filling the table is not measured: one transaction.
        exec("BEGIN");
        for (uint32_t seed = 1; seed <= n; ++seed)
            if (insert(seed) != SQLITE_DONE) std::abort();
        exec("COMMIT");
    }
    ~sqlite_store() {
        sqlite3_finalize(insert_);
        sqlite3_finalize(find_);
        sqlite3_finalize(all_);
        sqlite3_close(db_);
    }

    // Outside a transaction: the row is committed (and synced) on its own.
    int insert(uint32_t seed) {
        const WINBIO_IDENTITY id = identity_of(seed);
        uint8_t tmpl[32];
        for (int i = 0; i < 32; ++i) tmpl[i] = static_cast<uint8_t>(seed + i);
        sqlite3_bind_blob(insert_, 1, &id, sizeof id, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert_, 2, 1);
        sqlite3_bind_blob(insert_, 3, tmpl, sizeof tmpl, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(insert_);
        sqlite3_reset(insert_);
        return rc;
    }
    int remove(uint32_t seed) {
        const WINBIO_IDENTITY id = identity_of(seed);
        sqlite3_stmt* st = prepare("DELETE FROM records WHERE identity = ? AND subfactor = 1");
        sqlite3_bind_blob(st, 1, &id, sizeof id, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        return rc;
    }
    // The template of (seed, finger 1), by primary key; its first byte.
    int find(uint32_t seed) {
        const WINBIO_IDENTITY id = identity_of(seed);
        sqlite3_bind_blob(find_, 1, &id, sizeof id, SQLITE_STATIC);
        sqlite3_bind_int(find_, 2, 1);
        int first = -1;
        if (sqlite3_step(find_) == SQLITE_ROW) first = static_cast<const uint8_t*>(sqlite3_column_blob(find_, 0))[0];
        sqlite3_reset(find_);
        return first;
    }
    // Every row, every column read: the number of rows.
    uint64_t read_all() {
        uint64_t rows = 0;
        while (sqlite3_step(all_) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_blob(all_, 0));
            benchmark::DoNotOptimize(sqlite3_column_int(all_, 1));
            benchmark::DoNotOptimize(sqlite3_column_blob(all_, 2));
            benchmark::DoNotOptimize(sqlite3_column_blob(all_, 3));
            ++rows;
        }
        sqlite3_reset(all_);
        return rows;
    }

private:
    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
        return st;
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* find_ = nullptr;
    sqlite3_stmt* all_ = nullptr;
};

struct sqlite_unit {
    zvp_test_environment env;
    sqlite_store store;
    explicit sqlite_unit(uint32_t n) : store(n) {}
};

void BM_Sqlite_FindByIdentity(benchmark::State& state) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    sqlite_unit u(n);
    uint32_t seed = 0;
    for (auto _ : state) {
        seed = seed % n + 1;
        if (u.store.find(seed) != static_cast<uint8_t>(seed)) state.SkipWithError("find failed");
    }
}

void BM_Sqlite_ReadAll(benchmark::State& state) {
    sqlite_unit u(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state)
        if (u.store.read_all() != static_cast<uint64_t>(state.range(0))) state.SkipWithError("read all failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}

void BM_Sqlite_Insert(benchmark::State& state) {
    sqlite_unit u(static_cast<uint32_t>(state.range(0)));
    uint32_t seed = 1u << 30;
    for (auto _ : state)
        if (u.store.insert(seed++) != SQLITE_DONE) state.SkipWithError("insert failed");
}

// Each round deletes one row (timed) and puts it back (not timed).
void BM_Sqlite_Delete(benchmark::State& state) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    sqlite_unit u(n);
    uint32_t seed = 1;
    for (auto _ : state) {
        if (u.store.remove(seed) != SQLITE_DONE) state.SkipWithError("delete failed");
        state.PauseTiming();
        u.store.insert(seed);
        seed = seed % n + 1;
        state.ResumeTiming();
    }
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

#define ZV_DB_SIZES ->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_FindByIdentity) ZV_DB_SIZES;
BENCHMARK(BM_Sqlite_FindByIdentity) ZV_DB_SIZES;
BENCHMARK(BM_ReadAll) ZV_DB_SIZES;
BENCHMARK(BM_Sqlite_ReadAll) ZV_DB_SIZES;
BENCHMARK(BM_Add) ZV_DB_SIZES;
BENCHMARK(BM_Sqlite_Insert) ZV_DB_SIZES;
BENCHMARK(BM_Delete) ZV_DB_SIZES;
BENCHMARK(BM_Sqlite_Delete) ZV_DB_SIZES;
BENCHMARK(BM_Sha256_Records) ZV_DB_SIZES;
BENCHMARK(BM_Open)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha256_MB)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
