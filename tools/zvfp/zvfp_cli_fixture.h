// zvfp as a user meets it: the built program run as a child process (spawned
// here, waited for and, if ever needed, ended by its own pid), with its exit
// code and what it wrote on each stream.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace zvfp_cli {

namespace fs = std::filesystem;

struct run_result {
    int code = -1;
    std::string out, err;
};

inline std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A fresh folder per test; each run's streams go to files in it.
class ZvfpCli : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zvfp-cli-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // A child still running (a failed assertion before its wait) is ended
        // by its pid, never by name.
        for (pid_t pid : running_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::permissions(dir_ / "ro", fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }

    // Starts zvfp with args; env replaces ZV_SYSTEM_ROOT, XDG_STATE_HOME and
    // HOME. Its streams go to <name>.out and <name>.err.
    pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::string& name = "run") {
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            if (v.rfind("ZV_SYSTEM_ROOT=", 0) && v.rfind("XDG_STATE_HOME=", 0) && v.rfind("HOME=", 0))
                envs.push_back(v);
        }
        envs.insert(envs.end(), env.begin(), env.end());
        std::vector<char*> envp, argv{const_cast<char*>(ZVFP_PATH)};
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> a = args;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        const fs::path out = dir_ / (name + ".out"), err = dir_ / (name + ".err");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        if (posix_spawn(&pid, ZVFP_PATH, &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        if (pid > 0) running_.push_back(pid);
        return pid;
    }
    // Waits for a child of start() and collects what it wrote.
    run_result finish(pid_t pid, const std::string& name = "run") {
        run_result r;
        if (pid > 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::erase(running_, pid);
        }
        r.out = slurp(dir_ / (name + ".out"));
        r.err = slurp(dir_ / (name + ".err"));
        return r;
    }
    run_result run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        return finish(start(args, env));
    }
    // On the test's own root.
    run_result zvfp(const std::vector<std::string>& args) { return run(args, {root_env()}); }

    std::string root() const { return (dir_ / "root").string(); }
    std::string root_env() const { return "ZV_SYSTEM_ROOT=" + root(); }

    fs::path dir_;
    std::vector<pid_t> running_;
};

}  // namespace zvfp_cli
