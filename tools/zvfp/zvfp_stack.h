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

// Writes what an installation leaves behind when absent: the settings
// (driver log threshold, capture mode) and the driver's realm key. Once they
// exist it writes nothing. The HTML log stays off unless turned on.
void zvfp_install();
// The file log switch (`fplog` in the settings key): on only when it is 1.
bool zvfp_file_log_on();
// Sets the switch for every later command; false when the settings key
// cannot be written.
bool zvfp_set_file_log(bool on);
// Removes the log's day folders (<log directory>/yyyymmdd) older than the
// last `keep_days` days, today included, in the default log directory and
// in the driver's LogDirectory when set. Nothing else is touched.
void zvfp_prune_logs(int keep_days);
constexpr int kZvfpLogDaysKept = 7;
// The host path of today's driver log files, or "" when none was written.
std::string zvfp_driver_log_path();
// The driver library: next to the executable, else where the build put it.
std::string zvfp_driver_library_path();
// The adapter library the fingerprint commands load: the standard one
// (ZerinMocAdapter) unless the enhanced-sign-in-security one
// (ZerinMocEssAdapter) was selected (--adapter ess). Each keeps its own
// database in the system root; the reader is shared, so the library whose
// database names no templates clears the reader when it comes up, as a
// unit set up anew would.
enum class zvfp_adapter { moc, ess };
void zvfp_select_adapter(zvfp_adapter adapter);
zvfp_adapter zvfp_selected_adapter();
// The selected adapter library, found the same way.
std::string zvfp_adapter_library_path();

// The driver library loaded in a driver host, with one device added for the
// virtual reader. The driver starts and closes its own log.
struct zvfp_device {
    vr_reader reader;
    vr_mcu mcu{reader};      // the MCU's command vocabulary on the reader
    vr_touch touch{reader};  // the sensor: which finger is down
    vr_moc moc;              // the template store, kept in the reader's flash
    zvp_driver_host host;
    zvp_wdf_device* device = nullptr;  // the device there now, after any restart
    size_t restarts = 0;               // re-enumerations the last bring-up followed
    // What the host sees as the USB function: the reader itself unless set
    // (a benchmark puts a modelled link between the two).
    zvp_usb_function* link = nullptr;

    explicit zvfp_device(vr_config config);
    ~zvfp_device();
    // Loads the library, adds the device and starts it (prepare hardware, D0),
    // then follows the reader's restarts (a firmware update) to the device
    // that stays; the status is the first start's.
    NTSTATUS bring_up(const std::string& library);
    // Removes the device and unloads the driver.
    void shut_down();
};
