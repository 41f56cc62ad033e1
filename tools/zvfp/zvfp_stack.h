// The stack zvfp runs: a system root that keeps its state between commands,
// the settings and keys an installation writes, and the driver library
// hosted against the virtual reader.
#pragma once
#include <string>

#include "vr_mcu.h"
#include "vr_moc.h"
#include "vr_reader.h"
#include "vr_touch.h"
#include "zvp_driver_host.h"

// Writes what an installation leaves behind when absent: the settings (HTML
// log on, driver log threshold) and the driver's realm key.
void zvfp_install();
// The host path of today's driver log files, or "" when none was written.
std::string zvfp_driver_log_path();
// The driver library: next to the executable, else where the build put it.
std::string zvfp_driver_library_path();
// The adapter library, found the same way.
std::string zvfp_adapter_library_path();

// The driver library loaded in a driver host, with one device added for the
// virtual reader. The driver starts and closes its own log.
struct zvfp_device {
    vr_reader reader;
    vr_mcu mcu{reader};      // the MCU's command vocabulary on the reader
    vr_touch touch{reader};  // the sensor: which finger is down
    vr_moc moc;              // the template store, kept in the reader's flash
    zvp_driver_host host;
    zvp_wdf_device* device = nullptr;
    // What the host sees as the USB function: the reader itself unless set
    // (a benchmark puts a modelled link between the two).
    zvp_usb_function* link = nullptr;

    explicit zvfp_device(vr_config config);
    ~zvfp_device();
    // Loads the library, adds the device and starts it (prepare hardware, D0).
    NTSTATUS bring_up(const std::string& library);
    // Removes the device and unloads the driver.
    void shut_down();
};
