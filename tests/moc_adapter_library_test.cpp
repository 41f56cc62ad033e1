// The adapter library as it ships: it exports the framework's two query
// functions and nothing else, and what they hand out is the library's own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "library_symbols.h"
#include "zvp_testing.h"
#include "zvp_winbio_engine.h"

namespace {

using query_engine_fn = HRESULT (*)(WINBIO_ENGINE_INTERFACE**);
using query_storage_fn = HRESULT (*)(WINBIO_STORAGE_INTERFACE**);

TEST(MocAdapterLibrary, ExportsOnlyTheTwoQueryFunctions) {
    EXPECT_EQ(defined_dynamic_symbols(ZV_ADAPTER_LIBRARY_PATH),
              (std::set<std::string>{"WbioQueryEngineInterface", "WbioQueryStorageInterface"}));

    zvp_test_environment env;
    void* lib = dlopen(ZV_ADAPTER_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* hidden : {"_Z19EngineAdapterAttachP15WINBIO_PIPELINE",
                               "_Z20StorageAdapterAttachP15WINBIO_PIPELINE", "_Z12zv_log_printhPKcz", "zv_log_print"})
        EXPECT_EQ(dlsym(lib, hidden), nullptr) << hidden;
    auto query_engine = reinterpret_cast<query_engine_fn>(dlsym(lib, "WbioQueryEngineInterface"));
    auto query_storage = reinterpret_cast<query_storage_fn>(dlsym(lib, "WbioQueryStorageInterface"));
    ASSERT_NE(query_engine, nullptr);
    ASSERT_NE(query_storage, nullptr);
    EXPECT_EQ(query_engine(nullptr), E_POINTER);
    EXPECT_EQ(query_storage(nullptr), E_POINTER);
    WINBIO_ENGINE_INTERFACE* engine = nullptr;
    WINBIO_STORAGE_INTERFACE* storage = nullptr;
    ASSERT_EQ(query_engine(&engine), S_OK);
    ASSERT_EQ(query_storage(&storage), S_OK);
    EXPECT_EQ(engine->Type, WINBIO_ADAPTER_TYPE_ENGINE);
    EXPECT_EQ(storage->Type, WINBIO_ADAPTER_TYPE_STORAGE);
    dlclose(lib);
}

}  // namespace
