// Test support: the service manager's end of the notification protocol. A
// unix datagram socket at a fresh temporary path, given to the service as
// NOTIFY_SOCKET; each datagram is one status report.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class zv_notify_socket {
public:
    zv_notify_socket() {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zvnotify-XXXXXX";
        if (mkdtemp(templ.data())) dir_ = templ;
        path_ = dir_ + "/notify";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~zv_notify_socket() {
        if (fd_ >= 0) close(fd_);
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    zv_notify_socket(const zv_notify_socket&) = delete;
    zv_notify_socket& operator=(const zv_notify_socket&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // Reads reports until one satisfies done (true) or none arrives for
    // guard_ms of real time (false: the service hung or died). The guard
    // only ends a broken run; nothing waits for it in a passing one.
    bool read_until(const std::function<bool(const std::string&)>& done, int guard_ms = 10000) {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, guard_ms) <= 0) return false;
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return false;
            reports_.emplace_back(buf, static_cast<size_t>(n));
            if (done(reports_.back())) return true;
        }
    }
    // The STATUS= line of every report so far, in order.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const std::string& r : reports_) out.push_back(field(r, "STATUS"));
        return out;
    }
    const std::vector<std::string>& reports() const { return reports_; }

    // The value of NAME= in a report ("" when absent).
    static std::string field(const std::string& report, const std::string& name) {
        size_t pos = 0;
        while (pos < report.size()) {
            size_t end = report.find('\n', pos);
            if (end == std::string::npos) end = report.size();
            const std::string line = report.substr(pos, end - pos);
            if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
            pos = end + 1;
        }
        return "";
    }

private:
    std::string dir_;
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> reports_;
};
