// Hands work from the reader's worker thread to the bus thread: post() from
// any thread queues a call and wakes the bus thread's event loop through an
// eventfd; the loop runs the calls in order. sd-bus is used from the bus
// thread only.
#pragma once
#include <systemd/sd-event.h>

#include <deque>
#include <functional>
#include <mutex>

class zvfpd_mailbox {
public:
    zvfpd_mailbox() = default;
    zvfpd_mailbox(const zvfpd_mailbox&) = delete;
    zvfpd_mailbox& operator=(const zvfpd_mailbox&) = delete;
    ~zvfpd_mailbox();

    // Watches the eventfd from `event`; false when it cannot.
    bool attach(sd_event* event);
    void post(std::function<void()> call);

private:
    static int on_ready(sd_event_source* s, int fd, uint32_t revents, void* self);
    int fd_ = -1;
    sd_event_source* source_ = nullptr;
    std::mutex lock_;
    std::deque<std::function<void()>> calls_;
};
