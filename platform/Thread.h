#pragma once
// A thread with an overridable body, in the manner of the desktop class library
// that the program's threads were written against.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

enum class TThreadPriority { Normal, TimeCritical };

class TThread {
public:
    TThread() = default;
    // Terminates and waits for a thread that still runs. A subclass whose body uses
    // its own members must stop and wait in its own destructor first.
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts the body on a new thread; a thread starts once.
    void Start();
    // Asks the body to end; it ends when it next looks at Terminated().
    void Terminate() { Terminated_.store(true, std::memory_order_release); }
    bool Terminated() const { return Terminated_.load(std::memory_order_acquire); }
    // Waits until the body has returned. Not for a free-on-terminate thread.
    void WaitFor();
    // Takes effect at Start. Time-critical asks for a real-time policy; where the
    // system refuses, the thread runs at normal priority without complaint.
    void SetPriority(TThreadPriority priority) { Priority_ = priority; }
    // When set before Start, the object deletes itself once the body has returned.
    void SetFreeOnTerminate(bool value) { FreeOnTerminate_ = value; }
    // Whether the time-critical request was granted (for diagnostics and tests).
    bool RealTimeGranted() const { return RealTime_.load(std::memory_order_acquire); }

protected:
    virtual void Execute() = 0;

private:
    void Run();

    std::thread Thread_;   // main thread only
    std::mutex StartLock_; // orders Start's assignment of Thread_ before Run's detach
    std::atomic<bool> Terminated_{false};                // any thread; release/acquire
    std::atomic<bool> RealTime_{false};                  // written by the thread, read by anyone
    TThreadPriority Priority_ = TThreadPriority::Normal; // set before Start only
    bool FreeOnTerminate_ = false;                       // set before Start only
};

// Suspends the calling thread for ms milliseconds; 0 gives up the rest of its time slice.
void SleepMs(unsigned ms);

// Suspends the calling thread until Deadline (at once when it has passed).
void SleepUntil(std::chrono::steady_clock::time_point Deadline);
