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
    Published_.fetch_add(1, std::memory_order_release);
    if (State_.load(std::memory_order_relaxed))
        return; // the descriptor is readable already; nobody needs waking
    State_.store(true, std::memory_order_release);
    const uint64_t one = 1;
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

void TEvent::SetSource(const std::shared_ptr<TEventSource>& Source) {
    std::lock_guard<std::mutex> lock(Lock_);
    Source_ = Source;
    SourceId_ = Source.get();
    // Waits that began before know nothing of the source: each looks again.
    WakeWaitersLocked();
}

void TEvent::DropSource(const TEventSource* Which) {
    std::lock_guard<std::mutex> lock(Lock_);
    if (SourceId_ != Which)
        return;
    Source_.reset();
    SourceId_ = nullptr;
    // A wait holds the source it watches until it looks again: it must let go now, so
    // that what the source holds (a terminal, say) can close at once.
    WakeWaitersLocked();
}

std::shared_ptr<TEventSource> TEvent::Source() const {
    std::lock_guard<std::mutex> lock(Lock_);
    return Source_.lock();
}

void TEvent::AddWaiter(TWaiter* Waiter) const {
    std::lock_guard<std::mutex> lock(Lock_);
    Waiter->Next = Waiters_;
    Waiters_ = Waiter;
}

void TEvent::RemoveWaiter(TWaiter* Waiter) const {
    std::lock_guard<std::mutex> lock(Lock_);
    for (TWaiter** link = &Waiters_; *link != nullptr; link = &(*link)->Next)
        if (*link == Waiter) {
            *link = Waiter->Next;
            return;
        }
}

void TEvent::WakeWaitersLocked() const {
    for (const TWaiter* w = Waiters_; w != nullptr; w = w->Next)
        WakeThread(w->WakeFd);
}

namespace {

// The calling thread's wake-up descriptor, closed when the thread ends.
class TThreadWake {
public:
    TThreadWake() : Fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~TThreadWake() {
        if (Fd_ >= 0)
            close(Fd_);
    }
    TThreadWake(const TThreadWake&) = delete;
    TThreadWake& operator=(const TThreadWake&) = delete;
    int Fd() const { return Fd_; }

private:
    const int Fd_;
};

TThreadWake& ThisThreadWake() {
    thread_local TThreadWake wake;
    return wake;
}

} // namespace

int ThisThreadWakeFd() {
    return ThisThreadWake().Fd();
}

void WakeThread(int Fd) {
    if (Fd < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(Fd, &one, sizeof one);
}

void ClearThisThreadWake() {
    const int fd = ThisThreadWakeFd();
    if (fd < 0)
        return;
    uint64_t value;
    // A non-semaphore eventfd read takes the whole counter back to 0.
    [[maybe_unused]] const ssize_t n = read(fd, &value, sizeof value);
}

namespace {

using Clock = std::chrono::steady_clock;

// The time left until Deadline, for ppoll.
timespec Left(Clock::time_point Deadline) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(Deadline - Clock::now());
    if (left.count() < 0)
        left = std::chrono::nanoseconds(0);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
    return ts;
}

// The waiting thread's registration with each event it waits on, for as long as the
// wait lasts.
class TWaitRegistration {
public:
    TWaitRegistration(const TEvent* const* Events, int Count) : Events_(Events), Count_(Count) {
        for (int i = 0; i < Count_; ++i) {
            Waiters_[i].WakeFd = ThisThreadWakeFd();
            // Without a descriptor of its own the wait still works, but a source that
            // comes or goes meanwhile is noticed only at its next wake.
            if (Waiters_[i].WakeFd >= 0)
                Events_[i]->AddWaiter(&Waiters_[i]);
        }
    }
    ~TWaitRegistration() {
        for (int i = 0; i < Count_; ++i)
            if (Waiters_[i].WakeFd >= 0)
                Events_[i]->RemoveWaiter(&Waiters_[i]);
    }
    TWaitRegistration(const TWaitRegistration&) = delete;
    TWaitRegistration& operator=(const TWaitRegistration&) = delete;

private:
    const TEvent* const* Events_;
    const int Count_;
    TEvent::TWaiter Waiters_[2];
};

// Waits until one of Events (one or two) is set; the earlier one wins. The events'
// sources are watched as well and, when their descriptors are ready, take their
// arrivals here, which may set an event. Restarts after signals with the time left.
TWaitResult WaitForEvents(const TEvent* const* Events, int Count, int TimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs < 0 ? 0 : TimeoutMs);
    // Before the first look at the sources, so that a change after it wakes this wait.
    const TWaitRegistration registration(Events, Count);
    const int wakeFd = ThisThreadWakeFd();
    std::shared_ptr<TEventSource> sources[2];
    bool given[2] = {false, false}; // a source that said it will not set the event again
    for (;;) {
        for (int i = 0; i < Count; ++i)
            if (Events[i]->IsSet())
                return i == 0 ? TWaitResult::First : TWaitResult::Second;
        for (int i = 0; i < Count; ++i)
            if (!given[i])
                sources[i] = Events[i]->Source();
        pollfd fds[7];
        int watched[2] = {-1, -1}; // the pollfd index of each event's source
        int ended[2] = {-1, -1};   // the pollfd index of each source's end
        int n = 0;
        for (int i = 0; i < Count; ++i)
            fds[n++] = {Events[i]->Fd(), POLLIN, 0};
        for (int i = 0; i < Count; ++i)
            if (sources[i]) {
                watched[i] = n;
                fds[n++] = {sources[i]->WatchFd(), POLLIN, 0};
                const int end = sources[i]->EndFd();
                if (end >= 0) {
                    ended[i] = n;
                    fds[n++] = {end, POLLIN, 0};
                }
            }
        const int woken = n;
        if (wakeFd >= 0)
            fds[n++] = {wakeFd, POLLIN, 0};
#ifdef DOZ_PLATFORM_SEAMS
        if (auto* hook = TPlatformSeams::BeforeWaitSleeps.load(std::memory_order_acquire))
            hook();
#endif
        timespec ts{};
        if (TimeoutMs >= 0)
            ts = Left(deadline);
        const int r = ppoll(fds, static_cast<nfds_t>(n), TimeoutMs >= 0 ? &ts : nullptr, nullptr);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return TWaitResult::Failed;
        }
        if (r == 0)
            return TWaitResult::Timeout;
        for (int i = 0; i < Count; ++i)
            if ((fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                return TWaitResult::Failed; // an event's descriptor that can never become readable
        for (int i = 0; i < Count; ++i)
            if ((ended[i] >= 0 && fds[ended[i]].revents != 0) ||
                (watched[i] >= 0 && fds[watched[i]].revents != 0 &&
                 !sources[i]->TakeArrivals(fds[watched[i]].revents))) {
                sources[i].reset(); // what it holds (a terminal, say) may close now
                given[i] = true;
            }
        if (woken < n && fds[woken].revents != 0) {
            // A source came or went: the next round takes the events' sources afresh.
            ClearThisThreadWake();
            given[0] = given[1] = false;
        }
    }
}

} // namespace

TWaitResult WaitForEvent(const TEvent& event, int timeoutMs) {
    const TEvent* events[] = {&event};
    return WaitForEvents(events, 1, timeoutMs);
}

TWaitResult WaitForEither(const TEvent& first, const TEvent& second, int timeoutMs) {
    const TEvent* events[] = {&first, &second};
    return WaitForEvents(events, 2, timeoutMs);
}

TWaitResult WaitForFdOrEvent(int fd, const TEvent& event, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    pollfd p[2] = {{fd, POLLIN, 0}, {event.Fd(), POLLIN, 0}};
    TWaitResult r = TWaitResult::Failed;
    for (;;) {
        timespec ts{};
        if (timeoutMs >= 0)
            ts = Left(deadline);
        const int n = ppoll(p, 2, timeoutMs >= 0 ? &ts : nullptr, nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            r = TWaitResult::Timeout;
        else if (n > 0 && (p[0].revents & POLLIN) != 0)
            r = TWaitResult::First;
        else if (n > 0 && (p[1].revents & POLLIN) != 0)
            r = TWaitResult::Second;
        break;
    }
    if (r == TWaitResult::Failed && (p[0].revents & (POLLHUP | POLLERR)))
        return TWaitResult::First; // the caller's read will see the hang-up
    if (r == TWaitResult::Second)
        event.Acquire();
    return r;
}
