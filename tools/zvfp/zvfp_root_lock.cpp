#include "zvfp_root_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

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
                                         std::string* why) {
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
    while (fcntl(fd, F_SETLK, &fl) != 0) {
        if (errno != EACCES && errno != EAGAIN) {
            *why = "cannot lock " + path + ": " + std::strerror(errno);
            close(fd);
            return zvfp_lock_result::failed;
        }
        const pid_t other = holder_of(fd);
        if (!wait) {
            if (holder) *holder = other;
            close(fd);
            return zvfp_lock_result::busy;
        }
        if (on_wait) on_wait(other);
        // Blocks until the holder releases it or ends; a signal only retries.
        int rc;
        while ((rc = fcntl(fd, F_SETLKW, &fl)) != 0 && errno == EINTR) {
        }
        if (rc == 0) break;
        *why = "cannot lock " + path + ": " + std::strerror(errno);
        close(fd);
        return zvfp_lock_result::failed;
    }
    fd_ = fd;
    return zvfp_lock_result::acquired;
}
