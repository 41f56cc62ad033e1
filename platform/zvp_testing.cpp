// A fresh machine for each test: temporary system root, virtual clock,
// in-memory registry, and no state left over from the previous test.
#include "zvp_testing.h"

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "zvp_files.h"
#include "zvp_internal.h"
#include "zvp_process.h"
#include "zvp_status.h"
#include "zvp_usb.h"

void zvp_reset_for_testing() {
    zvp_files_reset();
    zvp_registry_reset();
    zvp_eventlog_reset();
    zvp_sync_reset();
    zvp_usb_reset_faults();
}

zvp_test_environment::zvp_test_environment() : zvp_test_environment(options{}) {}

zvp_test_environment::zvp_test_environment(const options& o)
    : clock_(std::make_unique<zvp_virtual_clock>(o.start_utc_100ns, o.auto_advance)) {
    zvp_reset_for_testing();
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zvtest-XXXXXX";
    if (!mkdtemp(templ.data())) std::abort();  // no test can run without a root
    root_ = templ;
    zvp_set_system_root(root_);
    zvp_reg_use_memory_store(o.memory_registry);
    zvp_clock_install(clock_.get());
    participant_ = std::make_unique<zvp_clock_participant>();
    // Whatever a test ends by name is one of its own children.
    previous_scope_ = zvp_process_scope();
    zvp_process_set_scope(static_cast<uint32_t>(getpid()));
}

zvp_test_environment::~zvp_test_environment() {
    zvp_process_set_scope(previous_scope_);
    participant_.reset();
    zvp_clock_install(nullptr);
    zvp_reset_for_testing();
    zvp_set_system_root("");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

int32_t zvp_reg_seed_value(zvp_reg_hive hive, const std::string& subkey, const std::string& name, uint32_t type,
                           const void* data, uint32_t size) {
    zvp_reg_key* key = nullptr;
    int32_t rc = zvp_reg_create_key(hive, subkey, ZVP_KEY_WRITE, &key);
    if (rc != ERROR_SUCCESS) return rc;
    rc = zvp_reg_set_value(key, name, type, data, size);
    zvp_reg_close_key(key);
    return rc;
}

int32_t zvp_reg_seed_dword(zvp_reg_hive hive, const std::string& subkey, const std::string& name, uint32_t value) {
    return zvp_reg_seed_value(hive, subkey, name, ZVP_REG_DWORD, &value, sizeof value);
}

int32_t zvp_reg_seed_string(zvp_reg_hive hive, const std::string& subkey, const std::string& name,
                            const std::string& value) {
    return zvp_reg_seed_value(hive, subkey, name, ZVP_REG_SZ, value.c_str(), static_cast<uint32_t>(value.size() + 1));
}

namespace {

// PF_EXITING in the kernel's flags word, the ninth field of a task's stat
// line. A thread sets it as it starts to exit, before a joiner wakes, and
// stays listed in /proc for a moment after that on a loaded machine.
constexpr unsigned long kTaskExiting = 0x4;

// A task that is already gone counts as exiting.
bool task_exiting(const char* tid) {
    const std::string path = std::string("/proc/self/task/") + tid + "/stat";
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return true;
    char line[1024];
    const bool read = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!read) return true;
    // The name in parentheses may hold anything, ')' included.
    const char* field = strrchr(line, ')');
    if (!field) return false;
    // After the name: state, ppid, pgrp, session, tty_nr, tpgid, then flags.
    for (int skip = 0; skip < 7 && field; ++skip) field = strchr(field + 1, ' ');
    if (!field) return false;
    char* end = nullptr;
    const unsigned long flags = strtoul(field + 1, &end, 10);
    return end != field + 1 && (flags & kTaskExiting) != 0;
}

}  // namespace

size_t zvp_thread_count_for_testing() {
    // Starts a sanitizer's helper thread, if it has one, before any count.
    static const bool helper_threads_started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)helper_threads_started;
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.' && !task_exiting(e->d_name);
        closedir(d);
    }
    return n;
}

size_t zvp_thread_count_settled_for_testing(size_t expected) {
    size_t n = zvp_thread_count_for_testing();
    for (int i = 0; i < 500 && n != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = zvp_thread_count_for_testing();
    }
    return n;
}

// ThreadSanitizer runs a helper thread of its own once a process has started
// a thread; the first count starts one.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kSanitizerThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr size_t kSanitizerThreads = 1;
#else
constexpr size_t kSanitizerThreads = 0;
#endif
#else
constexpr size_t kSanitizerThreads = 0;
#endif

pid_t zvp_fork_for_testing() {
    const size_t alone = 1 + kSanitizerThreads;
    const size_t threads = zvp_thread_count_settled_for_testing(alone);
    if (threads != alone) {
        fprintf(stderr, "zvp_fork_for_testing: %zu threads run in this process; fork before starting them\n", threads);
        std::abort();
    }
    return fork();
}
