// The shipped driver library answers on its device interface: a handle opened
// by the interface GUID reaches the queue of the library loaded with dlopen,
// with nothing read from the library's insides.
#include <gtest/gtest.h>

#include <cstring>

#include "vr_mcu.h"
#include "vr_reader.h"
#include "zv_bringup.h"
#include "zv_ioctl.h"
#include "zvp_devctl.h"
#include "zvp_driver_host.h"
#include "zvp_testing.h"

namespace {

TEST(DriverLibraryDeviceControl, StatusAttributesAndVersionThroughTheHandle) {
    zvp_test_environment env{zvp_test_environment::options::auto_advancing()};
    vr_reader reader;
    vr_mcu mcu{reader};
    zvp_driver_host host;
    ASSERT_EQ(host.load_library(ZV_DRIVER_LIBRARY_PATH), STATUS_SUCCESS) << host.last_error();
    zvp_wdf_device* device = nullptr;
    ASSERT_EQ(host.add_device(&reader, &device), STATUS_SUCCESS);
    ASSERT_EQ(zvp_device_interface_count(ZV_GUID_DEVINTERFACE_BIOMETRIC_READER), 0u);
    ASSERT_EQ(host.start_device(device), STATUS_SUCCESS);
    zvp_device_handle* h = ZVP_INVALID_DEVICE_HANDLE;
    ASSERT_EQ(zvp_device_open(ZV_GUID_DEVINTERFACE_BIOMETRIC_READER, 0, &h), ERROR_SUCCESS);

    uint8_t diag[20];
    uint32_t bytes = 0;
    ASSERT_EQ(zvp_device_io_control(h, IOCTL_BIOMETRIC_GET_SENSOR_STATUS, nullptr, 0, diag, 20, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, 20u);
    EXPECT_EQ(diag[8], 3);  // ready
    char version[384];
    ASSERT_EQ(zvp_device_io_control(h, IOCTL_BIOMETRIC_GET_VERSION, nullptr, 0, version, 384, &bytes), ERROR_SUCCESS);
    EXPECT_STREQ(version, "5.7.9901.7653");
    EXPECT_EQ(version + 256, reader.config().app_version);
    static uint8_t attributes[1580];
    ASSERT_EQ(zvp_device_io_control(h, IOCTL_BIOMETRIC_GET_ATTRIBUTES, nullptr, 0, attributes, 1580, &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(attributes[0] | attributes[1] << 8, 1580);

    host.unload();  // removal withdraws the interface; the handle stays open but refuses
    EXPECT_EQ(zvp_device_io_control(h, IOCTL_BIOMETRIC_GET_SENSOR_STATUS, nullptr, 0, diag, 20, &bytes),
              ERROR_DEVICE_REMOVED);
    zvp_device_close(h);
    EXPECT_EQ(env.clock().waiters(), 0u);
}

}  // namespace
