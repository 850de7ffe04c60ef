// One handle used by several threads at once, as the adapter link uses it: the main
// thread writes, the status thread asks for the status, the receive thread reads.
#include "D2xx.h"
#include "Event.h"
#include "PtyFixture.h"
#include "Thread.h"
#include "ThreadState.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>

namespace {

const char* const ThreadsAdapter = "Orvane USB adapter";

// A pseudo-terminal offered in a registry of the test's own, opened by description as
// the adapter link opens it. Each test closes the handle itself: closing is part of
// what several of them check.
class D2xxThreads : public ::testing::Test {
protected:
    void SetUp() override {
        Registry.Offer(ThreadsAdapter, Pty.SlavePath);
        ASSERT_EQ(FT_OpenEx(ThreadsAdapter, FT_OPEN_BY_DESCRIPTION, &Handle), FT_OK)
            << LastOpenErrorText();
    }

    TPrivateRegistry Registry;
    TPty Pty;
    FT_HANDLE Handle = nullptr;
};

TEST_F(D2xxThreads, WriteGetStatusAndReadAtOnceOnOneHandle) {
    TEvent notify, stop;
    ASSERT_EQ(FT_SetTimeouts(Handle, 1, 20), FT_OK);
    ASSERT_EQ(FT_SetEventNotification(Handle, FT_EVENT_RXCHAR, &notify), FT_OK);

    constexpr int Frames = 400;
    constexpr size_t FrameSize = 16;
    constexpr size_t Total = Frames * FrameSize;

    // The adapter's side echoes every byte back.
    std::thread echo([&] {
        size_t echoed = 0;
        while (echoed < Total) {
            if (WaitForFdOrEvent(Pty.Master, stop, 5000) != TWaitResult::First)
                return;
            char buf[256];
            const ssize_t n = read(Pty.Master, buf, sizeof buf);
            if (n <= 0 || !Pty.Send(std::string_view(buf, static_cast<size_t>(n))))
                return;
            echoed += static_cast<size_t>(n);
        }
    });
    // The reader may empty the queue before the status thread looks, so the count of
    // waiting bytes can be 0 here; the arrival itself is always reported. The
    // notification wins over the stop, so a status thread that first runs after the
    // last byte still sees the arrival, whoever took it from the terminal.
    std::atomic<int> arrivals{0};
    std::atomic<bool> countInRange{true};
    std::thread status([&] {
        while (WaitForEither(notify, stop, 2000) != TWaitResult::Second) {
            DWORD rx = 0, tx = 0, events = 0;
            if (FT_GetStatus(Handle, &rx, &tx, &events) == FT_OK && events == FT_EVENT_RXCHAR)
                arrivals.fetch_add(1, std::memory_order_relaxed);
            if (rx > Total)
                countInRange = false;
            notify.Reset();
        }
    });
    std::string received;
    std::thread reader([&] {
        while (received.size() < Total && !stop.IsSet()) {
            char buf[64];
            DWORD n = 0;
            if (FT_Read(Handle, buf, sizeof buf, &n) != FT_OK)
                return;
            received.append(buf, n);
        }
    });

    std::string sent;
    for (int i = 0; i < Frames; ++i) {
        std::string frame(FrameSize, static_cast<char>(i));
        frame[0] = static_cast<char>(i >> 8);
        DWORD written = 0;
        const FT_STATUS result = FT_Write(Handle, frame.data(), FrameSize, &written);
        if (result != FT_OK || written != FrameSize) {
            ADD_FAILURE() << "write " << i << ": status " << result << ", " << written;
            stop.Set(); // lets the other threads end
            break;
        }
        sent += frame;
    }
    echo.join();
    reader.join(); // ends with the last echoed byte, or when the echo failed
    stop.Set();
    status.join();

    EXPECT_EQ(received, sent);
    EXPECT_GT(arrivals.load(), 0);
    EXPECT_TRUE(countInRange.load());
    EXPECT_EQ(FT_SetEventNotification(Handle, 0, &notify), FT_OK);
    EXPECT_EQ(FT_Close(Handle), FT_OK);
}

// Bytes that FT_Read takes from the terminal itself are an arrival as any other.
TEST_F(D2xxThreads, BytesThatTheReadTakesFromTheTerminalSetTheNotification) {
    TEvent notify;
    ASSERT_EQ(FT_SetTimeouts(Handle, 0, 20), FT_OK);
    ASSERT_EQ(FT_SetEventNotification(Handle, FT_EVENT_RXCHAR, &notify), FT_OK);
    ASSERT_TRUE(Pty.Send("ab"));
    char got[2] = {};
    DWORD n = 0;
    // Nothing else looks at the device: the read alone takes the bytes.
    ASSERT_EQ(FT_Read(Handle, got, 2, &n), FT_OK);
    EXPECT_EQ(std::string(got, n), "ab");
    EXPECT_TRUE(notify.IsSet());
    EXPECT_EQ(FT_SetEventNotification(Handle, 0, &notify), FT_OK);
    EXPECT_EQ(FT_Close(Handle), FT_OK);
}

// A read of more than the receive queue holds, without a time-out, finishes with every
// byte in order: bytes go to the caller as they come, as the driver's read takes them.
TEST_F(D2xxThreads, AReadOfMoreThanTheQueueHoldsWithoutTimeOutFinishes) {
    ASSERT_EQ(FT_SetTimeouts(Handle, 0, 0), FT_OK);
    std::string sent(RxQueueCapacity + 4096, '\0');
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);

    std::string got(sent.size(), '\0');
    auto read = std::async(std::launch::async, [&] {
        DWORD n = 0;
        const FT_STATUS status = FT_Read(Handle, got.data(), static_cast<DWORD>(got.size()), &n);
        got.resize(n);
        return status;
    });
    // The terminal holds a few KiB: the writer waits for the reader as it goes, and gives
    // up once the read has ended.
    fcntl(Pty.Master, F_SETFL, fcntl(Pty.Master, F_GETFL) | O_NONBLOCK);
    size_t done = 0;
    while (done < sent.size() &&
           read.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        const ssize_t n = write(Pty.Master, sent.data() + done, sent.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else {
            pollfd room{Pty.Master, POLLOUT, 0};
            poll(&room, 1, 10); // room comes as the reader takes bytes
        }
    }
    // Once the last byte is written the read needs no time to finish; the 30 s only end a
    // read that never can.
    const bool back = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!back)
        FT_Close(Handle); // ends the read so that the test can finish
    EXPECT_TRUE(back) << "the read went on waiting for bytes it had been given";
    EXPECT_EQ(read.get(), FT_OK);
    EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << sent.size() << " bytes";
    if (back) {
        EXPECT_EQ(FT_Close(Handle), FT_OK);
    }
}

// A wait on the notification event watches the terminal and holds the device while it
// does; closing the handle must drop it from the wait at once, or the terminal stays
// open and locked, and a reopen says busy, until that wait ends.
TEST_F(D2xxThreads, CloseWhileAWaitWatchesTheNotificationFreesTheDeviceAtOnce) {
    TEvent notify;
    ASSERT_EQ(FT_SetEventNotification(Handle, FT_EVENT_RXCHAR, &notify), FT_OK);
    std::atomic<pid_t> waiterId{0};
    std::thread waiter([&] {
        waiterId = gettid();
        WaitForEvent(notify, 60000); // ended below by setting the event
    });
    // Asleep on the event's descriptor and the terminal: the wait holds the device now.
    ASSERT_TRUE(WaitUntilSleepsInPpoll(waiterId, 2));
    EXPECT_EQ(FT_Close(Handle), FT_OK);
    FT_HANDLE again = nullptr;
    EXPECT_EQ(FT_OpenEx(ThreadsAdapter, FT_OPEN_BY_DESCRIPTION, &again), FT_OK)
        << LastOpenErrorText();
    notify.Set();
    waiter.join();
    if (again != nullptr) {
        EXPECT_EQ(FT_Close(again), FT_OK);
    }
}

// Not what the adapter link does, but a close must never leave another thread in a
// freed device: a read that waits without a time limit ends with the handle's end.
TEST_F(D2xxThreads, CloseEndsAReadThatWaitsWithoutTimeLimit) {
    ASSERT_EQ(FT_SetTimeouts(Handle, 0, 0), FT_OK);
    std::atomic<pid_t> readerId{0};
    std::atomic<FT_STATUS> status{FT_OK};
    std::thread reader([&] {
        char c = 0;
        DWORD n = 0;
        readerId = gettid();
        status = FT_Read(Handle, &c, 1, &n);
    });
    // Asleep on the terminal and the device's stop event: the case to end.
    ASSERT_TRUE(WaitUntilSleepsInPpoll(readerId, 2));
    EXPECT_EQ(FT_Close(Handle), FT_OK);
    reader.join();
    EXPECT_EQ(status.load(), FT_INVALID_HANDLE);
}

} // namespace

namespace {

// The adapter link starts its reader before it sets the time-outs, so a read can begin
// while none is set: setting one must bring it back, or a quiet line holds it forever.
TEST_F(D2xxThreads, SettingATimeOutEndsAReadThatBeganWithout) {
    TEvent returned;
    std::atomic<pid_t> readerId{0};
    std::atomic<DWORD> got{99};
    std::thread reader([&] {
        char c = 0;
        DWORD n = 0;
        readerId = gettid();
        FT_Read(Handle, &c, 1, &n);
        got = n;
        returned.Set();
    });
    // Asleep without a time limit: only the new time-out can bring it back.
    ASSERT_TRUE(WaitUntilSleepsInPpoll(readerId, 2));
    ASSERT_EQ(FT_SetTimeouts(Handle, 1, 20), FT_OK);
    const bool back = WaitForEvent(returned, 5000) == TWaitResult::First;
    EXPECT_TRUE(back) << "the read went on waiting after the time-out was set";
    if (!back)
        FT_Close(Handle); // ends the read so that the test can finish
    reader.join();
    EXPECT_EQ(got.load(), 0u);
    if (back) {
        EXPECT_EQ(FT_Close(Handle), FT_OK);
    }
}

} // namespace
