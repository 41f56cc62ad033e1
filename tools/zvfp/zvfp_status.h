// What the driver reports about its device, asked on its device interface
// the way the adapters ask: version texts, sensor attributes, sensor status.
#pragma once

// Prints the report of the first biometric reader interface; 0 when the
// driver answered all three requests, 1 otherwise (each failure is printed).
int zvfp_print_device_status();
// `zvfp status`: brings the stack up, prints the report, shuts it down.
int zvfp_run_status();
