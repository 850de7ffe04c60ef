// A read met at an exact point, with the read's test seam compiled in.
#include "D2xx.h"
#include "Device.h"
#include "PtyFixture.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>

namespace {

const char* const Adapter = "Orvane USB adapter";

// Handed from the test to the seam, which runs on the reading thread.
std::atomic<bool> Armed{false};
std::promise<void> ReadAboutToSleep;
std::shared_future<void> BytesQueued;

void AtReadSleep() {
    if (!Armed.exchange(false))
        return;
    ReadAboutToSleep.set_value();
    BytesQueued.wait();
}

// Another thread's status call moves the byte that a read waits for from the terminal
// into the queue between the read letting go of the device and its sleep on the
// terminal; the read must come back with it, though the terminal stays quiet after.
TEST(D2xxReadSeam, AReadThatSleepsWhileAnotherThreadQueuesItsBytesComesBack) {
    TPrivateRegistry registry;
    TPty pty;
    registry.Offer(Adapter, pty.SlavePath);
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_OpenEx(Adapter, FT_OPEN_BY_DESCRIPTION, &h), FT_OK) << LastOpenErrorText();
    ASSERT_EQ(FT_SetTimeouts(h, 0, 0), FT_OK); // no time-out: only a wake ends the sleep
    std::promise<void> queued;
    BytesQueued = queued.get_future().share();
    Armed = true;
    TD2xxSeams::BeforeReadSleeps = AtReadSleep;

    char got = 0;
    auto read = std::async(std::launch::async, [&] {
        DWORD n = 0;
        const FT_STATUS status = FT_Read(h, &got, 1, &n);
        return status == FT_OK && n == 1;
    });
    ReadAboutToSleep.get_future().wait();
    ASSERT_TRUE(pty.Send("x"));
    pollfd line{pty.Slave, POLLIN, 0}; // the terminal holds the byte now
    ASSERT_EQ(poll(&line, 1, 10000), 1);
    DWORD rx = 0, tx = 0, events = 0;
    ASSERT_EQ(FT_GetStatus(h, &rx, &tx, &events), FT_OK);
    EXPECT_EQ(rx, 1u);
    queued.set_value();

    // The byte is queued before the read sleeps, so it needs no time at all; the 10 s
    // only end a read that sleeps on a terminal that will stay quiet.
    const bool back = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!back)
        FT_Close(h); // ends the read so that the test can finish
    EXPECT_TRUE(back) << "the read slept on while its byte waited in the queue";
    EXPECT_TRUE(read.get());
    EXPECT_EQ(got, 'x');
    TD2xxSeams::BeforeReadSleeps = nullptr;
    if (back) {
        EXPECT_EQ(FT_Close(h), FT_OK);
    }
}

} // namespace
