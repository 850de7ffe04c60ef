#include "Thread.h"
#include "Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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

TEST(Thread, DestroyingARunningThreadTerminatesAndJoinsIt) {
    auto t = std::make_unique<LoopThread>();
    t->Start();
    t.reset();
    SUCCEED();
}

} // namespace
