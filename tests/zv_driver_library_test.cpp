// The driver as it ships: a shared library that exports only its framework
// entry point, loaded by the driver host with dlopen and brought up against
// the virtual reader.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>

#include "library_symbols.h"
#include "vr_reader.h"
#include "zv_device_context.h"
#include "zvp_driver_host.h"
#include "zvp_testing.h"

namespace {

TEST(DriverLibrary, ExportsOnlyTheEntryPoint) {
    EXPECT_EQ(defined_dynamic_symbols(ZV_DRIVER_LIBRARY_PATH), std::set<std::string>{"DriverEntry"});
    void* lib = dlopen(ZV_DRIVER_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_NE(dlsym(lib, "DriverEntry"), nullptr);
    for (const char* hidden : {"_Z27zrWbioDevicePrepareHardwareP14zvp_wdf_device", "zv_log_print",
                               "_Z12zv_log_printhPKcz", "_Z22zv_FindProductFeaturest"})
        EXPECT_EQ(dlsym(lib, hidden), nullptr) << hidden;
    dlclose(lib);
}

TEST(DriverLibrary, HostBringsADeviceUpThroughTheLibrary) {
    zvp_test_environment env{zvp_test_environment::options::auto_advancing()};
    vr_reader reader;
    zvp_driver_host host;
    ASSERT_EQ(host.load_library(ZV_DRIVER_LIBRARY_PATH), STATUS_SUCCESS) << host.last_error();
    zvp_wdf_device* device = nullptr;
    ASSERT_EQ(host.add_device(&reader, &device), STATUS_SUCCESS);
    ASSERT_EQ(host.start_device(device), STATUS_SUCCESS);
    // The context the framework keeps for the device is the library's own.
    auto* ctx = static_cast<DEVICE_CONTEXT*>(zvp_wdf_device_context(device));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->m_SensorStatus.load(), ZV_SENSOR_STATUS_READY);
    {
        std::lock_guard<zv_session_lock_t> g(ctx->m_SessionLock);
        EXPECT_EQ(ctx->m_Session.state, ZV_SESSION_ACTIVE);
    }
    EXPECT_EQ(ctx->m_VersionInfo.mcu_version, reader.config().app_version);
    host.unload();
    EXPECT_FALSE(host.loaded());
    EXPECT_EQ(env.clock().waiters(), 0u);  // the library left no thread behind
}

}  // namespace
