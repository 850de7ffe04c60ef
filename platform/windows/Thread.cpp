#include "Thread.h"

#include <windows.h>

TThread::~TThread() {
    if (Thread_.joinable()) {
        Terminate();
        Thread_.join();
    }
}

void TThread::Start() {
    std::lock_guard<std::mutex> lock(StartLock_);
    if (Thread_.joinable())
        return;
    Thread_ = std::thread([this] { Run(); });
}

void TThread::WaitFor() {
    if (Thread_.joinable() && Thread_.get_id() != std::this_thread::get_id())
        Thread_.join();
}

void TThread::Run() {
    if (Priority_ == TThreadPriority::TimeCritical)
        RealTime_.store(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) != 0,
                        std::memory_order_release);
    try {
        Execute();
    } catch (...) {
        // A body that lets an exception out ends its thread quietly, as the class library did.
    }
    bool freeSelf;
    {
        std::lock_guard<std::mutex> lock(StartLock_);
        freeSelf = FreeOnTerminate_;
        if (freeSelf)
            Thread_.detach();
    }
    if (freeSelf)
        delete this;
}

// Sleep's resolution is the system timer's period: 15.6 ms unless a program asks for
// less, which TProgramServices does (timeBeginPeriod(1)) for the program's life.
void SleepMs(unsigned ms) {
    Sleep(ms);
}

void SleepUntil(std::chrono::steady_clock::time_point Deadline) {
    using namespace std::chrono;
    const auto left = Deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero())
        return;
    // Whole milliseconds, rounded up: a sleep may end late, never early.
    Sleep(static_cast<DWORD>(ceil<milliseconds>(left).count()));
}
