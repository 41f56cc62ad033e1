// The reader zvfpd owns: the driver hosted against the virtual reader and
// one biometric unit on the adapter library, open for the daemon's lifetime.
// Captures wait for a finger, so they run on one worker thread, one job at a
// time in arrival order; the bus thread never calls the unit while a job may
// run (it takes the unit lock with try_lock and answers "busy" instead).
//
// The enrolled fingers are kept in a cache read at start and refreshed after
// every change this process makes: the daemon holds the system root's lock,
// so nothing else changes the database while it runs, and a list never waits
// behind a capture.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zvfp_stack.h"
#include "zvp_bio_unit.h"

// What a touch came to, as the status signals name it.
struct zvfpd_touch_status {
    std::string result;  // "enroll-stage-passed", "verify-match", ...
    bool done = false;   // the action ended with this touch
    std::string user;    // identify: whose finger (empty: none)
    int finger = 0;      // identify: which finger
};

class zvfpd_reader {
public:
    using status_fn = std::function<void(const zvfpd_touch_status&)>;

    zvfpd_reader() = default;
    zvfpd_reader(const zvfpd_reader&) = delete;
    zvfpd_reader& operator=(const zvfpd_reader&) = delete;
    ~zvfpd_reader() { close(); }

    // Brings the driver and the unit up in the current system root (whose
    // lock the caller holds) and reads the enrolled fingers.
    bool open(std::string* why);
    // Ends the job in progress (a half-done enrollment is discarded, never
    // committed), drops queued jobs, closes the unit and the driver.
    void close();

    // Capture jobs. on_status runs on the worker thread, once per touch and
    // once more with done set when the job ends (stopped: no status).
    void enroll(const std::string& user, int finger, status_fn on_status);
    // finger 0: any finger of the user.
    void verify(const std::string& user, int finger, status_fn on_status);
    void identify(status_fn on_status);
    // Stops the job in progress and drops queued ones; does not wait.
    void stop();
    bool busy();

    // The fingers of `user` in the database, from the cache.
    std::vector<int> enrolled(const std::string& user);
    // Every enrollment (user name, finger) in the database's order.
    std::vector<std::pair<std::string, int>> enrollments();
    // Deletes one finger (or every finger with 0) of `user`, on the reader
    // and in the database. False with `why` when a job runs or it failed.
    bool remove(const std::string& user, int finger, std::string* why, bool* busy);

    int enroll_stages() const { return stages_; }
    bool finger_present();
    // The virtual reader's sensor. A touch comes down at the next capture's
    // first poll; one given while a job is being stopped waits for the job
    // after it (a stopped job's capture does not take it, and a job lifts
    // only the finger down, never an armed touch). lift() also cancels an
    // armed touch.
    bool touch(const std::string& finger, const std::string& quality);
    void lift();

    // Transfers the virtual reader holds on record (it keeps every one for
    // tests); none once an action has ended.
    size_t wire_record_for_testing();
    // The virtual reader, for tests that watch its sensor or script it.
    zvfp_device* device_for_testing() { return device_ ? &*device_ : nullptr; }

private:
    // The virtual reader records every transfer and decrypted command for
    // tests to inspect; a daemon that serves for months drops the record
    // after each action, or its memory grows with every touch (and keeps
    // plaintext commands it has no use for).
    void forget_wire_record();
    struct job {
        std::function<void()> run;
    };
    void queue(std::function<void()> run);
    void worker_loop();
    void refresh_cache();  // unit lock held
    void during_capture();
    bool stopping() const { return stop_.load(); }
    void run_enroll(const std::string& user, int finger, const status_fn& on_status);
    void run_verify(const std::string& user, int finger, const status_fn& on_status);
    void run_identify(const status_fn& on_status);

    std::optional<zvfp_device> device_;
    zvp_bio_unit* unit_ = nullptr;
    int stages_ = 0;

    std::mutex unit_lock_;  // the unit and the cache's writers
    std::mutex cache_lock_;
    std::vector<std::pair<std::string, int>> cache_;  // (user name, finger), database order

    std::mutex jobs_lock_;
    std::condition_variable jobs_cv_;
    std::deque<std::function<void()>> jobs_;
    bool running_job_ = false;
    bool closing_ = false;
    std::atomic<bool> stop_{false};  // the job in progress is to end
    std::thread worker_;
};
