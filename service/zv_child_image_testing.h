// Test support: a child process of the test under an image name of the
// test's choosing (a copy of sleep), the only kind of process a test may
// let the service end by name. Killed and reaped by its pid at the end.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

extern char** environ;

// A child process running a copy of sleep under the given file name, so
// its executable's base name is that name.
class zv_child_image {
public:
    zv_child_image(const std::string& dir, const std::string& name) : path_(dir + "/" + name) {
        std::filesystem::copy_file("/bin/sleep", path_);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
        char seconds[] = "600";
        char* argv[] = {path_.data(), seconds, nullptr};
        if (posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
        // Until the exec is done the child still runs this test's image.
        const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
        for (int i = 0; i < 2000 && pid_ > 0; ++i) {
            std::error_code ec;
            if (std::filesystem::read_symlink(link, ec) == path_) break;
            usleep(1000);
        }
    }
    ~zv_child_image() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // How it ended: the signal that killed it, -1 while it still runs. A
    // blocking call waits at most about 5 s of real time (a child nobody
    // ended fails the test instead of hanging it).
    int ended_by(bool block) {
        int status = 0;
        for (int i = 0; i < (block ? 5000 : 1); ++i) {
            if (i > 0) usleep(1000);
            if (waitpid(pid_, &status, WNOHANG) != pid_) continue;
            reaped_ = true;
            return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        }
        return -1;
    }

private:
    std::string path_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};
