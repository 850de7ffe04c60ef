#include "Event.h"

#include <stdexcept>
#include <windows.h>

TEvent::TEvent(bool initiallySet)
    : Handle_(CreateEventW(nullptr, TRUE, initiallySet ? TRUE : FALSE, nullptr)) {
    if (Handle_ == nullptr)
        throw std::runtime_error("CreateEvent failed");
}

TEvent::~TEvent() {
    CloseHandle(Handle_);
}

void TEvent::Set() {
    SetEvent(Handle_);
}

void TEvent::Reset() {
    ResetEvent(Handle_);
}

bool TEvent::IsSet() const {
    return WaitForSingleObject(Handle_, 0) == WAIT_OBJECT_0;
}

namespace {

DWORD Milliseconds(int timeoutMs) {
    return timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
}

} // namespace

TWaitResult WaitForEvent(const TEvent& event, int timeoutMs) {
    switch (WaitForSingleObject(event.NativeHandle(), Milliseconds(timeoutMs))) {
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
    const HANDLE handles[2] = {first.NativeHandle(), second.NativeHandle()};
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
