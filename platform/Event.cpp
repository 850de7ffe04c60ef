/*
 * Implements manual-reset events on eventfd and the waits that poll them, alone or beside another
 * descriptor. Set and Reset change the flag and the descriptor's counter together under the lock.
 * The event waits look at the flag first and poll only when it is clear. No wait resets an event:
 * it stays set until someone calls Reset.
 */
#include "Event.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

TEvent::TEvent(bool initiallySet) : Fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (Fd_ < 0)
        throw std::runtime_error("eventfd failed");
    if (initiallySet)
        Set();
}

TEvent::~TEvent() {
    close(Fd_);
}

void TEvent::Set() {
    std::lock_guard<std::mutex> lock(Lock_);
    // Counted even if the event is set already, so that a waiter's Acquire also sees what this
    // later caller wrote.
    Published_.fetch_add(1, std::memory_order_release);
    if (State_.load(std::memory_order_relaxed))
        return; // the descriptor is readable already; nobody needs waking
    State_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    // Written only on the change from clear to set, so the counter never exceeds 1 and the
    // non-blocking write has room.
    [[maybe_unused]] ssize_t n = write(Fd_, &one, sizeof one);
}

void TEvent::Reset() {
    std::lock_guard<std::mutex> lock(Lock_);
    if (!State_.load(std::memory_order_relaxed))
        return;
    State_.store(false, std::memory_order_relaxed);
    uint64_t value;
    // A non-semaphore eventfd read takes the whole counter back to 0.
    [[maybe_unused]] ssize_t n = read(Fd_, &value, sizeof value);
}

namespace {

// Polls the descriptors, restarting after signals with the time that is left.
TWaitResult PollWait(pollfd* fds, int count, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so signals cannot stretch the wait: 100 ms interrupted after 30
    // goes on with 70.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        timespec ts{};
        timespec* tsp = nullptr;
        if (timeoutMs >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
            if (left.count() < 0)
                left = std::chrono::nanoseconds(0);
            // 1500 ms splits into 1 s and 500000000 ns.
            ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
            ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
            tsp = &ts;
        }
        int r = ppoll(fds, count, tsp, nullptr);
        if (r > 0) {
            // Going in index order lets the first descriptor win when both are readable.
            for (int i = 0; i < count; ++i)
                if (fds[i].revents & POLLIN)
                    return i == 0 ? TWaitResult::First : TWaitResult::Second;
            // POLLERR/POLLHUP/POLLNVAL on a descriptor that cannot become readable.
            return TWaitResult::Failed;
        }
        if (r == 0)
            return TWaitResult::Timeout;
        if (errno != EINTR)
            return TWaitResult::Failed;
    }
}

} // namespace

TWaitResult WaitForEvent(const TEvent& event, int timeoutMs) {
    // IsSet has already done the Acquire, so this path needs none.
    if (event.IsSet())
        return TWaitResult::First;
    pollfd p{event.Fd(), POLLIN, 0};
    TWaitResult r = PollWait(&p, 1, timeoutMs);
    if (r == TWaitResult::First)
        event.Acquire();
    return r;
}

TWaitResult WaitForEither(const TEvent& first, const TEvent& second, int timeoutMs) {
    if (first.IsSet())
        return TWaitResult::First;
    if (second.IsSet())
        return TWaitResult::Second;
    pollfd p[2] = {{first.Fd(), POLLIN, 0}, {second.Fd(), POLLIN, 0}};
    TWaitResult r = PollWait(p, 2, timeoutMs);
    if (r == TWaitResult::First)
        first.Acquire();
    else if (r == TWaitResult::Second)
        second.Acquire();
    return r;
}

TWaitResult WaitForFdOrEvent(int fd, const TEvent& event, int timeoutMs) {
    // The descriptor's state is known only by polling, so there is no early return for a set
    // event; a readable fd wins over it.
    pollfd p[2] = {{fd, POLLIN, 0}, {event.Fd(), POLLIN, 0}};
    TWaitResult r = PollWait(p, 2, timeoutMs);
    // PollWait filled this same array, so revents still tells which descriptor failed.
    if (r == TWaitResult::Failed && (p[0].revents & (POLLHUP | POLLERR)))
        return TWaitResult::First; // the caller's read will see the hang-up
    if (r == TWaitResult::Second)
        event.Acquire();
    return r;
}
