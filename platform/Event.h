#pragma once
// Manual-reset events that threads and the serial layer wait on alike: each is an
// eventfd, readable while the event is set, so one poll() can watch events and
// file descriptors together. The state is kept beside it too, so that looking at an
// event, setting one that is set, resetting one that is not and waiting for one that
// is set cost no system call.

#include <atomic>
#include <cstdint>
#include <mutex>

// A wait with no time limit.
constexpr int InfiniteMs = -1;

enum class TWaitResult {
    First,   // the first (or only) event is set
    Second,  // the second event is set
    Timeout, // neither was set within the time-out
    Failed   // the wait itself failed
};

class TEvent {
public:
    explicit TEvent(bool initiallySet = false);
    ~TEvent();
    TEvent(const TEvent&) = delete;
    TEvent& operator=(const TEvent&) = delete;

    void Set();
    void Reset();
    // Sees what the last Set's thread wrote before it, also when that Set found the
    // event set already.
    bool IsSet() const {
        const bool set = State_.load(std::memory_order_acquire);
        if (set)
            Acquire();
        return set;
    }
    // Readable (POLLIN) exactly while the event is set.
    int Fd() const { return Fd_; }
    // Makes what the setting thread wrote before Set visible to this thread; the
    // waits below call it when they return this event as set. Only a caller that
    // polls Fd() itself needs it.
    void Acquire() const { (void)Published_.load(std::memory_order_acquire); }

private:
    int Fd_;
    // Set publishes with release before it signals the descriptor, so that a
    // thread woken by the descriptor has a happens-before edge that the memory
    // model (and ThreadSanitizer) can see, not only the kernel's ordering.
    std::atomic<uint32_t> Published_{0};
    // Whether the event is set: written by Set and Reset (any thread) under Lock_, so
    // that it and the descriptor's counter change together; read by anyone.
    std::atomic<bool> State_{false};
    std::mutex Lock_;
};

// Waits until the event is set or timeoutMs passes (InfiniteMs: no limit).
TWaitResult WaitForEvent(const TEvent& event, int timeoutMs);

// Waits until either event is set; when both are set, the first one wins.
TWaitResult WaitForEither(const TEvent& first, const TEvent& second, int timeoutMs);

// Waits until fd is readable or the event is set. First: the fd, Second: the event.
TWaitResult WaitForFdOrEvent(int fd, const TEvent& event, int timeoutMs);
