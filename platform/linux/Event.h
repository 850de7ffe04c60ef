#pragma once
// Manual-reset events that threads and the serial layer wait on alike: each is an
// eventfd, readable while the event is set, so one poll() can watch events and
// file descriptors together. The state is kept beside it too, so that looking at an
// event, setting one that is set, resetting one that is not and waiting for one that
// is set cost no system call.
//
// An event may have a source: something that sets it when bytes arrive on a
// descriptor of its own. A wait on the event watches that descriptor too and lets
// the source take what arrived on the waiting thread, so that no thread of the
// source's own has to wake first and set the event.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

// A wait with no time limit.
constexpr int InfiniteMs = -1;

enum class TWaitResult {
    First,   // the first (or only) event is set
    Second,  // the second event is set
    Timeout, // neither was set within the time-out
    Failed   // the wait itself failed
};

class TEventSource {
public:
    virtual ~TEventSource() = default;
    // The descriptor whose readiness (POLLIN, or a hang-up) means work for TakeArrivals.
    virtual int WatchFd() const = 0;
    // Takes what has arrived, setting the source's event when there was something;
    // Revents are the descriptor's poll results. False once the source will never
    // set the event again (closed, or its device gone): the wait stops watching it.
    virtual bool TakeArrivals(short Revents) = 0;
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
    // Readable (POLLIN) while the event is set, and for a moment after SetSource.
    int Fd() const { return Fd_; }
    // Makes what the setting thread wrote before Set visible to this thread; the
    // waits below call it when they return this event as set. Only a caller that
    // polls Fd() itself needs it.
    void Acquire() const { (void)Published_.load(std::memory_order_acquire); }

    // The source that sets this event, watched by every wait that begins from now on;
    // it is held weakly, so it may go at any time.
    void SetSource(const std::shared_ptr<TEventSource>& Source);
    // Drops the source, but only when it is Which.
    void DropSource(const TEventSource* Which);
    std::shared_ptr<TEventSource> Source() const;
    // Makes the descriptor unreadable again after SetSource made it readable to wake
    // the waits of an event that is not set.
    void ClearNudge() const;

private:
    int Fd_;
    // Set publishes with release before it signals the descriptor, so that a
    // thread woken by the descriptor has a happens-before edge that the memory
    // model (and ThreadSanitizer) can see, not only the kernel's ordering.
    std::atomic<uint32_t> Published_{0};
    // Whether the event is set: written by Set and Reset (any thread) under Lock_, so
    // that it and the descriptor's counter change together; read by anyone.
    std::atomic<bool> State_{false};
    std::weak_ptr<TEventSource> Source_;     // under Lock_
    const TEventSource* SourceId_ = nullptr; // under Lock_: which source Source_ was
    mutable std::mutex Lock_;
};

// Waits until the event is set or timeoutMs passes (InfiniteMs: no limit).
TWaitResult WaitForEvent(const TEvent& event, int timeoutMs);

// Waits until either event is set; when both are set, the first one wins.
TWaitResult WaitForEither(const TEvent& first, const TEvent& second, int timeoutMs);

// Waits until fd is readable or the event is set. First: the fd, Second: the event.
// The event's source, if it has one, is not watched here.
TWaitResult WaitForFdOrEvent(int fd, const TEvent& event, int timeoutMs);
