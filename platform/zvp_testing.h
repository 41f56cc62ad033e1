// Test support: a fresh machine per fixture. The environment owns a new
// temporary system root, a virtual clock and an in-memory registry, installs
// them for the process, limits process snapshots to this process's
// descendants (zvp_process.h), and on destruction puts everything back and removes
// the folder. One environment at a time per process. The thread that creates
// it takes part in the clock (zvp_clock.h): time moves only while it, too, is
// blocked on the clock, in a wait or in advance_ms(). Create and destroy it on
// the same thread.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include <sys/types.h>

#include "zvp_clock.h"
#include "zvp_registry.h"

class zvp_test_environment {
public:
    struct options {
        // Manual time by default. Opt in where a single thread must run
        // through its own time-outs with nobody to advance the clock.
        bool auto_advance = false;
        bool memory_registry = true;
        uint64_t start_utc_100ns = zvp_virtual_clock::kDefaultStart;
        // The single-threaded shortcut, asked for by name.
        static options auto_advancing() {
            options o;
            o.auto_advance = true;
            return o;
        }
    };
    zvp_test_environment();
    explicit zvp_test_environment(const options& o);
    ~zvp_test_environment();
    zvp_test_environment(const zvp_test_environment&) = delete;
    zvp_test_environment& operator=(const zvp_test_environment&) = delete;

    zvp_virtual_clock& clock() { return *clock_; }
    const std::string& root() const { return root_; }

private:
    std::unique_ptr<zvp_virtual_clock> clock_;
    std::unique_ptr<zvp_clock_participant> participant_;
    std::string root_;
    uint32_t previous_scope_ = 0;
};

// fork() for tests, from a process that runs no thread but the caller's (a
// sanitizer's own helper thread aside): a child of a threaded process may
// inherit a lock that another thread held at that moment (the sanitizers'
// allocators have no fork handler) and hang in its first allocation, and
// ThreadSanitizer ends it at its first thread. Aborts,
// saying why, when other threads run: fork before starting them.
pid_t zvp_fork_for_testing();

// The threads this process runs now (from /proc/self/task), for tests that
// check that nothing is left behind. A thread that is exiting is not counted:
// one just joined can stay listed for a moment on a loaded machine. The first
// call starts and joins one thread, so a sanitizer's own helper thread
// (started with the first thread of a process) is already counted in a
// baseline.
size_t zvp_thread_count_for_testing();
// The thread count once it is back at `expected`, or after five seconds of
// real time: a thread told to end may still run for a moment (one that
// closed its own handle is not joined), while a leaked one never ends.
size_t zvp_thread_count_settled_for_testing(size_t expected);

// Resets process-wide state of the platform between tests: named objects,
// observers, the process-wide USB fault switches, the registry store.
void zvp_reset_for_testing();

// Seeds a registry value of any type, creating the key (tests only). Returns
// a system error code. The string form stores the text with its terminator.
int32_t zvp_reg_seed_value(zvp_reg_hive hive, const std::string& subkey, const std::string& name, uint32_t type,
                           const void* data, uint32_t size);
int32_t zvp_reg_seed_dword(zvp_reg_hive hive, const std::string& subkey, const std::string& name, uint32_t value);
int32_t zvp_reg_seed_string(zvp_reg_hive hive, const std::string& subkey, const std::string& name,
                            const std::string& value);

// Parses text as the file store loads its file (ERROR_SUCCESS or
// ERROR_INVALID_DATA); on success *canonical (optional) receives the text the
// store would write back for it.
int32_t zvp_reg_parse_store_for_testing(const std::string& text, std::string* canonical);
