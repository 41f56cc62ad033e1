/*
 * Runs the service process: sets up logging, the health monitor and the power notifications, hands
 * control to the dispatcher (which calls ServiceMain), and tears everything down when the
 * dispatcher returns. ServiceMain reports START_PENDING, creates the stop event, reports RUNNING
 * and blocks on that event. ServiceCtrlHandlerEx runs on the dispatcher thread, reports
 * STOP_PENDING and signals the event. Every status report is made under g_service.m, so the
 * handler and the main routine never report at once. Two test hooks let a test act during the stop
 * or make the stop event fail to be created.
 */
#include "zv_service_host.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "zv_health_monitor.h"
#include "zv_log.h"
#include "zv_power_handlers.h"
#include "zv_settings.h"
#include "zvp_clock.h"
#include "zvp_status.h"
#include "zvp_sync.h"

namespace {

// What the handler (dispatcher thread) and the service main share. The
// handler only signals the stop event; the main closes it after its wait
// returned, so the handler never sees a closed handle (it only acts while
// RUNNING, and RUNNING ends before the wait returns).
struct service_state {
    std::mutex m;
    zvp_service_status_handle* handle = nullptr;
    zvp_service_status status{};
    zvp_event* stop_event = nullptr;
    // The tick of the first accepted stop control, 0 until then; the elapsed-time lines are
    // skipped while it is 0.
    uint64_t stop_request_tick = 0;
};

service_state g_service;
// Guards only the hook, so the hook runs without g_service.m held and can send controls, which
// take that lock, without deadlock.
std::mutex g_hook_m;
std::function<void()> g_stop_pending_hook;
bool g_fail_stop_event = false;

// Reports the status with the given fields; call with g_service.m held.
void report_locked(uint32_t state, uint32_t exit_code, uint32_t wait_hint) {
    // Every field but check_point is rewritten on each report; callers set check_point themselves.
    zvp_service_status& s = g_service.status;
    s.service_type = ZVP_SERVICE_WIN32_OWN_PROCESS;
    s.current_state = state;
    s.controls_accepted = ZV_SERVICE_ACCEPTED_CONTROLS;
    s.win32_exit_code = exit_code;
    s.service_specific_exit_code = 0;
    s.wait_hint = wait_hint;
    zvp_service_set_status(g_service.handle, &s);
}

void report(uint32_t state, uint32_t exit_code, uint32_t check_point, uint32_t wait_hint) {
    std::lock_guard g(g_service.m);
    g_service.status.check_point = check_point;
    report_locked(state, exit_code, wait_hint);
}

}  // namespace

uint32_t ServiceCtrlHandlerEx(uint32_t control, uint32_t, void*, void*) {
    ZV_LOG_I("ServiceCtrlHandlerEx: dwControl=%u", control);
    switch (control) {
        case ZVP_SERVICE_CONTROL_STOP:
        case ZVP_SERVICE_CONTROL_SHUTDOWN:
        case ZVP_SERVICE_CONTROL_PRESHUTDOWN: {
            std::lock_guard g(g_service.m);
            // Only the first stop control while RUNNING counts; later ones, arriving during
            // STOP_PENDING, neither signal again nor move the tick.
            if (g_service.status.current_state != ZVP_SERVICE_RUNNING) break;
            g_service.stop_request_tick = zvp_tick_ms();
            ZV_LOG_M("SERVICE_CONTROL_STOP/SHUTDOWN/PRESHUTDOWN received, tick=%llu",
                     static_cast<unsigned long long>(g_service.stop_request_tick));
            // check_point goes from 0 (set with RUNNING) to 1 here, and to 2 when the main routine
            // reports STOP_PENDING again after its wait.
            ++g_service.status.check_point;
            report_locked(ZVP_SERVICE_STOP_PENDING, 0, 5000);
            zvp_event_set(g_service.stop_event);
            break;
        }
        case ZVP_SERVICE_CONTROL_INTERROGATE: {
            std::lock_guard g(g_service.m);
            // Re-sends the last status unchanged.
            zvp_service_set_status(g_service.handle, &g_service.status);
            break;
        }
        default:
            break;
    }
    // Every control, handled or not, returns success.
    return ERROR_SUCCESS;
}

void ServiceMain(uint32_t, char**) {
    zvp_service_status_handle* handle = zvp_service_register_handler(ZV_SERVICE_NAME, ServiceCtrlHandlerEx, nullptr);
    if (!handle) return;
    {
        std::lock_guard g(g_service.m);
        g_service.handle = handle;
        // The state is global, so a second start in the same process begins from a zeroed status
        // and tick.
        g_service.status = {};
        g_service.stop_request_tick = 0;
    }
    report(ZVP_SERVICE_START_PENDING, 0, 1, 3000);

    int32_t error = ERROR_SUCCESS;
    zvp_event* stop = g_fail_stop_event ? nullptr : zvp_event_create(true, false, nullptr, &error);
    if (!stop) {
        // A failed create that leaves no error code, as with the test switch, reports
        // ERROR_NOT_ENOUGH_MEMORY.
        report(ZVP_SERVICE_STOPPED, static_cast<uint32_t>(error ? error : ERROR_NOT_ENOUGH_MEMORY), 0, 0);
        return;
    }
    {
        // The event is stored under the same lock as RUNNING is reported, so a handler that sees
        // RUNNING always finds the event.
        std::lock_guard g(g_service.m);
        g_service.stop_event = stop;
        g_service.status.check_point = 0;
        report_locked(ZVP_SERVICE_RUNNING, 0, 0);
    }
    ZV_LOG_M("SERVICE_RUNNING");

    zvp_event_wait(stop, ZVP_INFINITE);

    ZV_LOG_M("SERVICE_STOP_PENDING (event signaled)");
    uint64_t stop_tick;
    {
        std::lock_guard g(g_service.m);
        ++g_service.status.check_point;
        report_locked(ZVP_SERVICE_STOP_PENDING, 0, 5000);
        stop_tick = g_service.stop_request_tick;
    }
    {
        std::lock_guard g(g_hook_m);
        if (g_stop_pending_hook) g_stop_pending_hook();
    }
    if (stop_tick != 0)
        ZV_LOG_M("Threads exited, elapsed since stop request = %llu ms",
                 static_cast<unsigned long long>(zvp_tick_ms() - stop_tick));
    {
        std::lock_guard g(g_service.m);
        g_service.stop_event = nullptr;
    }
    zvp_event_close(stop);
    if (stop_tick != 0)
        ZV_LOG_M("SERVICE_STOPPED, total stop time = %llu ms",
                 static_cast<unsigned long long>(zvp_tick_ms() - stop_tick));
    report(ZVP_SERVICE_STOPPED, 0, 0, 0);
    ZV_LOG_M("SERVICE_STOPPED");
}

int zv_ServiceProcessMain(int argc, char**) {
    zv_log_init();
    zv_event_register();
    zv_trace_register();
    ZV_LOG_M("%s", ZV_SERVICE_VERSION);
    ZV_LOG_I("Process start: PID=%lu, argc=%d", static_cast<unsigned long>(getpid()), argc);
    ZV_LOG_I("Tick=%llu", static_cast<unsigned long long>(zvp_tick_ms()));
    // The restart lock exists before any notification can use it.
    zv_health_monitor_init();
    zv_PowerNotificationInit();
    zv_PowerResumeNotificationInit();

    const zvp_service_table_entry table{ZV_SERVICE_NAME, ServiceMain};
    int32_t error = ERROR_SUCCESS;
    // Started from a console the process ends at once, as it must; say why
    // where the person who started it looks (the log may well be off).
    if (!zvp_service_start_dispatcher(&table, &error) && error == ZVP_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
        std::fprintf(stderr,
                     "%s: not started by the service manager (no NOTIFY_SOCKET); start it as its systemd unit\n",
                     ZV_SERVICE_NAME);

    // Power callbacks are unregistered first, so none can log after the log closes; the health
    // monitor goes last, once no notification can reach it.
    zv_power_notifications_term();
    zv_log_set_logging_off();
    zv_log_close();
    zv_event_unregister();
    zv_trace_unregister();
    zv_health_monitor_term();
    // Returns 0 whatever the dispatcher reported.
    return 0;
}

void zv_service_set_stop_pending_hook_for_testing(std::function<void()> hook) {
    std::lock_guard g(g_hook_m);
    g_stop_pending_hook = std::move(hook);
}

// A plain bool read once per start, so set it before the service starts.
void zv_service_fail_stop_event_for_testing(bool fail) { g_fail_stop_event = fail; }
