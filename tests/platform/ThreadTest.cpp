#include "Thread.h"
#include "Event.h"
#include "ThreadState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

// A body that loops until terminated, then holds on until the test lets it return.
class GatedThread : public TThread {
public:
    explicit GatedThread(std::shared_future<void> MayReturn) : MayReturn(std::move(MayReturn)) {}
    ~GatedThread() override {
        Terminate();
        WaitFor();
    }
    std::atomic<int> Passes{0};
    std::atomic<bool> Returned{false};

protected:
    void Execute() override {
        while (!Terminated()) {
            ++Passes;
            SleepMs(1);
        }
        MayReturn.wait();
        Returned = true;
    }

private:
    const std::shared_future<void> MayReturn;
};

// WaitFor, called on a thread of its own, sleeps (in the join) while the body cannot
// return yet, and returns once it has: seen asleep, not given a time to return in.
TEST(Thread, BodyRunsUntilTerminatedAndWaitForReturnsAfterIt) {
    std::promise<void> mayReturn;
    GatedThread t(mayReturn.get_future().share());
    t.SetPriority(TThreadPriority::TimeCritical); // granted or silently refused
    t.Start();
    while (t.Passes.load() < 3)
        SleepMs(1);
    t.Terminate();
    std::atomic<pid_t> waiterTid{0};
    std::atomic<bool> waited{false};
    bool returnedBefore = false; // written by the waiter before waited, read after the join
    std::thread waiter([&] {
        waiterTid = gettid();
        t.WaitFor();
        returnedBefore = t.Returned.load();
        waited = true;
    });
    EXPECT_STREQ(
        Name(WaitUntilAsleepOrDone(waiterTid, SleepsOnAFutex, [&] { return waited.load(); })),
        "asleep");
    mayReturn.set_value();
    waiter.join();
    EXPECT_TRUE(returnedBefore) << "WaitFor returned before the body";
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
    BaseStoppedThread(std::atomic<bool>& Running, std::atomic<bool>& Stopped,
                      std::shared_future<void> MayEnd, std::atomic<bool>& Ended)
        : Running(Running), Stopped(Stopped), MayEnd(std::move(MayEnd)), Ended(Ended) {}
    std::atomic<bool>& Running;
    std::atomic<bool>& Stopped;
    const std::shared_future<void> MayEnd;
    std::atomic<bool>& Ended;

protected:
    void Execute() override {
        // What the body needs after the stop, taken now: the derived part goes first.
        std::atomic<bool>& stopped = Stopped;
        const std::shared_future<void> mayEnd = MayEnd;
        std::atomic<bool>& ended = Ended;
        Running.store(true, std::memory_order_release);
        while (!Terminated())
            SleepMs(1);
        stopped.store(true, std::memory_order_release);
        mayEnd.wait();
        ended.store(true, std::memory_order_release);
    }
};

// Destroying the object (on a thread of its own) stops the body and sleeps in the join
// until the body has returned: seen asleep, not given a time to return in.
TEST(Thread, DestroyingARunningThreadTerminatesAndJoinsIt) {
    std::atomic<bool> running{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> ended{false};
    std::promise<void> mayEnd;
    auto t =
        std::make_unique<BaseStoppedThread>(running, stopped, mayEnd.get_future().share(), ended);
    t->Start();
    // The body takes what it needs of the derived part first: only then may it go.
    while (!running.load(std::memory_order_acquire))
        SleepMs(1);
    std::atomic<pid_t> destroyerTid{0};
    std::atomic<bool> destroyed{false};
    bool endedBefore = false; // written by the destroyer before destroyed, read after the join
    std::thread destroyer([&] {
        destroyerTid = gettid();
        t.reset();
        endedBefore = ended.load(std::memory_order_acquire);
        destroyed = true;
    });
    // The body leaves its loop once the destructor's stop is seen (the guard only ends a
    // wait for a stop that never comes).
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stopped.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < guard)
        SleepMs(1);
    EXPECT_TRUE(stopped.load()) << "the destructor did not stop the body";
    EXPECT_STREQ(
        Name(WaitUntilAsleepOrDone(destroyerTid, SleepsOnAFutex, [&] { return destroyed.load(); })),
        "asleep");
    mayEnd.set_value();
    destroyer.join();
    EXPECT_TRUE(endedBefore) << "the object went before the body returned";
}

} // namespace
