// The platform clock: system time, the millisecond tick, sleeps and timed
// waits. Every delay of the system goes through it, so tests can install a
// virtual clock and move time by hand instead of waiting for it.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

constexpr uint32_t ZVP_INFINITE = 0xFFFFFFFFu;
constexpr uint64_t ZVP_NO_DEADLINE = UINT64_MAX;

struct zvp_calendar {
    uint16_t year, month, day, hour, minute, second, millisecond;
};

// Current time in 100-ns units since 1601-01-01, UTC and local.
uint64_t zvp_system_time_precise();
uint64_t zvp_local_time_precise();
// Splits a 100-ns time since 1601 into calendar fields (proleptic Gregorian).
zvp_calendar zvp_calendar_from_100ns(uint64_t t);
uint64_t zvp_100ns_from_calendar(const zvp_calendar& c);

// Monotonic milliseconds.
uint64_t zvp_tick_ms();
void zvp_sleep_ms(uint32_t ms);
// Deadline in tick milliseconds for a time-out; ZVP_INFINITE gives ZVP_NO_DEADLINE.
uint64_t zvp_deadline_after(uint32_t timeout_ms);

// Waits on cv (lk held, as for std::condition_variable) until ready() holds or
// the clock reaches deadline_ms. Returns ready()'s last value. Whoever makes
// ready() true must notify cv while holding lk's mutex or after changing the
// state under it.
bool zvp_clock_wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, uint64_t deadline_ms,
                          const std::function<bool()>& ready);

// A source of time. The real one is the default; tests install a virtual one.
class zvp_clock_source {
public:
    virtual ~zvp_clock_source() = default;
    virtual uint64_t system_time_100ns() = 0;
    virtual int64_t local_offset_100ns(uint64_t utc) = 0;
    virtual uint64_t tick_ms() = 0;
    virtual void sleep_ms(uint32_t ms) = 0;
    virtual bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, uint64_t deadline_ms,
                            const std::function<bool()>& ready) = 0;
    // A platform thread of the calling thread's starts (true) or ends (false).
    virtual void participant(bool /*begin*/) {}
};

// Time that moves only when told to. Threads blocked in sleeps and timed waits
// are released in deadline order as advance() passes their deadlines: advance()
// steps to each deadline in turn and returns to the caller only after the
// threads due at that step have left their waits.
//
// In auto-advance mode a thread that would block jumps the clock to its own
// deadline instead: time passes exactly as long as the code waits, with no
// second thread needed. Use it for single-threaded flows; use manual mode when
// several threads must meet at exact times.
class zvp_virtual_clock final : public zvp_clock_source {
public:
    // Starts at the given UTC system time (100 ns since 1601), tick 0.
    explicit zvp_virtual_clock(uint64_t start_utc_100ns = kDefaultStart, bool auto_advance = true);
    ~zvp_virtual_clock() override;

    static constexpr uint64_t kDefaultStart = 133801632000000000ull;  // 2025-01-01 00:00:00 UTC

    void set_auto_advance(bool on);
    void set_local_offset_minutes(int32_t minutes);
    void advance_ms(uint64_t ms);
    void advance_us(uint64_t us);
    // Threads currently blocked on this clock.
    size_t waiters();
    // Blocks (in real time, at most real_timeout_ms) until at least n threads wait.
    bool wait_for_waiters(size_t n, uint32_t real_timeout_ms = 5000);

    void participant(bool begin) override;
    uint64_t system_time_100ns() override;
    int64_t local_offset_100ns(uint64_t utc) override;
    uint64_t tick_ms() override;
    void sleep_ms(uint32_t ms) override;
    bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, uint64_t deadline_ms,
                    const std::function<bool()>& ready) override;

private:
    struct waiter;
    void advance_to(uint64_t target_100ns);
    struct state;
    std::unique_ptr<state> s_;
};

// Threads the platform starts are participants of the clock: advance() waits
// after each step until every participant is blocked on the clock again or
// has ended, so a thread released at t finishes its work at t. Other threads
// (a test's main thread) are not waited for.
class zvp_clock_participant {
public:
    zvp_clock_participant();
    ~zvp_clock_participant();
    zvp_clock_participant(const zvp_clock_participant&) = delete;
    zvp_clock_participant& operator=(const zvp_clock_participant&) = delete;
};

// Installs a clock source for the process; nullptr restores the real clock.
// The caller keeps ownership and uninstalls before destroying it.
void zvp_clock_install(zvp_clock_source* source);
zvp_clock_source* zvp_clock_current();
