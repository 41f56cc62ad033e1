// The service control manager as a service sees it: the dispatcher, the
// control handler registration and status reports.
//
// On Linux the service runs as a systemd unit of Type=notify. Status reports
// become sd_notify messages: RUNNING is READY=1, STOP_PENDING is STOPPING=1
// with EXTEND_TIMEOUT_USEC set from the wait hint, START_PENDING extends the
// start time-out the same way, and every report carries a STATUS= line with
// the state, checkpoint, wait hint and exit code. Stop and shutdown arrive as
// SIGTERM and reach the handler as a stop control on the dispatcher thread;
// one that arrives while the service starts is held until it reports RUNNING.
// Started outside the service manager (no NOTIFY_SOCKET), the dispatcher
// fails at once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
#pragma once
#include <cstdint>

inline constexpr uint32_t ZVP_SERVICE_WIN32_OWN_PROCESS = 0x10;

enum zvp_service_state : uint32_t {
    ZVP_SERVICE_STOPPED = 1,
    ZVP_SERVICE_START_PENDING = 2,
    ZVP_SERVICE_STOP_PENDING = 3,
    ZVP_SERVICE_RUNNING = 4,
};

enum zvp_service_control : uint32_t {
    ZVP_SERVICE_CONTROL_STOP = 1,
    ZVP_SERVICE_CONTROL_INTERROGATE = 4,
    ZVP_SERVICE_CONTROL_SHUTDOWN = 5,
    ZVP_SERVICE_CONTROL_PRESHUTDOWN = 15,
};

inline constexpr uint32_t ZVP_SERVICE_ACCEPT_STOP = 0x1;
inline constexpr uint32_t ZVP_SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr uint32_t ZVP_SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

inline constexpr int32_t ZVP_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr int32_t ZVP_ERROR_SERVICE_ALREADY_RUNNING = 1056;

struct zvp_service_status {
    uint32_t service_type;
    uint32_t current_state;
    uint32_t controls_accepted;
    uint32_t win32_exit_code;
    uint32_t service_specific_exit_code;
    uint32_t check_point;
    uint32_t wait_hint;  // ms
};

using zvp_service_main_fn = void (*)(uint32_t argc, char** argv);
using zvp_handler_ex_fn = uint32_t (*)(uint32_t control, uint32_t event_type, void* event_data, void* context);

struct zvp_service_table_entry {
    const char* name;
    zvp_service_main_fn main;
};

// Call first in the program's main, before any thread starts: every thread
// then inherits a blocked SIGTERM, and the dispatcher alone unblocks it, so
// a stop is handled on the dispatcher's thread whichever thread the platform
// started before it (a sanitizer may hold a signal back from a thread
// blocked elsewhere).
void zvp_service_block_stop_signal();

// Runs the first entry's main on its own thread and serves controls on the
// calling thread until that main returns. False (and *error) when the
// process was not started by the service manager or a dispatcher already runs.
bool zvp_service_start_dispatcher(const zvp_service_table_entry* table, int32_t* error = nullptr);

struct zvp_service_status_handle;
// Registers the control handler of the running service (the name must be the
// dispatched service's); nullptr when there is none.
zvp_service_status_handle* zvp_service_register_handler(const char* name, zvp_handler_ex_fn handler, void* context);
bool zvp_service_set_status(zvp_service_status_handle* handle, const zvp_service_status* status);

// Delivers a control to the running service's handler on the dispatcher
// thread, as the service manager would (interrogate, pre-shutdown; tests).
// False when no dispatcher runs or too many controls wait (it is dropped).
// Never blocks, so the handler itself may post.
bool zvp_service_post_control(uint32_t control);
