/*
 * Implements manual-reset events on system event objects, with a flag beside each that answers
 * without a system call. Set and Reset change the flag and the object together under the lock
 * until the handle is handed out; from then on the flag is neither read nor written, and the
 * object alone holds the state. The waits always use the object, so they work the same in both
 * modes.
 */
#include "Event.h"

#include <stdexcept>
#include <windows.h>

TEvent::TEvent(bool initiallySet)
    : Handle_(CreateEventW(nullptr, TRUE, initiallySet ? TRUE : FALSE, nullptr)),
      State_(initiallySet) {
    // Throwing here means the destructor never runs, so CloseHandle is not given a null handle.
    if (Handle_ == nullptr)
        throw std::runtime_error("CreateEvent failed");
}

TEvent::~TEvent() {
    CloseHandle(Handle_);
}

void TEvent::Set() {
    if (HandedOut_.load(std::memory_order_acquire)) {
        SetEvent(Handle_);
        return;
    }
    std::lock_guard<std::mutex> lock(Lock_);
    if (State_.load(std::memory_order_relaxed))
        return; // set already: nobody needs waking
    State_.store(true, std::memory_order_release);
    SetEvent(Handle_);
}

void TEvent::Reset() {
    if (HandedOut_.load(std::memory_order_acquire)) {
        ResetEvent(Handle_);
        return;
    }
    std::lock_guard<std::mutex> lock(Lock_);
    if (!State_.load(std::memory_order_relaxed))
        return;
    State_.store(false, std::memory_order_relaxed);
    ResetEvent(Handle_);
}

bool TEvent::IsSet() const {
    // A time-out of 0 returns at once, and looking does not clear a manual-reset event.
    if (HandedOut_.load(std::memory_order_acquire))
        return WaitForSingleObject(Handle_, 0) == WAIT_OBJECT_0;
    return State_.load(std::memory_order_acquire);
}

namespace {

DWORD Milliseconds(int timeoutMs) {
    // Any negative time-out, InfiniteMs included, waits without limit.
    return timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
}

} // namespace

TWaitResult WaitForEvent(const TEvent& event, int timeoutMs) {
    switch (WaitForSingleObject(event.Handle_, Milliseconds(timeoutMs))) {
    case WAIT_OBJECT_0:
        return TWaitResult::First;
    case WAIT_TIMEOUT:
        return TWaitResult::Timeout;
    default:
        return TWaitResult::Failed;
    }
}

TWaitResult WaitForEither(const TEvent& first, const TEvent& second, int timeoutMs) {
    // WaitForMultipleObjects reports the lowest index of those set, so the first wins.
    const HANDLE handles[2] = {first.Handle_, second.Handle_};
    switch (WaitForMultipleObjects(2, handles, FALSE, Milliseconds(timeoutMs))) {
    case WAIT_OBJECT_0:
        return TWaitResult::First;
    case WAIT_OBJECT_0 + 1:
        return TWaitResult::Second;
    case WAIT_TIMEOUT:
        return TWaitResult::Timeout;
    default:
        return TWaitResult::Failed;
    }
}
