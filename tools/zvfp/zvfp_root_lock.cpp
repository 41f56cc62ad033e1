#include "zvfp_root_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr std::chrono::milliseconds kPollInterval{100};

struct flock whole_file(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;  // start 0, length 0: the whole file
    return fl;
}

// The process holding the lock, 0 when it was released meanwhile (or the
// kernel cannot say).
pid_t holder_of(int fd) {
    struct flock fl = whole_file(F_WRLCK);
    if (fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return 0;
    return fl.l_pid;
}

}  // namespace

zvfp_root_lock::~zvfp_root_lock() { release(); }

std::string zvfp_root_lock::path_of(const std::string& root) { return root + "/zvfp.lock"; }

void zvfp_root_lock::release() {
    if (fd_ >= 0) close(fd_);  // closing the file drops the lock
    fd_ = -1;
}

zvfp_lock_result zvfp_root_lock::acquire(const std::string& root, bool wait,
                                         const std::function<void(pid_t holder)>& on_wait, pid_t* holder,
                                         std::string* why, const std::function<bool(pid_t holder)>& keep_waiting) {
    release();
    if (holder) *holder = 0;
    const std::string path = path_of(root);
    // Opening an existing lock file writes nothing; only the first command
    // on a root creates it (empty).
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = "cannot open the lock file " + path + ": " + std::strerror(errno);
        return zvfp_lock_result::failed;
    }
    struct flock fl = whole_file(F_WRLCK);
    bool said_waiting = false;
    while (fcntl(fd, F_SETLK, &fl) != 0) {
        if (errno == EINTR) continue;
        if (errno != EACCES && errno != EAGAIN) {
            *why = "cannot lock " + path + ": " + std::strerror(errno);
            close(fd);
            return zvfp_lock_result::failed;
        }
        const pid_t other = holder_of(fd);
        const bool give_up = !wait || (said_waiting && keep_waiting && !keep_waiting(other));
        if (give_up) {
            if (holder) *holder = other;
            close(fd);
            return zvfp_lock_result::busy;
        }
        if (!said_waiting && on_wait) on_wait(other);
        said_waiting = true;
        // A poll on the real clock: the holder is another process, and a
        // command-line user waits for it anyway.
        std::this_thread::sleep_for(kPollInterval);
    }
    fd_ = fd;
    return zvfp_lock_result::acquired;
}
