#include "Event.h"
#include "Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <thread>
#include <unistd.h>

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
        // What this catches is a time-out that never fires or is taken in the wrong unit
        // (seconds: a thousand times too long); how near the asked time it ends is the
        // machine's business. Ten times the asked time and half a second more stays far
        // below the first and far above a loaded machine's lateness.
        EXPECT_LT(took, 10 * ms + 500);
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

// A source over a pipe: a byte on the pipe sets the event; end of file means it is gone.
class TPipeSource : public TEventSource {
public:
    explicit TPipeSource(TEvent& Event) : Event_(Event) {
        if (pipe2(Fds_, O_NONBLOCK | O_CLOEXEC) != 0)
            Fds_[0] = Fds_[1] = -1;
    }
    ~TPipeSource() override {
        close(Fds_[0]);
        if (Fds_[1] >= 0)
            close(Fds_[1]);
    }
    int WatchFd() const override { return Fds_[0]; }
    bool TakeArrivals(short) override {
        Calls.fetch_add(1);
        char buf[16];
        const ssize_t n = read(Fds_[0], buf, sizeof buf);
        if (n > 0)
            Event_.Set();
        return n != 0; // 0: the writing end has closed
    }
    bool Put() const { return write(Fds_[1], "x", 1) == 1; }
    void CloseWriter() {
        close(Fds_[1]);
        Fds_[1] = -1;
    }
    std::atomic<int> Calls{0};

private:
    TEvent& Event_;
    int Fds_[2];
};

TEST(EventSource, ArrivalsSetTheEventOnTheWaitingThreadAlsoForAWaitBegunBeforeTheSourceCame) {
    TEvent stop, notify;
    auto source = std::make_shared<TPipeSource>(notify);
    std::atomic<bool> waiting{false};
    TWaitResult result = TWaitResult::Failed;
    std::thread waiter([&] {
        waiting = true;
        result = WaitForEither(stop, notify, 5000);
    });
    while (!waiting)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the wait is under way
    notify.SetSource(source);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(notify.IsSet()) << "taking up a source is not an arrival";
    const auto put = Clock::now();
    ASSERT_TRUE(source->Put());
    waiter.join();
    EXPECT_EQ(result, TWaitResult::Second);
    // Unwoken, the waiter would find the event set only at its 5000 ms time-out; half
    // of that is the arrival's doing on any machine that is not stalled.
    EXPECT_LT(ElapsedMs(put), 2500);
    EXPECT_TRUE(notify.IsSet());
}

TEST(EventSource, AGoneOrDroppedSourceIsNoLongerWatchedAndTheWaitRunsItsTime) {
    struct Row {
        const char* Name;
        bool Drop; // else the source's device goes (end of file)
    } rows[] = {{"gone", false}, {"dropped", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TEvent notify;
        auto source = std::make_shared<TPipeSource>(notify);
        notify.SetSource(source);
        EXPECT_EQ(WaitForEvent(notify, 0), TWaitResult::Timeout); // takes the nudge
        const int before = source->Calls.load();
        if (row.Drop) {
            notify.DropSource(source.get());
            ASSERT_TRUE(source->Put()); // readable, but nobody watches it any more
        } else {
            source->CloseWriter(); // readable for ever: a wait must not spin on it
        }
        const auto start = Clock::now();
        EXPECT_EQ(WaitForEvent(notify, 200), TWaitResult::Timeout);
        EXPECT_GE(ElapsedMs(start), 200);
        EXPECT_LE(source->Calls.load() - before, row.Drop ? 0 : 1);
    }
}

} // namespace
