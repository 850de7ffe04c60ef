#include "Event.h"
#include "Thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(Event, ManualResetStaysSetUntilReset) {
    TEvent e;
    EXPECT_FALSE(e.IsSet());
    e.Set();
    e.Set();
    EXPECT_TRUE(e.IsSet());
    EXPECT_EQ(WaitForEvent(e, 0), TWaitResult::First);
    EXPECT_EQ(WaitForEvent(e, InfiniteMs), TWaitResult::First) << "a wait does not consume it";
    e.Reset();
    EXPECT_FALSE(e.IsSet());
    EXPECT_EQ(WaitForEvent(e, 0), TWaitResult::Timeout);
    TEvent initially(true);
    EXPECT_TRUE(initially.IsSet());
}

TEST(Event, EitherOfTwoTellsWhichEndedTheWait) {
    struct Row {
        const char* Name;
        bool First, Second;
        TWaitResult Expected;
    } rows[] = {
        {"neither", false, false, TWaitResult::Timeout},
        {"first", true, false, TWaitResult::First},
        {"second", false, true, TWaitResult::Second},
        {"both: the first wins", true, true, TWaitResult::First},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.Name);
        TEvent a, b;
        if (r.First)
            a.Set();
        if (r.Second)
            b.Set();
        EXPECT_EQ(WaitForEither(a, b, 20), r.Expected);
    }
}

TEST(Event, TimeOutEndsTheWaitNearTheAskedTime) {
    for (int ms : {1, 50, 200}) {
        SCOPED_TRACE(ms);
        TEvent a, b;
        auto start = Clock::now();
        EXPECT_EQ(WaitForEither(a, b, ms), TWaitResult::Timeout);
        long took = ElapsedMs(start);
        EXPECT_GE(took, ms);
        EXPECT_LT(took, ms + 250) << "generous: sanitizers and a loaded machine slow things down";
    }
}

TEST(Event, SetFromAnotherThreadWakesTheWaiter) {
    TEvent stop, work;
    std::thread setter([&] {
        SleepMs(30);
        work.Set();
    });
    EXPECT_EQ(WaitForEither(stop, work, 5000), TWaitResult::Second);
    setter.join();
}

TEST(Event, NoLostWakeUpInAPingPong) {
    // Each side resets its own event before answering, the pattern the receive
    // path uses; a lost wake-up would hang one side until its time-out.
    constexpr int Rounds = 20000;
    TEvent ping, pong;
    int timeouts = 0;
    std::thread other([&] {
        for (int i = 0; i < Rounds; ++i) {
            if (WaitForEvent(ping, 5000) != TWaitResult::First)
                return;
            ping.Reset();
            pong.Set();
        }
    });
    for (int i = 0; i < Rounds; ++i) {
        ping.Set();
        if (WaitForEvent(pong, 5000) != TWaitResult::First) {
            ++timeouts;
            break;
        }
        pong.Reset();
    }
    other.join();
    EXPECT_EQ(timeouts, 0);
}

// The state that IsSet reads and the descriptor that polls watch must never drift
// apart, however Set and Reset interleave: a drift would leave a wait that returns at
// once for a reset event, or one that sleeps through a set one.
TEST(Event, StateAndDescriptorAgreeAfterRacingSetsAndResets) {
    TEvent e;
    for (int round = 0; round < 200; ++round) {
        std::thread setter([&] {
            for (int i = 0; i < 200; ++i)
                e.Set();
        });
        std::thread resetter([&] {
            for (int i = 0; i < 200; ++i)
                e.Reset();
        });
        setter.join();
        resetter.join();
        pollfd p{e.Fd(), POLLIN, 0};
        const bool readable = poll(&p, 1, 0) == 1;
        ASSERT_EQ(readable, e.IsSet()) << "round " << round;
        e.Reset();
        ASSERT_EQ(WaitForEvent(e, 0), TWaitResult::Timeout) << "round " << round;
        e.Set();
        ASSERT_EQ(WaitForEvent(e, 0), TWaitResult::First) << "round " << round;
    }
}

} // namespace
