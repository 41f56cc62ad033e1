#include "zvp_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "zvp_status.h"

namespace {

// The dispatcher's wake-up pipe carries 32-bit control codes posted by
// tests and kWake. SIGTERM and the end of the service main are flags, with a
// kWake written after them: the write end does not block, so a full pipe
// drops a posted control but never a stop or the end (a full pipe wakes the
// dispatcher anyway), and a signal handler never waits on its own thread's
// reader.
constexpr uint32_t kWake = 0xFFFFFFFFu;

std::atomic<int> g_wake_fd{-1};  // write end, read by the signal handler
std::atomic<bool> g_stop_signalled{false};
std::atomic<bool> g_main_ended{false};

struct dispatcher_state {
    std::mutex m;
    bool running = false;
    std::string name;
    zvp_handler_ex_fn handler = nullptr;
    void* context = nullptr;
    // The state last reported. A SIGTERM that arrives before the service
    // reported a state past START_PENDING is held (stop_held) and delivered
    // once it reports RUNNING: the service manager sends its stop once and
    // the handler ignores a stop while starting.
    uint32_t reported_state = 0;
    bool stop_held = false;
};

dispatcher_state& dispatcher() {
    static dispatcher_state d;
    return d;
}

// False when the pipe is full (or gone): the code is dropped, as a busy
// service manager would time the control out.
bool post_code(uint32_t code) {
    const int fd = g_wake_fd.load();
    if (fd < 0) return false;
    ssize_t n;
    do {
        n = write(fd, &code, sizeof code);  // 4 bytes: atomic
    } while (n < 0 && errno == EINTR);
    return n == sizeof code;
}

// Stop and shutdown both arrive as SIGTERM; only the flag and the wake-up are
// done here (async-signal-safe), the handler runs on the dispatcher thread.
void on_sigterm(int) {
    const int saved = errno;
    g_stop_signalled.store(true);
    post_code(kWake);
    errno = saved;
}

const char* state_name(uint32_t state) {
    switch (state) {
        case ZVP_SERVICE_STOPPED:
            return "STOPPED";
        case ZVP_SERVICE_START_PENDING:
            return "START_PENDING";
        case ZVP_SERVICE_STOP_PENDING:
            return "STOP_PENDING";
        case ZVP_SERVICE_RUNNING:
            return "RUNNING";
        default:
            return "UNKNOWN";
    }
}

void deliver(uint32_t code) {
    zvp_handler_ex_fn handler;
    void* context;
    {
        dispatcher_state& d = dispatcher();
        std::lock_guard g(d.m);
        handler = d.handler;
        context = d.context;
    }
    if (handler) handler(code, 0, nullptr, context);
}

// A SIGTERM: a stop for the handler, or held while the service starts.
void deliver_stop_signal() {
    {
        dispatcher_state& d = dispatcher();
        std::lock_guard g(d.m);
        if (!d.handler || d.reported_state == 0 || d.reported_state == ZVP_SERVICE_START_PENDING) {
            d.stop_held = true;
            return;
        }
    }
    deliver(ZVP_SERVICE_CONTROL_STOP);
}

// Serves controls until the main ends. The handler runs here, one control at
// a time, as on the service manager's dispatcher thread.
void serve_controls(int read_fd) {
    for (;;) {
        uint32_t code = kWake;
        const ssize_t n = read(read_fd, &code, sizeof code);
        if (n < 0 && errno != EINTR) return;
        if (n == sizeof code && code != kWake) deliver(code);
        if (g_stop_signalled.exchange(false)) deliver_stop_signal();
        if (g_main_ended.load()) return;
    }
}

}  // namespace

struct zvp_service_status_handle {};

bool zvp_service_start_dispatcher(const zvp_service_table_entry* table, int32_t* error) {
    auto fail = [&](int32_t e) {
        if (error) *error = e;
        return false;
    };
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (!socket || !*socket) return fail(ZVP_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    if (!table || !table->name || !table->main) return fail(ERROR_INVALID_PARAMETER);
    dispatcher_state& d = dispatcher();
    int fds[2];
    {
        std::lock_guard g(d.m);
        if (d.running) return fail(ZVP_ERROR_SERVICE_ALREADY_RUNNING);
        if (pipe2(fds, O_CLOEXEC) != 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);  // the read end blocks
        // The pipe is in place before anyone can see the dispatcher running.
        g_wake_fd.store(fds[1]);
        g_stop_signalled.store(false);
        g_main_ended.store(false);
        d.running = true;
        d.name = table->name;
        d.handler = nullptr;
        d.context = nullptr;
        d.reported_state = 0;
        d.stop_held = false;
    }
    struct sigaction sa {
    }, previous{};
    sa.sa_handler = on_sigterm;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: the dispatcher's read returns with EINTR, so a runtime
    // that defers handlers to its next call (a sanitizer) runs this one then.
    sa.sa_flags = 0;
    sigaction(SIGTERM, &sa, &previous);
    sigset_t stop_signal, previous_mask;
    sigemptyset(&stop_signal);
    sigaddset(&stop_signal, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stop_signal, &previous_mask);

    std::string name = table->name;
    std::thread main([main_fn = table->main, name]() mutable {
        char* argv[] = {name.data(), nullptr};
        main_fn(1, argv);
        g_main_ended.store(true);
        post_code(kWake);
    });
    serve_controls(fds[0]);
    main.join();

    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    sigaction(SIGTERM, &previous, nullptr);
    g_wake_fd.store(-1);
    close(fds[1]);
    close(fds[0]);
    {
        std::lock_guard g(d.m);
        d.running = false;
        d.handler = nullptr;
    }
    if (error) *error = ERROR_SUCCESS;
    return true;
}

void zvp_service_block_stop_signal() {
    sigset_t stop_signal;
    sigemptyset(&stop_signal);
    sigaddset(&stop_signal, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signal, nullptr);
}

zvp_service_status_handle* zvp_service_register_handler(const char* name, zvp_handler_ex_fn handler, void* context) {
    static zvp_service_status_handle handle;
    dispatcher_state& d = dispatcher();
    std::lock_guard g(d.m);
    if (!d.running || !name || d.name != name || !handler) return nullptr;
    d.handler = handler;
    d.context = context;
    return &handle;
}

bool zvp_service_set_status(zvp_service_status_handle* handle, const zvp_service_status* s) {
    if (!handle || !s) return false;
    char status[160];
    std::snprintf(status, sizeof status, "STATUS=%s checkpoint=%u wait_hint=%u exit=%u", state_name(s->current_state),
                  s->check_point, s->wait_hint, s->win32_exit_code);
    const unsigned long long extend_usec = static_cast<unsigned long long>(s->wait_hint) * 1000ull;
    int rc;
    switch (s->current_state) {
        case ZVP_SERVICE_RUNNING:
            rc = sd_notifyf(0, "READY=1\n%s", status);
            break;
        case ZVP_SERVICE_STOP_PENDING:
            rc = sd_notifyf(0, "STOPPING=1\nEXTEND_TIMEOUT_USEC=%llu\n%s", extend_usec, status);
            break;
        case ZVP_SERVICE_START_PENDING:
            rc = sd_notifyf(0, "EXTEND_TIMEOUT_USEC=%llu\n%s", extend_usec, status);
            break;
        default:
            rc = sd_notify(0, status);
            break;
    }
    dispatcher_state& d = dispatcher();
    std::lock_guard g(d.m);
    d.reported_state = s->current_state;
    if (s->current_state == ZVP_SERVICE_RUNNING && d.stop_held) {
        d.stop_held = false;
        g_stop_signalled.store(true);
        post_code(kWake);
    }
    return rc >= 0;
}

bool zvp_service_post_control(uint32_t control) {
    if (control == kWake) return false;
    dispatcher_state& d = dispatcher();
    {
        std::lock_guard g(d.m);
        if (!d.running) return false;
    }
    return post_code(control);
}
