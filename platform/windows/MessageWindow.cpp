// Included before windows.h, whose WM_USER and DefWindowProc are macros.
#include "MessageWindow.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <windows.h>
#undef DefWindowProc

namespace {

constexpr const wchar_t* ClassName = L"DozMessageWindow";

// Messages posted to any of the program's windows so far: Post counts (release) once
// the message is in the queue, ProcessPostedMessages looks (acquire), so that a thread
// with nothing new to handle makes no call into the system (a run asks once per
// block). Counted after posting: a count seen is a message that can be taken.
std::atomic<uint64_t> PostedCount{0};

} // namespace

class TMessageWindow::Receiver {
public:
    explicit Receiver(TWndProc proc) : Proc(std::move(proc)) {}

    static LRESULT CALLBACK WndProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<Receiver*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        // The program's own messages (WM_USER and up) go to the procedure; the system's
        // (creation, destruction) to the default one.
        if (self == nullptr || msg < WM_USER)
            return DefWindowProcW(window, msg, wParam, lParam);
        TMessage m{msg, static_cast<uintptr_t>(wParam), static_cast<intptr_t>(lParam), 0};
        self->Proc(m);
        return m.Result;
    }

    TWndProc Proc;
    HWND Window = nullptr; // written at creation on the owning thread; read by any poster
};

TMessageWindow::TMessageWindow(TWndProc wndProc)
    : Receiver_(std::make_unique<Receiver>(std::move(wndProc))) {
    static std::once_flag registered;
    std::call_once(registered, [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &Receiver::WndProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = ClassName;
        RegisterClassExW(&wc);
    });
    // A message-only window: never shown, never enumerated, receives posted messages.
    Receiver_->Window = CreateWindowExW(0, ClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        GetModuleHandleW(nullptr), nullptr);
    if (Receiver_->Window == nullptr)
        throw std::runtime_error("CreateWindowEx for the message window failed");
    SetWindowLongPtrW(Receiver_->Window, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(Receiver_.get()));
}

// Messages still queued for a destroyed window are never dispatched to it; the
// procedure's pointer is cleared first so that nothing reaches the receiver.
TMessageWindow::~TMessageWindow() {
    SetWindowLongPtrW(Receiver_->Window, GWLP_USERDATA, 0);
    DestroyWindow(Receiver_->Window);
}

void TMessageWindow::Post(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    PostMessageW(Receiver_->Window, msg, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
    PostedCount.fetch_add(1, std::memory_order_release);
}

intptr_t TMessageWindow::DefWindowProc(TMessage& message) {
    message.Result = 0;
    return 0;
}

void ProcessPostedMessages() {
    // What this thread had seen when it last looked; a message posted since then, to
    // this thread's windows or another's, makes it look again.
    thread_local uint64_t seen = 0;
    const uint64_t posted = PostedCount.load(std::memory_order_acquire);
    if (posted == seen)
        return;
    seen = posted;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}
