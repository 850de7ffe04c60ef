// Waits on one event met at exact points, with the wait's test seam compiled in.
#include "Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

// A source over a pipe: a byte on the pipe sets the event.
class TPipeSource : public TEventSource {
public:
    explicit TPipeSource(TEvent& Event) : Event_(Event) {
        if (pipe2(Fds_, O_NONBLOCK | O_CLOEXEC) != 0)
            Fds_[0] = Fds_[1] = -1;
    }
    ~TPipeSource() override {
        close(Fds_[0]);
        close(Fds_[1]);
    }
    TPipeSource(const TPipeSource&) = delete;
    TPipeSource& operator=(const TPipeSource&) = delete;
    int WatchFd() const override { return Fds_[0]; }
    bool TakeArrivals(short) override {
        char buf[16];
        if (read(Fds_[0], buf, sizeof buf) > 0)
            Event_.Set();
        return true;
    }
    bool Put() const { return write(Fds_[1], "x", 1) == 1; }

private:
    TEvent& Event_;
    int Fds_[2];
};

// Which waiting thread the seam runs on, and what it does there.
enum class TRole { None, Counted, Held };
thread_local TRole Role = TRole::None;
std::atomic<int> CountedSleeps{0};
std::promise<void> HeldArrived;
std::shared_future<void> HeldRelease;

void AtWaitSleep() {
    if (Role == TRole::Counted) {
        CountedSleeps.fetch_add(1);
    } else if (Role == TRole::Held) {
        Role = TRole::None; // held once
        HeldArrived.set_value();
        HeldRelease.wait();
    }
}

// Polls until Done() holds; the other thread needs no time for it beyond being run.
template <typename F> bool Eventually(F Done) {
    for (int i = 0; i < 10000 && !Done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Done();
}

// A source that comes while two waits are under way reaches both, also the one that
// had taken the sources (none yet) and was about to sleep while the other one saw it.
TEST(EventSource, ASourceThatComesReachesEveryWaitUnderWay) {
    TEvent notify, stopCounted, stopHeld;
    auto source = std::make_shared<TPipeSource>(notify);
    std::promise<void> release;
    HeldRelease = release.get_future().share();
    TPlatformSeams::BeforeWaitSleeps = AtWaitSleep;

    std::thread counted([&] {
        Role = TRole::Counted;
        WaitForEither(stopCounted, notify, InfiniteMs);
    });
    auto held = std::async(std::launch::async, [&] {
        Role = TRole::Held;
        return WaitForEither(stopHeld, notify, InfiniteMs);
    });
    HeldArrived.get_future().wait();
    ASSERT_TRUE(Eventually([] { return CountedSleeps.load() >= 1; }));
    notify.SetSource(source);
    // The other wait sees the source and goes round again before the held one sleeps.
    ASSERT_TRUE(Eventually([] { return CountedSleeps.load() >= 2; }))
        << "the wait that was asleep did not look again";
    stopCounted.Set();
    counted.join();
    release.set_value();

    ASSERT_TRUE(source->Put());
    // Once the byte is on the pipe the wait needs no time to see it; the 10 s only end a
    // wait that never watched the pipe.
    const bool back = held.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    stopHeld.Set();
    EXPECT_TRUE(back) << "the held wait slept on without watching the source";
    EXPECT_EQ(held.get(), TWaitResult::Second);
    TPlatformSeams::BeforeWaitSleeps = nullptr;
}

} // namespace
