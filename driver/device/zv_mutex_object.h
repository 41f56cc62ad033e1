// The command lock: one process-wide, named, recursive mutex held for a whole
// exchange with the MCU by every caller that talks to it, so exactly one
// exchange is in flight at a time. It has no time-out: a command stuck in the
// transport holds the others back until the transport's own time-outs end it.
#pragma once
#include <atomic>
#include <cstdint>

struct zvp_mutex;

class MutexObject {
public:
    MutexObject();
    ~MutexObject();
    MutexObject(const MutexObject&) = delete;
    MutexObject& operator=(const MutexObject&) = delete;

    void lock();
    void unlock();

    uint32_t owner_for_testing() const { return m_OwnerThreadId.load(); }
    uint32_t recursion_for_testing() const { return m_Recursion; }

private:
    zvp_mutex* m_hWin32Mutex = nullptr;
    std::atomic<uint32_t> m_OwnerThreadId{0};
    uint32_t m_Recursion = 0;  // changed only by the owner
};

// The process-wide instance, created on first use.
MutexObject& zv_CommandMutex();

// Holds the command lock for a scope; release() gives it back early, once.
class zv_command_lock_guard {
public:
    explicit zv_command_lock_guard(MutexObject& m = zv_CommandMutex()) : m_(m) { m_.lock(); }
    ~zv_command_lock_guard() { release(); }
    void release() {
        if (held_) {
            held_ = false;
            m_.unlock();
        }
    }
    zv_command_lock_guard(const zv_command_lock_guard&) = delete;
    zv_command_lock_guard& operator=(const zv_command_lock_guard&) = delete;

private:
    MutexObject& m_;
    bool held_ = true;
};
