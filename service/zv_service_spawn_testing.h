// Test support: the service program started as the service manager starts
// it, a child process with NOTIFY_SOCKET and the test's system root in its
// environment (ZV_SERVICE_PROGRAM_PATH names the program).
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern char** environ;

// Starts the program with the given variables added to this environment;
// with hold_stop_signal its SIGTERM starts blocked, so a stop sent at once
// waits, pending, for the program to unblock it; a stderr_path receives its
// standard error.
inline pid_t zv_spawn_service(const std::vector<std::string>& extra, bool hold_stop_signal = false,
                              const std::string& stderr_path = "") {
    std::vector<std::string> vars(extra);
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
            return v.rfind(x.substr(0, x.find('=') + 1), 0) == 0;
        });
        if (!replaced && v.rfind("NOTIFY_SOCKET=", 0) != 0) vars.push_back(v);
    }
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    char program[] = ZV_SERVICE_PROGRAM_PATH;
    char* argv[] = {program, nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (hold_stop_signal) {
        sigset_t stop_signal;
        sigemptyset(&stop_signal);
        sigaddset(&stop_signal, SIGTERM);
        posix_spawnattr_setsigmask(&attr, &stop_signal);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stderr_path.empty())
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program, &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// Waits (real time, at most guard_ms) for the child to end: its exit code,
// or 128 + the signal that ended it. A child still running then is killed
// by its pid and reaped, and -1 is returned, so a hung service fails the
// test instead of hanging it.
inline int zv_wait_exit(pid_t pid, int guard_ms = 10000) {
    int status = 0;
    for (int waited = 0; waited < guard_ms; ++waited) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}
