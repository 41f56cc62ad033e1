// zvfpd as the tests meet it: a private dbus-daemon (its own configuration
// in a temporary folder, with the shipped policy file included), a
// temporary system root, zvfpd started on that bus, outside tools (busctl,
// dbus-send, pamtester) run as child processes, and a small sd-bus client
// for the steps that must stay on one connection (a claim lasts as long as
// its connection). Every process started here is ended by its own pid.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zvfpd_names.h"

namespace zvfpd_test {

namespace fs = std::filesystem;

struct run_result {
    int code = -1;
    std::string out, err;
};

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A client on its own connection: calls with their error names, and the
// status signals the daemon sends it.
class bus_client {
public:
    explicit bus_client(const std::string& address) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        ok_ = sd_bus_start(bus_) >= 0;
        for (const char* s : {"EnrollStatus", "VerifyStatus", "IdentifyStatus"})
            sd_bus_match_signal(bus_, nullptr, nullptr, ZVFPD_DEVICE_PATH, ZVFPD_DEVICE_INTERFACE, s, on_signal, this);
    }
    ~bus_client() { close(); }
    bus_client(const bus_client&) = delete;
    bus_client& operator=(const bus_client&) = delete;
    bool ok() const { return ok_; }
    void close() { bus_ = sd_bus_flush_close_unref(bus_); }

    // The error name, "" on success.
    std::string call(const char* member, const char* arg = nullptr) {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = arg ? sd_bus_call_method(bus_, ZVFPD_BUS_NAME, ZVFPD_DEVICE_PATH, ZVFPD_DEVICE_INTERFACE, member,
                                               &e, &reply, "s", arg)
                          : sd_bus_call_method(bus_, ZVFPD_BUS_NAME, ZVFPD_DEVICE_PATH, ZVFPD_DEVICE_INTERFACE, member,
                                               &e, &reply, "");
        std::string name = r < 0 ? (e.name ? e.name : "failed") : "";
        sd_bus_message_unref(reply);
        sd_bus_error_free(&e);
        return name;
    }
    // A status signal from this client, to everyone listening.
    bool emit(const char* member, const char* result, bool done) {
        return sd_bus_emit_signal(bus_, ZVFPD_DEVICE_PATH, ZVFPD_DEVICE_INTERFACE, member, "sb", result,
                                  done ? 1 : 0) >= 0 &&
               sd_bus_flush(bus_) >= 0;
    }
    // The same, sent straight to every other connection on the bus: the
    // bus delivers a signal with a destination whatever that client's match
    // rules say. The number of connections it reached.
    int emit_to_everyone(const char* member, const char* result, bool done) {
        return send_to_everyone(ZVFPD_DEVICE_PATH, ZVFPD_DEVICE_INTERFACE, member, [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "sb", result, done ? 1 : 0);
        });
    }
    // A forged word of the bus itself: `name` has left its owner `old_owner`.
    int forge_owner_gone(const char* name, const std::string& old_owner) {
        return send_to_everyone(
            "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            [&](sd_bus_message* m) { return sd_bus_message_append(m, "sss", name, old_owner.c_str(), ""); });
    }
    std::string unique_name() {
        const char* own = nullptr;
        return sd_bus_get_unique_name(bus_, &own) >= 0 && own ? own : "";
    }
    // The unique name owning `name`, "" when none.
    std::string owner_of(const char* name) {
        sd_bus_message* reply = nullptr;
        const char* owner = nullptr;
        std::string got;
        if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", nullptr, &reply, "s", name) >= 0 &&
            sd_bus_message_read(reply, "s", &owner) >= 0 && owner)
            got = owner;
        sd_bus_message_unref(reply);
        return got;
    }
    // The next status signal ("member result done"), "" after `seconds`.
    std::string next_status(double seconds = 20) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (statuses_.empty()) {
            if (sd_bus_process(bus_, nullptr) > 0) continue;
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= std::chrono::seconds(0)) return "";
            sd_bus_wait(bus_, std::chrono::duration_cast<std::chrono::microseconds>(left).count());
        }
        std::string s = statuses_.front();
        statuses_.erase(statuses_.begin());
        return s;
    }

private:
    template <typename Fill>
    int send_to_everyone(const char* path, const char* interface, const char* member, const Fill& fill) {
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ListNames", nullptr, &reply, "") < 0)
            return 0;
        const char* own = nullptr;
        sd_bus_get_unique_name(bus_, &own);
        int sent = 0;
        const char* name = nullptr;
        if (sd_bus_message_enter_container(reply, 'a', "s") >= 0)
            while (sd_bus_message_read(reply, "s", &name) > 0) {
                if (name[0] != ':' || (own && std::strcmp(name, own) == 0)) continue;
                sd_bus_message* m = nullptr;
                if (sd_bus_message_new_signal(bus_, &m, path, interface, member) >= 0 &&
                    sd_bus_message_set_destination(m, name) >= 0 && fill(m) >= 0 && sd_bus_send(bus_, m, nullptr) >= 0)
                    ++sent;
                sd_bus_message_unref(m);
            }
        sd_bus_message_unref(reply);
        sd_bus_flush(bus_);
        return sent;
    }
    static int on_signal(sd_bus_message* m, void* self, sd_bus_error*) {
        const char* result = nullptr;
        int done = 0;
        if (sd_bus_message_read(m, "sb", &result, &done) >= 0)
            static_cast<bus_client*>(self)->statuses_.push_back(std::string(sd_bus_message_get_member(m)) + " " +
                                                                result + (done ? " done" : ""));
        return 0;
    }
    sd_bus* bus_ = nullptr;
    bool ok_ = false;
    std::vector<std::string> statuses_;
};

class ZvfpdBus : public ::testing::Test {
protected:
    void SetUp() override {
        // The scenarios act for other users (root for alice, a client as
        // nobody), as the daemon does on a real system.
        if (geteuid() != 0) GTEST_SKIP() << "needs root: clients act for other users";
        for (const char* tool : {"dbus-daemon", "busctl", "dbus-send", "pamtester"})
            if (run_quiet({"sh", "-c", std::string("command -v ") + tool}) != 0)
                GTEST_SKIP() << tool << " is missing (bash scripts/deps.sh installs it)";
        char tmpl[] = "/tmp/zvfpd-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Another uid's client must reach the bus socket.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        root_ = dir_ / "root";
        fs::create_directories(root_);
        address_ = "unix:path=" + (dir_ / "bus").string();
        std::ofstream(dir_ / "bus.conf") << bus_config();
        std::string line;
        bus_pid_ = spawn(
            {"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=1"}, &line);
        ASSERT_GT(bus_pid_, 0);
        ASSERT_TRUE(has(line, "unix:path=")) << line;
    }
    void TearDown() override {
        for (pid_t pid : {daemon_pid_, bus_pid_})
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    static int run_quiet(const std::vector<std::string>& argv) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The system bus's rules, the shipped policy file included.
    std::string bus_config() const {
        return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><auth>EXTERNAL</auth><listen>" +
               address_ +
               "</listen>\n"
               "<policy context=\"default\"><allow user=\"*\"/><deny own=\"*\"/><deny send_type=\"method_call\"/>"
               "<allow send_type=\"signal\"/>"
               "<allow send_requested_reply=\"true\" send_type=\"method_return\"/>"
               "<allow send_requested_reply=\"true\" send_type=\"error\"/>"
               "<allow receive_type=\"method_call\"/><allow receive_type=\"method_return\"/>"
               "<allow receive_type=\"error\"/><allow receive_type=\"signal\"/>"
               "<allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"/>"
               "<allow send_destination=\"org.freedesktop.DBus\" "
               "send_interface=\"org.freedesktop.DBus.Introspectable\"/></policy>\n"
               "<include>" ZVFPD_POLICY_PATH "</include></busconfig>\n";
    }

    // In a forked child: drops to `uid` (unless 0) and runs argv; exits 126
    // when it cannot drop, 127 when it cannot run.
    [[noreturn]] static void exec_child(const std::vector<std::string>& argv, uid_t uid) {
        if (uid && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }

    // Starts a child; with first_line, its stdout comes through a pipe and
    // the first line is read (the child is ready then).
    pid_t spawn(const std::vector<std::string>& argv, std::string* first_line = nullptr, uid_t uid = 0) {
        int out[2] = {-1, -1};
        if (first_line && pipe(out) != 0) return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            if (first_line) {
                dup2(out[1], 1);
                ::close(out[0]);
            }
            exec_child(argv, uid);
        }
        if (first_line) {
            ::close(out[1]);
            char c;
            pollfd p{out[0], POLLIN, 0};
            // Readiness, not a delay: the child writes its line once it serves.
            while (poll(&p, 1, 30000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') *first_line += c;
            ::close(out[0]);
        }
        return pid;
    }

    // A program started with its streams going to files; finish() waits for it.
    struct started {
        pid_t pid = -1;
        fs::path out, err;
        bool ended = false;
        int status = 0;
    };
    // False once it has ended (its status kept for finish()).
    static bool running(started& s) {
        if (!s.ended && waitpid(s.pid, &s.status, WNOHANG) == s.pid) s.ended = true;
        return !s.ended;
    }
    started start(const std::vector<std::string>& argv, uid_t uid = 0, const std::vector<std::string>& env = {}) {
        static int n = 0;
        started s{-1, dir_ / ("out" + std::to_string(++n)), dir_ / ("err" + std::to_string(n)), false, 0};
        s.pid = fork();
        if (s.pid == 0) {
            const int o = open(s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            const int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
            exec_child(argv, uid);
        }
        return s;
    }
    run_result finish(const started& s) {
        int status = s.status;
        if (!s.ended) waitpid(s.pid, &status, 0);
        run_result r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(s.out);
        r.err = slurp(s.err);
        return r;
    }
    // A program run to its end: exit code and both streams.
    run_result run(const std::vector<std::string>& argv, uid_t uid = 0, const std::vector<std::string>& env = {}) {
        return finish(start(argv, uid, env));
    }

    void start_daemon() {
        std::string line;
        daemon_pid_ = spawn({ZVFPD_PATH, "--address", address_, "--root", root_.string()}, &line);
        ASSERT_TRUE(has(line, "zvfpd: serving")) << line;
    }
    // SIGTERM, as systemd stops it; its exit code.
    int stop_daemon() {
        if (daemon_pid_ <= 0) return -1;
        kill(daemon_pid_, SIGTERM);
        int status = 0;
        waitpid(daemon_pid_, &status, 0);
        daemon_pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // busctl on the private bus, against the daemon's device object.
    run_result busctl(const std::string& interface, const std::string& member,
                      const std::vector<std::string>& args = {}, uid_t uid = 0) {
        std::vector<std::string> argv = {
            "busctl", "--address=" + address_, "call", ZVFPD_BUS_NAME, ZVFPD_DEVICE_PATH, interface, member};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, uid);
    }
    run_result touch(const std::string& finger, const std::string& quality = "good") {
        return busctl(ZVFPD_VIRTUAL_INTERFACE, "Touch", {"ss", finger, quality});
    }
    // dbus-send prints the error's name, so a refusal can be checked by it.
    run_result dbus_send(const std::string& member, const std::vector<std::string>& args, uid_t uid = 0) {
        std::vector<std::string> argv = {"dbus-send",       "--bus=" + address_,
                                         "--print-reply",   "--dest=" ZVFPD_BUS_NAME,
                                         ZVFPD_DEVICE_PATH, std::string(ZVFPD_DEVICE_INTERFACE) + "." + member};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, uid);
    }

    // Enrolls `finger` of `user` through the daemon, one touch of `touch`
    // per stage; the statuses in order.
    std::vector<std::string> enroll(bus_client& c, const std::string& finger, const std::string& touch_name) {
        std::vector<std::string> seen;
        if (const std::string e = c.call("EnrollStart", finger.c_str()); !e.empty()) return {e};
        for (int i = 0; i < 20; ++i) {
            if (touch(touch_name).code != 0) return {"touch failed"};
            seen.push_back(c.next_status());
            if (has(seen.back(), "done") || seen.back().empty()) break;
        }
        return seen;
    }

    fs::path dir_, root_;
    std::string address_;
    pid_t bus_pid_ = -1, daemon_pid_ = -1;
};

}  // namespace zvfpd_test
