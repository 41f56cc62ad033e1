// The adapter libraries as they ship: the standard one exports the
// framework's two query functions, the enhanced one those and the sensor
// query, nothing else; what they hand out is each library's own, and both
// load side by side in one process, each with its own log.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "library_symbols.h"
#include "zv_settings.h"
#include "zvp_files.h"
#include "zvp_testing.h"
#include "zvp_winbio_engine.h"

namespace {

using query_engine_fn = HRESULT (*)(WINBIO_ENGINE_INTERFACE**);
using query_storage_fn = HRESULT (*)(WINBIO_STORAGE_INTERFACE**);

TEST(MocAdapterLibrary, ExportsOnlyTheTwoQueryFunctions) {
    EXPECT_EQ(defined_dynamic_symbols(ZV_ADAPTER_LIBRARY_PATH),
              (std::set<std::string>{"WbioQueryEngineInterface", "WbioQueryStorageInterface"}));

    zvp_test_environment env;
    // RTLD_NOW resolves every reference at load, so an unresolved one fails here with dlerror
    // text. RTLD_LOCAL keeps this library's symbols out of the global namespace, so later lookups
    // see only what it exports itself.
    void* lib = dlopen(ZV_ADAPTER_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // Both the mangled C++ names and the plain C name of the log printer are tried, so none of
    // these symbols can be found under either linkage.
    for (const char* hidden : {"_Z19EngineAdapterAttachP15WINBIO_PIPELINE",
                               "_Z20StorageAdapterAttachP15WINBIO_PIPELINE", "_Z12zv_log_printhPKcz", "zv_log_print"})
        EXPECT_EQ(dlsym(lib, hidden), nullptr) << hidden;
    auto query_engine = reinterpret_cast<query_engine_fn>(dlsym(lib, "WbioQueryEngineInterface"));
    auto query_storage = reinterpret_cast<query_storage_fn>(dlsym(lib, "WbioQueryStorageInterface"));
    ASSERT_NE(query_engine, nullptr);
    ASSERT_NE(query_storage, nullptr);
    // A null out-pointer must be refused with E_POINTER before any table is handed out.
    EXPECT_EQ(query_engine(nullptr), E_POINTER);
    EXPECT_EQ(query_storage(nullptr), E_POINTER);
    WINBIO_ENGINE_INTERFACE* engine = nullptr;
    WINBIO_STORAGE_INTERFACE* storage = nullptr;
    ASSERT_EQ(query_engine(&engine), S_OK);
    ASSERT_EQ(query_storage(&storage), S_OK);
    // Each query hands back a table whose Type matches the adapter it was asked for, so the two
    // functions cannot be swapped.
    EXPECT_EQ(engine->Type, WINBIO_ADAPTER_TYPE_ENGINE);
    EXPECT_EQ(storage->Type, WINBIO_ADAPTER_TYPE_STORAGE);
    dlclose(lib);
}

// Only the dynamic symbol table is inspected here; the enhanced library is never loaded in this
// test.
TEST(MocEssAdapterLibrary, ExportsOnlyTheThreeQueryFunctions) {
    EXPECT_EQ(
        defined_dynamic_symbols(ZV_ESS_ADAPTER_LIBRARY_PATH),
        (std::set<std::string>{"WbioQueryEngineInterface", "WbioQuerySensorInterface", "WbioQueryStorageInterface"}));
}

// Every log file under the root whose name begins with prefix, read whole.
std::string log_text(const std::string& prefix) {
    std::string all;
    std::error_code ec;
    // With the error_code overload, a missing log root leaves the iterator at its end, so the loop
    // never runs and the result is an empty string instead of an exception.
    for (const auto& e : std::filesystem::recursive_directory_iterator(zvp_map_path("C:\\zerinova\\Logs"), ec)) {
        // rfind(prefix, 0) returns 0 only when the name starts with prefix. For example,
        // "FpEssAdapterLog_part1" fails the prefix "FpAdapterLog_part" at its third character, so
        // the two libraries' logs never mix.
        if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
        std::ifstream f(e.path());
        std::stringstream text;
        text << f.rdbuf();
        all += text.str();
    }
    return all;
}

TEST(AdapterLibraries, LoadSideBySideEachWithItsOwnTablesAndLog) {
    zvp_test_environment env;
    zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "fplog", 1);
    zvp_reg_seed_dword(ZVP_HKEY_LOCAL_MACHINE, ZV_SETTINGS_KEY, "adlevel", 2);
    void* moc = dlopen(ZV_ADAPTER_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    void* ess = dlopen(ZV_ESS_ADAPTER_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(moc, nullptr) << dlerror();
    ASSERT_NE(ess, nullptr) << dlerror();
    WINBIO_ENGINE_INTERFACE* tables[2] = {};
    void* libraries[2] = {moc, ess};
    for (int i = 0; i < 2; ++i) {
        auto query = reinterpret_cast<query_engine_fn>(dlsym(libraries[i], "WbioQueryEngineInterface"));
        ASSERT_NE(query, nullptr);
        ASSERT_EQ(query(&tables[i]), S_OK);
    }
    // Distinct tables and distinct Attach entries show that the two libraries did not resolve to
    // one shared copy of the engine.
    EXPECT_NE(tables[0], tables[1]);
    EXPECT_NE(tables[0]->Attach, tables[1]->Attach) << "each library runs its own engine";
    // The standard library must still not expose the sensor query while the enhanced one, which
    // exports it, is loaded beside it.
    EXPECT_EQ(dlsym(moc, "WbioQuerySensorInterface"), nullptr);
    dlclose(ess);
    dlclose(moc);
    const std::string standard = log_text("FpAdapterLog_part"), enhanced = log_text("FpEssAdapterLog_part");
    // Each log is checked both ways: its own tag is present and the other library's tag is absent.
    EXPECT_NE(standard.find("[Adapte]"), std::string::npos) << standard;
    EXPECT_EQ(standard.find("[EssApt]"), std::string::npos);
    EXPECT_NE(enhanced.find("[EssApt]"), std::string::npos) << enhanced;
    EXPECT_EQ(enhanced.find("[Adapte]"), std::string::npos);
}

}  // namespace
