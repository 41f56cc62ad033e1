// One owner of a system root's reader at a time. zvfp holds this lock for a
// whole command and a daemon for its lifetime, so two programs never run two
// virtual readers over one flash file or interleave changes to one database.
//
// The lock is a write lock (fcntl) on the file "zvfp.lock" in the root. The
// kernel drops it when the holding process ends, however it ends, so a crash
// never leaves the root locked and there is nothing to clean up; the file
// itself is never removed (a waiter may already hold it open). It guards
// processes against each other, not threads of one process: take it once per
// process, at start, and keep this object alive while the reader is in use.
#pragma once
#include <sys/types.h>
#include <functional>
#include <string>

enum class zvfp_lock_result {
    acquired,
    busy,    // another process holds it and the caller did not want to wait
    failed,  // the lock file could not be opened or locked (`why` says so)
};

class zvfp_root_lock {
public:
    zvfp_root_lock() = default;
    zvfp_root_lock(const zvfp_root_lock&) = delete;
    zvfp_root_lock& operator=(const zvfp_root_lock&) = delete;
    ~zvfp_root_lock();

    // Takes the lock of the folder `root`. When another process holds it:
    // with `wait`, calls on_wait(holder pid, 0 when unknown) once and tries
    // again every 100 ms until it is free; without, returns busy and sets
    // *holder. While it waits, keep_waiting(holder) is asked after every try
    // that found the lock busy; when it says no, the wait ends as busy (with
    // *holder set), e.g. because the new holder serves the command itself.
    // The wait polls rather than blocks in the kernel so that the caller can
    // notice who holds the lock meanwhile.
    zvfp_lock_result acquire(const std::string& root, bool wait, const std::function<void(pid_t holder)>& on_wait,
                             pid_t* holder, std::string* why,
                             const std::function<bool(pid_t holder)>& keep_waiting = nullptr);
    void release();
    bool held() const { return fd_ >= 0; }

    // The lock file of a root.
    static std::string path_of(const std::string& root);

private:
    int fd_ = -1;
};
