#include "Thread.h"
#include "Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

namespace {

class LoopThread : public TThread {
public:
    ~LoopThread() override {
        Terminate();
        WaitFor();
    }
    std::atomic<int> Passes{0};

protected:
    void Execute() override {
        while (!Terminated()) {
            ++Passes;
            SleepMs(1);
        }
    }
};

TEST(Thread, BodyRunsUntilTerminatedAndWaitForReturnsAfterIt) {
    LoopThread t;
    t.SetPriority(TThreadPriority::TimeCritical); // granted or silently refused
    t.Start();
    while (t.Passes.load() < 3)
        SleepMs(1);
    t.Terminate();
    t.WaitFor();
    int after = t.Passes.load();
    SleepMs(10);
    EXPECT_EQ(t.Passes.load(), after) << "the body has returned";
}

class ThrowingThread : public TThread {
public:
    ~ThrowingThread() override { WaitFor(); }
    std::atomic<bool> Ran{false};

protected:
    void Execute() override {
        Ran = true;
        throw std::runtime_error("swallowed");
    }
};

TEST(Thread, AnExceptionEndsTheBodyQuietly) {
    ThrowingThread t;
    t.Start();
    t.WaitFor();
    EXPECT_TRUE(t.Ran.load());
}

class SelfFreeingThread : public TThread {
public:
    explicit SelfFreeingThread(std::promise<void>& freed) : Freed(freed) {}
    ~SelfFreeingThread() override { Freed.set_value(); }
    std::promise<void>& Freed;

protected:
    void Execute() override {}
};

TEST(Thread, FreeOnTerminateDeletesTheObjectWhenTheBodyEnds) {
    // A promise, not an event: the thread is still inside its destructor when the
    // waiter wakes, and nothing of the thread's may be closed under it.
    std::promise<void> freed;
    auto* t = new SelfFreeingThread(freed); // owned by its own thread from Start on
    t->SetFreeOnTerminate(true);
    t->Start();
    EXPECT_EQ(freed.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// A body that touches nothing of its own object but the base's terminated flag, and
// a subclass that leaves the stop to the base destructor.
class BaseStoppedThread : public TThread {
public:
    BaseStoppedThread(std::atomic<bool>& running, std::atomic<bool>& ended)
        : Running(running), Ended(ended) {}
    std::atomic<bool>& Running;
    std::atomic<bool>& Ended;

protected:
    void Execute() override {
        std::atomic<bool>& ended = Ended; // the references live in the derived part
        Running.store(true, std::memory_order_release);
        while (!Terminated())
            SleepMs(1);
        SleepMs(50); // a join that did not wait would return before this
        ended.store(true, std::memory_order_release);
    }
};

TEST(Thread, DestroyingARunningThreadTerminatesAndJoinsIt) {
    std::atomic<bool> running{false};
    std::atomic<bool> ended{false};
    auto t = std::make_unique<BaseStoppedThread>(running, ended);
    t->Start();
    while (!running.load(std::memory_order_acquire))
        SleepMs(1);
    const auto start = std::chrono::steady_clock::now();
    t.reset();
    EXPECT_TRUE(ended.load(std::memory_order_acquire))
        << "the body returned before the object went";
    // The body ends within a millisecond of the stop and then sleeps 50 ms: only a join
    // that hangs (or a stop that is never seen) takes seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
