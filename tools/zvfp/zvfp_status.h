// What the driver reports about its device, asked on its device interface
// the way the adapters ask: version texts, sensor attributes, sensor status.
#pragma once
#include <cstdint>
#include <string>

// Prints the report of the first biometric reader interface; 0 when the
// driver answered all three requests, 1 otherwise (each failure is printed
// on stderr).
int zvfp_print_device_status();
// On stderr: the bring-up failed with this status (and the driver host's
// own error text, when it has one), and what to do next.
void zvfp_report_bring_up_failure(int32_t status, const std::string& host_error);
// `zvfp status`: brings the stack up, prints the report, shuts it down.
int zvfp_run_status();
