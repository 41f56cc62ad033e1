// Two readers in one process, through the shipped driver library: the fault
// switches of one device (framework objects of the device on one reader, and
// the reader's own transfer faults) fault that device alone, and the other
// keeps working. Time runs on the auto-advancing virtual clock (bring-up
// sleeps on the caller's thread).
#include <gtest/gtest.h>

#include <array>

#include "vr_mcu.h"
#include "vr_reader.h"
#include "zv_bringup.h"
#include "zv_ioctl.h"
#include "zvp_devctl.h"
#include "zvp_driver_host.h"
#include "zvp_testing.h"
#include "zvp_usb.h"

namespace {

// One reader with its MCU model; its USB status names it by the suspend
// count, so an answer shows which reader gave it.
struct reader_unit {
    explicit reader_unit(uint8_t id) { mcu.state().usb_status[12] = id; }
    vr_reader reader;
    vr_mcu mcu{reader};
    zvp_wdf_device* device = nullptr;
    zvp_device_handle* handle = nullptr;
};

class TwoReaders : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(host_.load_library(ZV_DRIVER_LIBRARY_PATH), STATUS_SUCCESS); }
    void TearDown() override {
        for (reader_unit* u : {&a_, &b_})
            if (u->handle) zvp_device_close(u->handle);
        host_.unload();
    }

    void add_and_start(reader_unit& u) {
        ASSERT_EQ(host_.add_device(&u.reader, &u.device), STATUS_SUCCESS);
        ASSERT_EQ(host_.start_device(u.device), STATUS_SUCCESS);
        // Interfaces are published in the order the devices first start.
        const uint32_t index = zvp_device_interface_count(ZV_GUID_DEVINTERFACE_BIOMETRIC_READER) - 1;
        ASSERT_EQ(zvp_device_open(ZV_GUID_DEVINTERFACE_BIOMETRIC_READER, index, &u.handle), ERROR_SUCCESS);
    }
    // The USB status through the device's handle: the reader's id, or -1 when
    // the call failed.
    static int usb_status(reader_unit& u) {
        std::array<uint8_t, 30> out{};
        uint32_t n = 0;
        const int32_t rc = zvp_device_io_control(u.handle, IOCTL_BIOMETRIC_GET_USB_STATUS, nullptr, 0, out.data(),
                                                 static_cast<uint32_t>(out.size()), &n);
        return rc == ERROR_SUCCESS && n == out.size() ? out[12] : -1;
    }

    zvp_test_environment env_{zvp_test_environment::options::auto_advancing()};
    reader_unit a_{0xA1};
    reader_unit b_{0xB2};
    zvp_driver_host host_;
};

// Bring-up: each switch fails its own device's object only; the other
// device is added and started as if nothing was armed.
TEST_F(TwoReaders, BringUpFaultOfOneReaderLeavesTheOtherUp) {
    zvp_usb_fault(&b_.reader, ZVP_FAULT_WDF_DEVICE_CREATE, 1, STATUS_INSUFFICIENT_RESOURCES);
    zvp_usb_fault(&a_.reader, ZVP_FAULT_DEVICE_CREATE, 1, STATUS_INSUFFICIENT_RESOURCES);

    ASSERT_EQ(host_.add_device(&a_.reader, &a_.device), STATUS_SUCCESS);
    EXPECT_NE(host_.start_device(a_.device), STATUS_SUCCESS);  // its USB target could not be made
    EXPECT_FALSE(host_.started(a_.device));
    EXPECT_EQ(host_.add_device(&b_.reader, &b_.device), STATUS_INSUFFICIENT_RESOURCES);

    // Each switch fired once: the second tries succeed, and b comes up whole.
    add_and_start(b_);
    EXPECT_EQ(usb_status(b_), 0xB2);
    EXPECT_EQ(b_.reader.secure_sessions(), 1u);
    EXPECT_EQ(host_.start_device(a_.device), STATUS_SUCCESS);
    EXPECT_EQ(a_.reader.secure_sessions(), 1u);
}

// At run time: a switch of one device is counted only by that device's
// calls, however many the other makes in between.
TEST_F(TwoReaders, RunTimeFaultsOfOneReaderSpareTheOther) {
    add_and_start(a_);
    add_and_start(b_);
    ASSERT_EQ(usb_status(a_), 0xA1);
    ASSERT_EQ(usb_status(b_), 0xB2);

    struct platform_case {
        zvp_usb_fault_point point;
        const char* name;
    } const cases[] = {
        {ZVP_FAULT_REQUEST_CREATE, "request"},
        {ZVP_FAULT_MEMORY_CREATE, "memory"},
        {ZVP_FAULT_MEMORY_COPY, "memory copy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvp_usb_fault(&a_.reader, c.point, 1, STATUS_INSUFFICIENT_RESOURCES);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(usb_status(b_), 0xB2);
        EXPECT_EQ(usb_status(a_), -1);
        EXPECT_EQ(usb_status(a_), 0xA1);  // the switch fired once
        EXPECT_EQ(usb_status(b_), 0xB2);
    }

    // A switch armed and cleared on one device never fires; the
    // process-wide switch is still counted by any device.
    zvp_usb_fault(&b_.reader, ZVP_FAULT_REQUEST_CREATE, 1, STATUS_INSUFFICIENT_RESOURCES);
    zvp_usb_reset_faults(&b_.reader);
    EXPECT_EQ(usb_status(b_), 0xB2);
    zvp_usb_fault(ZVP_FAULT_REQUEST_CREATE, 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(usb_status(b_), -1);
    EXPECT_EQ(usb_status(a_), 0xA1);

    // The reader's own transfer faults are its own too.
    a_.reader.faults().stop_answering = true;
    EXPECT_EQ(usb_status(a_), -1);
    EXPECT_EQ(usb_status(b_), 0xB2);
    a_.reader.faults().stop_answering = false;
}

}  // namespace
