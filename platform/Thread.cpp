#include "Thread.h"

#include <chrono>
#include <pthread.h>
#include <sched.h>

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
    if (Priority_ == TThreadPriority::TimeCritical) {
        // Above every ordinary thread, below the kernel's own real-time work.
        sched_param param{};
        param.sched_priority = sched_get_priority_max(SCHED_FIFO) / 2;
        RealTime_.store(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0,
                        std::memory_order_release);
    }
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

void SleepMs(unsigned ms) {
    if (ms == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
