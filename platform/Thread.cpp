// The thread object itself, the same on every system; raising a thread's priority and
// sleeping are each system's own (linux/Thread.cpp, windows/Thread.cpp).
#include "Thread.h"

#include "ThreadPriority.h"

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
        RealTime_.store(RaiseToTimeCritical(), std::memory_order_release);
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
