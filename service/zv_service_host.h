// The service process: start-up, the service main routine and the control
// handler of ZerinRpcService.
#pragma once
#include <cstdint>
#include <functional>

#include "zvp_service.h"

inline constexpr const char* ZV_SERVICE_NAME = "ZerinRpcService";
inline constexpr const char* ZV_SERVICE_VERSION = "1.0.0.7653";
// Controls accepted while running: stop, shutdown and pre-shutdown.
inline constexpr uint32_t ZV_SERVICE_ACCEPTED_CONTROLS =
    ZVP_SERVICE_ACCEPT_STOP | ZVP_SERVICE_ACCEPT_SHUTDOWN | ZVP_SERVICE_ACCEPT_PRESHUTDOWN;

// The whole process: log and providers up, notifications registered, the
// dispatcher run until the service stopped (or at once when the process was
// not started by the service manager), everything down again. Returns 0.
int zv_ServiceProcessMain(int argc, char** argv);

void ServiceMain(uint32_t argc, char** argv);
uint32_t ServiceCtrlHandlerEx(uint32_t control, uint32_t event_type, void* event_data, void* context);

// Tests: runs on the service main thread once STOP_PENDING has been reported
// there, before the stop event is closed (empty: nothing).
void zv_service_set_stop_pending_hook_for_testing(std::function<void()> hook);
// Tests: the stop event cannot be created at the next service start.
void zv_service_fail_stop_event_for_testing(bool fail);
