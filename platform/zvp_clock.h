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
// ready() true changes the state under lk's mutex and then, still holding it,
// calls zvp_clock_notify_all(cv): the virtual clock counts the woken threads as
// running until they have looked at their state, so time cannot move past them.
// Do not wait on the clock while holding a mutex that another waiter waits with.
bool zvp_clock_wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, uint64_t deadline_ms,
                          const std::function<bool()>& ready);
void zvp_clock_notify_all(std::condition_variable& cv);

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
    virtual void notify_all(std::condition_variable& cv) { cv.notify_all(); }
    // The calling thread starts (true) or stops (false) taking part in time.
    virtual void participant(bool /*begin*/) {}
};

// Virtual time, for tests. The contract:
// - Participants are the threads the platform starts and the thread that
//   created the test environment (zvp_clock_participant registers others).
//   A participant is running unless it is blocked in a wait on this clock;
//   one woken by zvp_clock_notify_all counts as running until it has looked.
// - Time moves only while every participant is blocked on the clock, and then
//   only to the earliest deadline; the threads due there are released and
//   counted as running, so each runs at its own time before time moves on.
//   A waiter is therefore never timed out while a participant could still
//   release it. Other threads are waited for only until they have left a wait
//   a step released them from.
// - Manual mode (the default): time moves only up to the target of an
//   advance_ms()/advance_us() call, which blocks the caller like a sleep and
//   returns once time reached the target and every participant is blocked
//   again (or ended) and every thread due has left its wait.
// - Auto-advance (opt-in, set_auto_advance or the constructor): time also
//   moves whenever every participant is blocked, so a single thread that
//   sleeps or times out needs nobody to advance it. Still never past a
//   participant that is running.
// - One thread may drive it alone: with no participants, advance_ms() moves
//   time at once and a wait in auto-advance mode moves it to its own deadline.
// - Deadlock is not detected: if every participant blocks with no deadline and
//   nobody advances, they wait forever, as they would in real time.
class zvp_virtual_clock final : public zvp_clock_source {
public:
    // Starts at the given UTC system time (100 ns since 1601), tick 0.
    explicit zvp_virtual_clock(uint64_t start_utc_100ns = kDefaultStart, bool auto_advance = false);
    ~zvp_virtual_clock() override;

    static constexpr uint64_t kDefaultStart = 133801632000000000ull;  // 2025-01-01 00:00:00 UTC

    void set_auto_advance(bool on);
    void set_local_offset_minutes(int32_t minutes);
    void advance_ms(uint64_t ms);
    void advance_us(uint64_t us);
    // Threads currently blocked on this clock. A participant that a notify
    // woke leaves the count until it waits again, and one released on its way
    // out is still in it until it has looked: compare settled counts instead.
    size_t waiters();
    // The waiters once the others have settled: every participant but the
    // caller blocked on the clock and every released waiter gone from its
    // wait. Waits at most real_timeout_ms of real time (a participant blocked
    // outside the clock never settles), then counts them as they are.
    size_t settled_waiters(uint32_t real_timeout_ms = 5000);
    // Blocks (in real time, at most real_timeout_ms) until at least n threads wait.
    bool wait_for_waiters(size_t n, uint32_t real_timeout_ms = 5000);

    void participant(bool begin) override;
    uint64_t system_time_100ns() override;
    int64_t local_offset_100ns(uint64_t utc) override;
    uint64_t tick_ms() override;
    void sleep_ms(uint32_t ms) override;
    bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, uint64_t deadline_ms,
                    const std::function<bool()>& ready) override;
    void notify_all(std::condition_variable& cv) override;

private:
    struct waiter;
    struct state;
    void advance_to(uint64_t target_100ns);
    void add_waiter(waiter& w);
    void remove_waiter(waiter& w);
    void drive(std::unique_lock<std::mutex>& g);
    void step(std::unique_lock<std::mutex>& g, uint64_t to);
    std::unique_ptr<state> s_;
};

// Makes the calling thread a participant of the installed clock for its
// lifetime (nests; the platform's threads and the test environment use it).
class zvp_clock_participant {
public:
    zvp_clock_participant();
    ~zvp_clock_participant();
    zvp_clock_participant(const zvp_clock_participant&) = delete;
    zvp_clock_participant& operator=(const zvp_clock_participant&) = delete;

private:
    zvp_clock_source* clock_;
};

// Installs a clock source for the process; nullptr restores the real clock.
// The caller keeps ownership and uninstalls before destroying it.
void zvp_clock_install(zvp_clock_source* source);
zvp_clock_source* zvp_clock_current();
