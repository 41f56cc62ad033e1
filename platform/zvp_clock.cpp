#include "zvp_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <list>
#include <thread>

namespace {

constexpr int64_t kUnixEpochIn100ns = 116444736000000000ll;  // 1970-01-01 in 100 ns since 1601
constexpr int64_t k100nsPerDay = 864000000000ll;

class real_clock final : public zvp_clock_source {
public:
    uint64_t system_time_100ns() override {
        auto since_unix = std::chrono::system_clock::now().time_since_epoch();
        return static_cast<uint64_t>(kUnixEpochIn100ns +
                                     std::chrono::duration_cast<std::chrono::nanoseconds>(since_unix).count() / 100);
    }
    int64_t local_offset_100ns(uint64_t utc) override {
        time_t secs = static_cast<time_t>((static_cast<int64_t>(utc) - kUnixEpochIn100ns) / 10000000);
        struct tm local {};
        localtime_r(&secs, &local);
        return static_cast<int64_t>(local.tm_gmtoff) * 10000000;
    }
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
            return true;
        }
        auto tp = std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadline_ms));
        return cv.wait_until(lk, tp, ready);
    }
};

real_clock g_real_clock;
std::atomic<zvp_clock_source*> g_clock{&g_real_clock};

// Days since 1970-01-01 to civil date (H. Hinnant's algorithm).
void civil_from_days(int64_t z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

int64_t days_from_civil(int y, unsigned m, unsigned d) {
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
    return static_cast<uint64_t>(static_cast<int64_t>(utc) + c->local_offset_100ns(utc));
}

zvp_calendar zvp_calendar_from_100ns(uint64_t t) {
    int64_t since_unix = static_cast<int64_t>(t) - kUnixEpochIn100ns;
    int64_t days = since_unix >= 0 ? since_unix / k100nsPerDay : (since_unix - k100nsPerDay + 1) / k100nsPerDay;
    int64_t rest = since_unix - days * k100nsPerDay;
    int y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    zvp_calendar c{};
    c.year = static_cast<uint16_t>(y);
    c.month = static_cast<uint16_t>(m);
    c.day = static_cast<uint16_t>(d);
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
    return zvp_tick_ms() + timeout_ms;
}

bool zvp_clock_wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, uint64_t deadline_ms,
                          const std::function<bool()>& ready) {
    return zvp_clock_current()->wait_until(lk, cv, deadline_ms, ready);
}

void zvp_clock_install(zvp_clock_source* source) { g_clock.store(source ? source : &g_real_clock); }
zvp_clock_source* zvp_clock_current() { return g_clock.load(); }

// ---------------------------------------------------------------------------
// Virtual clock

struct zvp_virtual_clock::waiter {
    std::mutex* user_mutex;
    std::condition_variable* user_cv;
    uint64_t deadline_100ns;    // UINT64_MAX for waits without time-out
    bool participant;           // the waiting thread is a clock participant
    bool released = false;      // written under user_mutex
    bool counted_busy = false;  // advance() already counted it busy again; under state::m
    int pinned = 0;             // advance() is touching user_mutex; written under state::m
};

struct zvp_virtual_clock::state {
    std::mutex m;
    std::condition_variable changed;  // a waiter came or left, or a pin dropped
    uint64_t start_utc;
    uint64_t now_100ns = 0;
    int64_t local_offset = 0;
    bool auto_advance;
    std::list<waiter*> waiters;
    int busy_participants = 0;
};

namespace {
thread_local zvp_clock_source* t_participant_of = nullptr;
}

zvp_clock_participant::zvp_clock_participant() {
    t_participant_of = zvp_clock_current();
    t_participant_of->participant(true);
}

zvp_clock_participant::~zvp_clock_participant() {
    if (t_participant_of) t_participant_of->participant(false);
    t_participant_of = nullptr;
}

void zvp_virtual_clock::participant(bool begin) {
    std::lock_guard g(s_->m);
    s_->busy_participants += begin ? 1 : -1;
    s_->changed.notify_all();
}

zvp_virtual_clock::zvp_virtual_clock(uint64_t start_utc_100ns, bool auto_advance) : s_(std::make_unique<state>()) {
    s_->start_utc = start_utc_100ns;
    s_->auto_advance = auto_advance;
}

zvp_virtual_clock::~zvp_virtual_clock() = default;

void zvp_virtual_clock::set_auto_advance(bool on) {
    std::lock_guard g(s_->m);
    s_->auto_advance = on;
}

void zvp_virtual_clock::set_local_offset_minutes(int32_t minutes) {
    std::lock_guard g(s_->m);
    s_->local_offset = static_cast<int64_t>(minutes) * 600000000ll;
}

uint64_t zvp_virtual_clock::system_time_100ns() {
    std::lock_guard g(s_->m);
    return s_->start_utc + s_->now_100ns;
}

int64_t zvp_virtual_clock::local_offset_100ns(uint64_t) {
    std::lock_guard g(s_->m);
    return s_->local_offset;
}

uint64_t zvp_virtual_clock::tick_ms() {
    std::lock_guard g(s_->m);
    return s_->now_100ns / 10000;
}

size_t zvp_virtual_clock::waiters() {
    std::lock_guard g(s_->m);
    return s_->waiters.size();
}

bool zvp_virtual_clock::wait_for_waiters(size_t n, uint32_t real_timeout_ms) {
    std::unique_lock g(s_->m);
    return s_->changed.wait_for(g, std::chrono::milliseconds(real_timeout_ms), [&] { return s_->waiters.size() >= n; });
}

void zvp_virtual_clock::advance_ms(uint64_t ms) {
    uint64_t target;
    {
        std::lock_guard g(s_->m);
        target = s_->now_100ns + ms * 10000;
    }
    advance_to(target);
}

void zvp_virtual_clock::advance_us(uint64_t us) {
    uint64_t target;
    {
        std::lock_guard g(s_->m);
        target = s_->now_100ns + us * 10;
    }
    advance_to(target);
}

// Steps through the deadlines up to target. At each step the due waiters are
// released one deadline at a time, and the step ends only when they have left
// their waits, so a thread woken at t runs before anything due after t.
void zvp_virtual_clock::advance_to(uint64_t target) {
    for (;;) {
        std::vector<waiter*> due;
        {
            std::unique_lock g(s_->m);
            if (s_->now_100ns >= target) return;
            uint64_t next = target;
            for (waiter* w : s_->waiters)
                if (w->deadline_100ns > s_->now_100ns && w->deadline_100ns < next) next = w->deadline_100ns;
            s_->now_100ns = next;
            for (waiter* w : s_->waiters)
                if (w->deadline_100ns <= next) {
                    ++w->pinned;
                    if (w->participant && !w->counted_busy) {
                        w->counted_busy = true;
                        ++s_->busy_participants;
                    }
                    due.push_back(w);
                }
        }
        for (waiter* w : due) {
            {
                std::lock_guard u(*w->user_mutex);
                w->released = true;
                w->user_cv->notify_all();
            }
        }
        std::unique_lock g(s_->m);
        for (waiter* w : due) --w->pinned;
        s_->changed.notify_all();
        // Let the released threads leave their waits, and the platform's threads
        // run until they block again, before time moves on. The real-time cap
        // keeps a thread stuck outside the clock from hanging the caller.
        s_->changed.wait_for(g, std::chrono::seconds(10), [&] {
            for (waiter* w : s_->waiters)
                if (w->deadline_100ns <= s_->now_100ns) return false;
            return s_->busy_participants <= 0;
        });
    }
}

void zvp_virtual_clock::sleep_ms(uint32_t ms) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    uint64_t deadline = ms == ZVP_INFINITE ? ZVP_NO_DEADLINE : tick_ms() + ms;
    wait_until(lk, cv, deadline, [] { return false; });
}

bool zvp_virtual_clock::wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, uint64_t deadline_ms,
                                   const std::function<bool()>& ready) {
    const uint64_t deadline = deadline_ms == ZVP_NO_DEADLINE ? UINT64_MAX : deadline_ms * 10000;
    for (;;) {
        if (ready()) return true;
        bool jump = false;
        {
            std::lock_guard g(s_->m);
            if (s_->now_100ns >= deadline) return false;
            jump = s_->auto_advance && deadline != UINT64_MAX;
        }
        if (jump) {
            // A participant moving time itself is blocked on the clock: it must
            // not count as busy, or advance_to() would wait for it.
            const bool self = t_participant_of == this;
            if (self) participant(false);
            lk.unlock();
            advance_to(deadline);
            if (self) participant(true);
            lk.lock();
            continue;
        }
        waiter w{lk.mutex(), &cv, deadline, t_participant_of == this};
        {
            std::lock_guard g(s_->m);
            s_->waiters.push_back(&w);
            if (w.participant) --s_->busy_participants;
            s_->changed.notify_all();
        }
        cv.wait(lk, [&] { return w.released || ready(); });
        // Leave the list without holding the caller's mutex: advance() may be
        // about to lock it to release us.
        lk.unlock();
        {
            std::unique_lock g(s_->m);
            s_->changed.wait(g, [&] { return w.pinned == 0; });
            s_->waiters.remove(&w);
            if (w.participant && !w.counted_busy) ++s_->busy_participants;
            s_->changed.notify_all();
        }
        lk.lock();
    }
}
