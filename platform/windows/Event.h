#pragma once
// Manual-reset events of the system (CreateEvent, SetEvent, ResetEvent), waited on
// with WaitForSingleObject and WaitForMultipleObjects. They are the system's own
// objects so that FTDI's driver can set one itself: FT_SetEventNotification takes
// the event's handle.
//
// The state is kept beside the system's object too, so that looking at an event,
// setting one that is set and resetting one that is not cost no call into the system
// (the receive thread looks at its stop event before every byte). Once its handle
// has been handed out, an event asks the system, since the holder may set it.
#include <atomic>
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

    // What the setting thread wrote before Set is visible to the thread that sees the
    // event set (by IsSet or a wait).
    void Set();
    void Reset();
    bool IsSet() const;
    // The system's handle (a HANDLE), for a driver that sets the event itself; from
    // then on the event asks the system for its state.
    void* NativeHandle() const {
        HandedOut_.store(true, std::memory_order_release);
        return Handle_;
    }

private:
    friend TWaitResult WaitForEvent(const TEvent& event, int timeoutMs);
    friend TWaitResult WaitForEither(const TEvent& first, const TEvent& second, int timeoutMs);

    void* const Handle_;
    // Whether the handle has been handed out: any thread, release/acquire.
    mutable std::atomic<bool> HandedOut_{false};
    // Whether the event is set, while the handle is the event's own: written by Set
    // and Reset (any thread) under Lock_, so that it and the system's object change
    // together; read by anyone (acquire, pairing with Set's release).
    std::atomic<bool> State_{false};
    std::mutex Lock_;
};

// Waits until the event is set or timeoutMs passes (InfiniteMs: no limit).
TWaitResult WaitForEvent(const TEvent& event, int timeoutMs);

// Waits until either event is set; when both are set, the first one wins.
TWaitResult WaitForEither(const TEvent& first, const TEvent& second, int timeoutMs);
