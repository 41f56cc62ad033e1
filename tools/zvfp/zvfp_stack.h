// The stack zvfp runs: a system root that keeps its state between commands,
// the settings an installation writes, the driver's log, and the virtual
// reader attached to a framework device.
#pragma once
#include <memory>
#include <string>

#include "vr_reader.h"
#include "zv_usb_obj.h"
#include "zvp_usb.h"

// Writes the settings an installation leaves behind (HTML log on, driver log
// threshold) when they are absent, then starts the driver's log.
void zvfp_install_and_start_log();
void zvfp_stop_log();
// The host path of today's driver log files, or "" when none was written.
std::string zvfp_driver_log_path();

// The reader on the far end of a framework device, with the driver's USB object opened on it.
struct zvfp_link {
    vr_reader reader;
    zvp_wdf_device* device = nullptr;
    ZV_USB_OBJ usb;
    zv_transport_session_t session{};
    zv_session_lock_t session_lock;

    explicit zvfp_link(vr_config config);
    ~zvfp_link();
    NTSTATUS open();
};
