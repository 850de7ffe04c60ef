#pragma once
// Manual-reset events of the system (CreateEvent, SetEvent, ResetEvent), waited on
// with WaitForSingleObject and WaitForMultipleObjects. They are the system's own
// objects so that FTDI's driver can set one itself: FT_SetEventNotification takes
// the event's handle.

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

    // SetEvent and the waits are full barriers: what the setting thread wrote before
    // Set is visible to the thread that sees the event set.
    void Set();
    void Reset();
    bool IsSet() const;
    // The system's handle (a HANDLE), for a driver that sets the event itself.
    void* NativeHandle() const { return Handle_; }

private:
    void* Handle_;
};

// Waits until the event is set or timeoutMs passes (InfiniteMs: no limit).
TWaitResult WaitForEvent(const TEvent& event, int timeoutMs);

// Waits until either event is set; when both are set, the first one wins.
TWaitResult WaitForEither(const TEvent& first, const TEvent& second, int timeoutMs);
