// zvfpd_load: measures zvfpd from outside (not a test; nothing is asserted).
//   zvfpd_load share  ADDRESS USER TOUCH N   the daemon's share of a verify:
//       VerifyStart to VerifyStatus for a finger placed beforehand, median
//       of N (each after a stranger's touch, which serves the driver's hold
//       after a match so it does not count)
//   zvfpd_load memory ADDRESS PID USER STRANGER CLIENTS REQUESTS   the daemon's
//       resident memory idle, after the first tenth of the requests and at
//       the end; every request is claim, verify (a stranger's touch) or a
//       stop of a verify still waiting after 100 ms, release
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zvfpd_names.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct client {
    sd_bus* bus = nullptr;
    std::string status;
    explicit client(const char* address) {
        sd_bus_new(&bus);
        sd_bus_set_address(bus, address);
        sd_bus_set_bus_client(bus, 1);
        if (sd_bus_start(bus) < 0) std::exit(3);
        sd_bus_match_signal(bus, nullptr, nullptr, ZVFPD_DEVICE_PATH, ZVFPD_DEVICE_INTERFACE, "VerifyStatus", on_status,
                            this);
    }
    ~client() { sd_bus_flush_close_unref(bus); }
    static int on_status(sd_bus_message* m, void* self, sd_bus_error*) {
        const char* r = nullptr;
        int done = 0;
        if (sd_bus_message_read(m, "sb", &r, &done) >= 0 && done) static_cast<client*>(self)->status = r;
        return 0;
    }
    std::string call(const char* iface, const char* member, const char* types = "", const char* a = nullptr,
                     const char* b = nullptr) {
        sd_bus_error e = SD_BUS_ERROR_NULL;
        int r;
        if (!*types)
            r = sd_bus_call_method(bus, ZVFPD_BUS_NAME, ZVFPD_DEVICE_PATH, iface, member, &e, nullptr, "");
        else if (!b)
            r = sd_bus_call_method(bus, ZVFPD_BUS_NAME, ZVFPD_DEVICE_PATH, iface, member, &e, nullptr, types, a);
        else
            r = sd_bus_call_method(bus, ZVFPD_BUS_NAME, ZVFPD_DEVICE_PATH, iface, member, &e, nullptr, types, a, b);
        std::string name = r < 0 ? (e.name ? e.name : "failed") : "";
        sd_bus_error_free(&e);
        return name;
    }
    std::string wait_status(uint64_t timeout_us = 20000000) {
        const auto until = clock_type::now() + std::chrono::microseconds(timeout_us);
        while (status.empty()) {
            if (sd_bus_process(bus, nullptr) > 0) continue;
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - clock_type::now());
            if (left.count() <= 0 || sd_bus_wait(bus, left.count()) < 0) return "timeout";
        }
        return status;
    }
    // One verify of a finger placed first; the status. The driver holds the
    // capture after a concluded verify for 1.5 s; with `stop_after_us` a
    // verify still waiting then is stopped instead ("stopped"), which ends
    // the hold, so requests do not wait it out.
    std::string verify(const char* user, const char* touch, uint64_t stop_after_us = 20000000) {
        if (!call(ZVFPD_DEVICE_INTERFACE, "Claim", "s", user).empty()) return "busy";
        call(ZVFPD_VIRTUAL_INTERFACE, "Touch", "ss", touch, "good");
        status.clear();
        call(ZVFPD_DEVICE_INTERFACE, "VerifyStart", "s", ZVFPD_ANY_FINGER);
        std::string s = wait_status(stop_after_us);
        if (s == "timeout" && call(ZVFPD_DEVICE_INTERFACE, "VerifyStop").empty()) s = "stopped";
        call(ZVFPD_DEVICE_INTERFACE, "Release");
        return s;
    }
};

// A positive count from the command line; 0 for anything else.
int count_arg(const char* text) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return end != text && !*end && n > 0 && n <= 1000000 ? static_cast<int>(n) : 0;
}

long rss_kib(const std::string& pid) {
    std::ifstream f("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

int share(char** a) {
    const int n = count_arg(a[5]);
    if (n == 0) return 2;
    client c(a[2]);
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        c.verify(a[3], "zvfpd-load-stranger");  // serves the hold after the last match
        if (c.call(ZVFPD_DEVICE_INTERFACE, "Claim", "s", a[3]).size()) return 4;
        c.call(ZVFPD_VIRTUAL_INTERFACE, "Touch", "ss", a[4], "good");
        c.status.clear();
        const auto t0 = clock_type::now();
        c.call(ZVFPD_DEVICE_INTERFACE, "VerifyStart", "s", ZVFPD_ANY_FINGER);
        const std::string s = c.wait_status();
        ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        c.call(ZVFPD_DEVICE_INTERFACE, "Release");
        if (s != "verify-match") {
            std::fprintf(stderr, "zvfpd_load: expected a match, got %s\n", s.c_str());
            return 5;
        }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("daemon share (VerifyStart to VerifyStatus, match): median %.1f ms, min %.1f, max %.1f over %d\n",
                ms[ms.size() / 2], ms.front(), ms.back(), n);
    return 0;
}

int memory(char** a) {
    const std::string pid = a[3];
    const int clients = count_arg(a[6]), requests = count_arg(a[7]);
    if (clients == 0 || requests == 0) return 2;
    const long idle = rss_kib(pid);
    std::atomic<int> done{0}, busy{0}, stopped{0};
    long warm = -1;
    std::atomic<bool> warm_taken{false};
    const auto t0 = clock_type::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            client c(a[2]);
            while (done.load() < requests) {
                const std::string s = c.verify(a[4], a[5], 100000);
                if (s == "stopped") ++stopped;
                if (s == "busy") {
                    ++busy;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                if (++done == requests / 10 && !warm_taken.exchange(true)) warm = rss_kib(pid);
            }
        });
    for (std::thread& t : threads) t.join();
    const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    std::printf(
        "daemon memory (VmRSS): idle %ld KiB, after %d requests %ld KiB, after %d requests %ld KiB "
        "(%d clients, %.1f s, %d stopped in the driver's hold, %d busy answers)\n",
        idle, requests / 10, warm, done.load(), rss_kib(pid), clients, s, stopped.load(), busy.load());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "share") return share(argv);
    if (argc == 8 && std::string(argv[1]) == "memory") return memory(argv);
    std::fprintf(stderr, "usage: zvfpd_load share ADDRESS USER TOUCH N | memory ADDRESS PID USER STRANGER CLIENTS N\n");
    return 2;
}
