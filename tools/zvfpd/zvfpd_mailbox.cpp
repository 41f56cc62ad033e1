/*
 * The eventfd counter only wakes the loop and the deque holds the calls. The mutex is held only
 * while pushing or popping, never while a call runs.
 */
#include "zvfpd_mailbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

zvfpd_mailbox::~zvfpd_mailbox() {
    sd_event_source_unref(source_);
    if (fd_ >= 0) close(fd_);
}

bool zvfpd_mailbox::attach(sd_event* event) {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) return false;
    return sd_event_add_io(event, &source_, fd_, EPOLLIN, on_ready, this) >= 0;
}

void zvfpd_mailbox::post(std::function<void()> call) {
    {
        std::lock_guard<std::mutex> g(lock_);
        calls_.push_back(std::move(call));
    }
    const uint64_t one = 1;
    // A full counter still leaves the fd readable: nothing is lost.
    (void)!write(fd_, &one, sizeof one);
}

int zvfpd_mailbox::on_ready(sd_event_source*, int fd, uint32_t, void* self) {
    auto* box = static_cast<zvfpd_mailbox*>(self);
    uint64_t count = 0;
    (void)!read(fd, &count, sizeof count);
    for (;;) {
        std::function<void()> call;
        {
            std::lock_guard<std::mutex> g(box->lock_);
            if (box->calls_.empty()) return 0;
            call = std::move(box->calls_.front());
            box->calls_.pop_front();
        }
        // Run unlocked, so a call may post again; that call runs in this same pass.
        call();
    }
}
