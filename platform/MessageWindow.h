#pragma once
// A hidden window of the thread that creates it (the main thread in the window
// program): messages posted to it from any thread are handed to its procedure on that
// thread, in posting order, when the thread processes its events (its event loop, or
// ProcessPostedMessages). On Linux a Qt object; on Windows a message-only window.
#include <cstdint>
#include <functional>
#include <memory>

struct TMessage {
    uint32_t Msg = 0;
    uintptr_t WParam = 0;
    intptr_t LParam = 0;
    intptr_t Result = 0;
};

// The number from which a program's own window messages are numbered.
constexpr uint32_t WM_USER = 0x0400;

class TMessageWindow {
public:
    using TWndProc = std::function<void(TMessage&)>;

    // Create after TProgramServices (Process.h) exists, on the thread that is to
    // handle its messages: the main thread's event loop, or any thread that calls
    // ProcessPostedMessages.
    explicit TMessageWindow(TWndProc wndProc);
    // Messages still queued are dropped, never handled.
    ~TMessageWindow();
    TMessageWindow(const TMessageWindow&) = delete;
    TMessageWindow& operator=(const TMessageWindow&) = delete;

    // Safe from any thread while the window exists.
    void Post(uint32_t msg, uintptr_t wParam, intptr_t lParam);

    // What a window does with a message that its procedure does not handle.
    static intptr_t DefWindowProc(TMessage& message);

private:
    class Receiver;
    std::unique_ptr<Receiver> Receiver_;
};

// Hands the messages posted so far to the windows of the calling thread, on that
// thread: for a thread that runs no event loop of its own.
void ProcessPostedMessages();
