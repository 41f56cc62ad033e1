/*
 * Supplies the real time source from std::chrono and localtime_r, and keeps an atomic pointer to
 * the installed source. When nothing is installed, that pointer falls back to the real clock.
 * Every public function reads that pointer per call, so installing a virtual clock redirects time
 * reads, sleeps, timed waits and notifies at once. The calendar conversions go between 100-ns
 * counts since 1601 and date fields, by way of whole days since 1970 plus the rest of the day.
 */
#include "zvp_clock.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace {

constexpr int64_t kUnixEpochIn100ns = 116444736000000000ll;  // 1970-01-01 in 100 ns since 1601
// 24 × 3600 × 10^7 units of 100 ns.
constexpr int64_t k100nsPerDay = 864000000000ll;

class real_clock final : public zvp_clock_source {
public:
    uint64_t system_time_100ns() override {
        auto since_unix = std::chrono::system_clock::now().time_since_epoch();
        return static_cast<uint64_t>(kUnixEpochIn100ns +
                                     std::chrono::duration_cast<std::chrono::nanoseconds>(since_unix).count() / 100);
    }
    int64_t local_offset_100ns(uint64_t utc) override {
        // tm_gmtoff is in seconds, so a zone one hour east of UTC yields 36000000000.
        time_t secs = static_cast<time_t>((static_cast<int64_t>(utc) - kUnixEpochIn100ns) / 10000000);
        struct tm local {};
        localtime_r(&secs, &local);
        return static_cast<int64_t>(local.tm_gmtoff) * 10000000;
    }
    // steady_clock is unaffected by changes to the system time. Its epoch is unspecified, so only
    // differences and deadlines built from this tick carry meaning.
    uint64_t tick_ms() override {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }
    void sleep_ms(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, uint64_t deadline_ms,
                    const std::function<bool()>& ready) override {
        if (deadline_ms == ZVP_NO_DEADLINE) {
            cv.wait(lk, ready);
            // The untimed wait returns only once `ready()` holds, so true is its last value.
            return true;
        }
        // The deadline is turned back into a steady_clock point on the same epoch as `tick_ms`.
        // `wait_until` returns `ready()`'s value when it stops.
        auto tp = std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadline_ms));
        return cv.wait_until(lk, tp, ready);
    }
};

real_clock g_real_clock;
// Atomic, so one thread may install a clock while others read it.
std::atomic<zvp_clock_source*> g_clock{&g_real_clock};

// Days since 1970-01-01 to civil date (H. Hinnant's algorithm).
void civil_from_days(int64_t z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    // Floors for negative day counts, so dates before 1970 fall in the right era.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // Months are counted from March inside the era. `(m <= 2)` below moves January and February
    // back into the next civil year.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

int64_t days_from_civil(int y, unsigned m, unsigned d) {
    // The inverse: January and February are counted with the previous year.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

uint64_t zvp_system_time_precise() { return zvp_clock_current()->system_time_100ns(); }

uint64_t zvp_local_time_precise() {
    zvp_clock_source* c = zvp_clock_current();
    uint64_t utc = c->system_time_100ns();
    // The offset is taken at that very instant, so daylight saving in force then applies.
    return static_cast<uint64_t>(static_cast<int64_t>(utc) + c->local_offset_100ns(utc));
}

zvp_calendar zvp_calendar_from_100ns(uint64_t t) {
    int64_t since_unix = static_cast<int64_t>(t) - kUnixEpochIn100ns;
    // Floors, so the rest of the day stays non-negative. For example, since_unix = -1 gives days =
    // -1 and rest = k100nsPerDay - 1, which is 23:59:59.999 on 1969-12-31.
    int64_t days = since_unix >= 0 ? since_unix / k100nsPerDay : (since_unix - k100nsPerDay + 1) / k100nsPerDay;
    int64_t rest = since_unix - days * k100nsPerDay;
    int y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    zvp_calendar c{};
    c.year = static_cast<uint16_t>(y);
    c.month = static_cast<uint16_t>(m);
    c.day = static_cast<uint16_t>(d);
    // The rest is less than a day, so the hour stays between 0 and 23.
    c.hour = static_cast<uint16_t>(rest / 36000000000ll);
    c.minute = static_cast<uint16_t>(rest / 600000000ll % 60);
    c.second = static_cast<uint16_t>(rest / 10000000ll % 60);
    c.millisecond = static_cast<uint16_t>(rest / 10000ll % 1000);
    return c;
}

uint64_t zvp_100ns_from_calendar(const zvp_calendar& c) {
    int64_t days = days_from_civil(c.year, c.month, c.day);
    int64_t t =
        days * k100nsPerDay + ((c.hour * 60ll + c.minute) * 60ll + c.second) * 10000000ll + c.millisecond * 10000ll;
    return static_cast<uint64_t>(t + kUnixEpochIn100ns);
}

uint64_t zvp_tick_ms() { return zvp_clock_current()->tick_ms(); }
void zvp_sleep_ms(uint32_t ms) { zvp_clock_current()->sleep_ms(ms); }

uint64_t zvp_deadline_after(uint32_t timeout_ms) {
    if (timeout_ms == ZVP_INFINITE) return ZVP_NO_DEADLINE;
    // A time-out that is not infinite becomes an absolute tick. For example, tick 1000 plus 80 ms
    // gives deadline 1080.
    return zvp_tick_ms() + timeout_ms;
}

bool zvp_clock_wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, uint64_t deadline_ms,
                          const std::function<bool()>& ready) {
    return zvp_clock_current()->wait_until(lk, cv, deadline_ms, ready);
}

void zvp_clock_notify_all(std::condition_variable& cv) { zvp_clock_current()->notify_all(cv); }

// Passing nullptr restores the real clock, so zvp_clock_current never returns null.
void zvp_clock_install(zvp_clock_source* source) { g_clock.store(source ? source : &g_real_clock); }
zvp_clock_source* zvp_clock_current() { return g_clock.load(); }
