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
//
// Every thread that waits has a wake-up descriptor of its own (ThisThreadWakeFd):
// a change of source wakes each wait under way through it, since a wake-up through
// one shared descriptor would be cleared by the first wait that saw it and the rest
// would sleep on without looking again.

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
    // A descriptor that turns readable, and stays so, once the source has ended and
    // will never set the event again: a wait lets the source go at once then, without
    // anyone touching the event, whose owner may have let it go. -1: none.
    virtual int EndFd() const { return -1; }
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

    // The source that sets this event, watched by every wait from now on, also by
    // the waits under way, which it wakes to look again; it is held weakly, so it may
    // go at any time.
    void SetSource(const std::shared_ptr<TEventSource>& Source);
    // Drops the source, but only when it is Which, and wakes the waits under way, so
    // that none of them goes on holding or watching it.
    void DropSource(const TEventSource* Which);
    std::shared_ptr<TEventSource> Source() const;

    // A wait under way on this event, on the waiting thread's stack: registered for
    // the whole wait, so that a change of source reaches it.
    struct TWaiter {
        int WakeFd = -1; // the waiting thread's ThisThreadWakeFd()
        TWaiter* Next = nullptr;
    };
    void AddWaiter(TWaiter* Waiter) const;
    void RemoveWaiter(TWaiter* Waiter) const;

private:
    // With Lock_ held: wakes every wait under way.
    void WakeWaitersLocked() const;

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
    mutable TWaiter* Waiters_ = nullptr;     // under Lock_: the waits under way
    mutable std::mutex Lock_;
};

// The calling thread's own wake-up descriptor: an eventfd made at the thread's first
// call and closed at its end, waited on by this thread alone, so that waking several
// waiting threads reaches each of them. -1 when none could be made.
int ThisThreadWakeFd();
// Wakes the thread whose wake-up descriptor Fd is. The caller must know that the
// thread is still waiting (both sides hold one lock), or the number may be another's.
void WakeThread(int Fd);
// After the calling thread's wait found its wake-up descriptor readable.
void ClearThisThreadWake();

#ifdef DOZ_PLATFORM_SEAMS
// Test builds only: a point at which a test may act inside a wait. Null when unused.
struct TPlatformSeams {
    // On the waiting thread, after a wait has taken the events' sources and right
    // before it sleeps.
    static inline std::atomic<void (*)()> BeforeWaitSleeps{nullptr};
};
#endif

// Waits until the event is set or timeoutMs passes (InfiniteMs: no limit).
TWaitResult WaitForEvent(const TEvent& event, int timeoutMs);

// Waits until either event is set; when both are set, the first one wins.
TWaitResult WaitForEither(const TEvent& first, const TEvent& second, int timeoutMs);

// Waits until fd is readable or the event is set. First: the fd, Second: the event.
// The event's source, if it has one, is not watched here.
TWaitResult WaitForFdOrEvent(int fd, const TEvent& event, int timeoutMs);
