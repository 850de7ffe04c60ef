// Bytes both ways through an open virtual device: the line settings, the receive
// queue and its notification, time-outs, purging, a device that goes away, and
// handles that are not (or no longer) open.
#include "D2xx.h"
#include "Event.h"
#include "PtyFixture.h"

#include <chrono>
#include <gtest/gtest.h>
#include <termios.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

const char* const IoAdapter = "Orvane USB adapter";

// The adapter link's own settings: read 1 ms, write 20 ms.
constexpr ULONG LinkReadTimeoutMs = 1;
constexpr ULONG LinkWriteTimeoutMs = 20;
// How long a test waits for something that should happen at once.
constexpr int PatienceMs = 2000;

std::string Pattern(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

class D2xxIo : public ::testing::Test {
protected:
    void SetUp() override {
        Registry.Offer(IoAdapter, Pty.SlavePath);
        ASSERT_EQ(FT_OpenEx(IoAdapter, FT_OPEN_BY_DESCRIPTION, &Handle), FT_OK)
            << LastOpenErrorText();
    }
    void TearDown() override {
        if (Handle != nullptr)
            FT_Close(Handle);
    }

    // Waits, by the notification, until the receive queue holds at least count bytes.
    DWORD WaitQueued(TEvent& notify, DWORD count) {
        DWORD rx = 0, tx = 0, events = 0;
        for (;;) {
            notify.Reset();
            if (FT_GetStatus(Handle, &rx, &tx, &events) != FT_OK || rx >= count)
                return rx;
            if (WaitForEvent(notify, PatienceMs) != TWaitResult::First)
                return rx;
        }
    }

    std::string ReadAll(size_t count, ULONG timeoutMs) {
        std::string got(count, '\0');
        DWORD n = 0;
        EXPECT_EQ(FT_SetTimeouts(Handle, timeoutMs, LinkWriteTimeoutMs), FT_OK);
        EXPECT_EQ(FT_Read(Handle, got.data(), static_cast<DWORD>(count), &n), FT_OK);
        got.resize(n);
        return got;
    }

    TPrivateRegistry Registry;
    TPty Pty;
    FT_HANDLE Handle = nullptr;
};

TEST_F(D2xxIo, OpenSetsTheAdapterLineRaw115200With8DataBits2StopBitsNoParity) {
    termios t{};
    ASSERT_EQ(tcgetattr(Pty.Slave, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), B115200);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);

    // Carriage returns and the escape byte pass unchanged both ways.
    const std::string frame = "\x40\x0D\x0A\x03\x11\x13\x7F\x0D";
    DWORD written = 0;
    ASSERT_EQ(FT_Write(Handle, frame.data(), static_cast<DWORD>(frame.size()), &written), FT_OK);
    EXPECT_EQ(Pty.Receive(frame.size(), PatienceMs), frame);
    ASSERT_TRUE(Pty.Send(frame));
    EXPECT_EQ(ReadAll(frame.size(), PatienceMs), frame);
}

TEST_F(D2xxIo, LineSettingsAreAppliedAndReadBack) {
    const struct {
        const char* Name;
        FT_STATUS (*Call)(FT_HANDLE);
        FT_STATUS Status;
        speed_t Speed;
        tcflag_t Flags; // of CSIZE | CSTOPB | PARENB | PARODD | CMSPAR
    } rows[] = {
        {"9600 baud", [](FT_HANDLE h) { return FT_SetBaudRate(h, 9600); }, FT_OK, B9600,
         CS8 | CSTOPB},
        {"a rate no terminal has", [](FT_HANDLE h) { return FT_SetBaudRate(h, 12345); },
         FT_INVALID_PARAMETER, B9600, CS8 | CSTOPB},
        // A pseudo-terminal keeps 8 data bits and no parity whatever it is told; the
        // read-back notices, and the half-taken change is undone.
        {"7 data bits, 1 stop bit, even parity",
         [](FT_HANDLE h) { return FT_SetDataCharacteristics(h, 7, 0, 2); }, FT_OTHER_ERROR, B9600,
         CS8 | CSTOPB},
        {"8 data bits, 1 stop bit, no parity",
         [](FT_HANDLE h) { return FT_SetDataCharacteristics(h, 8, 0, 0); }, FT_OK, B9600, CS8},
        {"6 data bits", [](FT_HANDLE h) { return FT_SetDataCharacteristics(h, 6, 0, 0); },
         FT_INVALID_PARAMETER, B9600, CS8},
        {"back to the adapter's line",
         [](FT_HANDLE h) {
             const FT_STATUS s = FT_SetBaudRate(h, 115200);
             return s != FT_OK
                        ? s
                        : FT_SetDataCharacteristics(h, FT_BITS_8, FT_STOP_BITS_2, FT_PARITY_NONE);
         },
         FT_OK, B115200, CS8 | CSTOPB},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(row.Call(Handle), row.Status);
        termios t{};
        ASSERT_EQ(tcgetattr(Pty.Slave, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), row.Speed);
        EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB | PARODD | CMSPAR), row.Flags);
    }
}

TEST_F(D2xxIo, TheAdapterLinksConfigurationCallsSucceedOnAPseudoTerminal) {
    TEvent notify;
    EXPECT_EQ(FT_SetUSBParameters(Handle, 640, 64), FT_OK);
    EXPECT_EQ(FT_SetUSBParameters(Handle, 100, 64), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetBaudRate(Handle, 115200), FT_OK);
    EXPECT_EQ(FT_SetChars(Handle, 0x0D, 1, 0, 0), FT_OK);
    EXPECT_EQ(FT_SetDataCharacteristics(Handle, FT_BITS_8, FT_STOP_BITS_2, FT_PARITY_NONE), FT_OK);
    EXPECT_EQ(FT_SetTimeouts(Handle, LinkReadTimeoutMs, LinkWriteTimeoutMs), FT_OK);
    EXPECT_EQ(FT_SetEventNotification(Handle, FT_EVENT_RXCHAR, &notify), FT_OK);
    EXPECT_EQ(FT_Purge(Handle, FT_PURGE_RX), FT_OK);
    EXPECT_EQ(FT_SetEventNotification(Handle, 0, &notify), FT_OK);
}

TEST_F(D2xxIo, BytesFromTheDeviceArriveInOrderThroughTheQueue) {
    const std::string sent = Pattern(3000);
    ASSERT_TRUE(Pty.Send(sent));
    // One byte per call, as the receive thread reads, with the link's own time-out.
    ASSERT_EQ(FT_SetTimeouts(Handle, LinkReadTimeoutMs, LinkWriteTimeoutMs), FT_OK);
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(PatienceMs);
    while (got.size() < sent.size() && Clock::now() < deadline) {
        char c = 0;
        DWORD n = 0;
        ASSERT_EQ(FT_Read(Handle, &c, 1, &n), FT_OK);
        if (n == 1)
            got.push_back(c);
    }
    EXPECT_EQ(got, sent);
}

TEST_F(D2xxIo, ReadOnAnEmptyQueueReturnsNothingAfterTheReadTimeout) {
    for (const ULONG timeoutMs : {LinkReadTimeoutMs, ULONG{100}}) {
        SCOPED_TRACE(timeoutMs);
        ASSERT_EQ(FT_SetTimeouts(Handle, timeoutMs, LinkWriteTimeoutMs), FT_OK);
        char buf[4];
        DWORD n = 99;
        const auto start = Clock::now();
        EXPECT_EQ(FT_Read(Handle, buf, sizeof buf, &n), FT_OK);
        const auto elapsed = Clock::now() - start;
        EXPECT_EQ(n, 0u);
        EXPECT_GE(elapsed, std::chrono::milliseconds(timeoutMs));
        // Catches a read that waits for bytes instead of its time-out, or a time-out in
        // the wrong unit: either takes seconds; a loaded machine adds milliseconds.
        EXPECT_LT(elapsed, std::chrono::milliseconds(timeoutMs + 1000));
    }
    // Fewer bytes than asked for come back at the time-out too.
    ASSERT_TRUE(Pty.Send("ab"));
    EXPECT_EQ(ReadAll(10, 500), "ab");
}

TEST_F(D2xxIo, NotificationIsSetWhenBytesArriveAndNotBeforeOrAfterItIsSwitchedOff) {
    TEvent notify;
    ASSERT_EQ(FT_SetEventNotification(Handle, FT_EVENT_RXCHAR, &notify), FT_OK);
    EXPECT_EQ(WaitForEvent(notify, 200), TWaitResult::Timeout);
    ASSERT_TRUE(Pty.Send("\x0D"));
    EXPECT_EQ(WaitForEvent(notify, PatienceMs), TWaitResult::First);
    EXPECT_EQ(ReadAll(1, PatienceMs), "\x0D");

    ASSERT_EQ(FT_SetEventNotification(Handle, 0, &notify), FT_OK);
    notify.Reset();
    ASSERT_TRUE(Pty.Send("z"));
    EXPECT_EQ(ReadAll(1, PatienceMs), "z"); // it has arrived...
    EXPECT_FALSE(notify.IsSet());           // ...and the event was left alone
}

TEST_F(D2xxIo, GetStatusCountsTheQueueAndReportsBytesThatWait) {
    TEvent notify;
    ASSERT_EQ(FT_SetEventNotification(Handle, FT_EVENT_RXCHAR, &notify), FT_OK);
    DWORD rx = 0, tx = 0, events = 0;
    ASSERT_EQ(FT_GetStatus(Handle, &rx, &tx, &events), FT_OK);
    EXPECT_EQ(rx, 0u);
    EXPECT_EQ(events, 0u);

    ASSERT_TRUE(Pty.Send("0123456789"));
    ASSERT_EQ(WaitForEvent(notify, PatienceMs), TWaitResult::First);
    // The caller reads only when the event word is exactly FT_EVENT_RXCHAR and bytes wait.
    ASSERT_EQ(FT_GetStatus(Handle, &rx, &tx, &events), FT_OK);
    EXPECT_EQ(events, FT_EVENT_RXCHAR);
    EXPECT_GT(rx, 0u);
    EXPECT_EQ(WaitQueued(notify, 10), 10u);
    ASSERT_EQ(FT_GetStatus(Handle, &rx, &tx, &events), FT_OK);
    EXPECT_EQ(rx, 10u);
    EXPECT_EQ(events, FT_EVENT_RXCHAR); // still waiting: a missed notification is not fatal

    EXPECT_EQ(ReadAll(4, PatienceMs), "0123");
    ASSERT_EQ(FT_GetStatus(Handle, &rx, &tx, &events), FT_OK);
    EXPECT_EQ(rx, 6u);

    EXPECT_EQ(FT_Purge(Handle, FT_PURGE_RX), FT_OK);
    ASSERT_EQ(FT_GetStatus(Handle, &rx, &tx, &events), FT_OK);
    EXPECT_EQ(rx, 0u);
    EXPECT_EQ(events, 0u);
    EXPECT_EQ(ReadAll(1, 50), "");
}

TEST_F(D2xxIo, TheQueueHolds64KiBAndCountsWhatItDrops) {
    TEvent notify;
    ASSERT_EQ(FT_SetEventNotification(Handle, FT_EVENT_RXCHAR, &notify), FT_OK);
    const std::string sent = Pattern(RxQueueCapacity + 4464);
    // More than the terminal's own buffers hold: the sender blocks until the queue
    // takes bytes, which it does while the event is waited on.
    bool sentAll = false;
    std::thread sender([&] { sentAll = Pty.Send(sent); });
    TRxStats stats;
    for (;;) {
        notify.Reset();
        EXPECT_EQ(GetRxStats(Handle, &stats), FT_OK);
        if (stats.Received >= sent.size())
            break;
        if (WaitForEvent(notify, PatienceMs) != TWaitResult::First)
            break;
    }
    sender.join();
    EXPECT_TRUE(sentAll);
    EXPECT_EQ(stats.Received, sent.size());
    EXPECT_EQ(stats.Queued, RxQueueCapacity);
    EXPECT_EQ(stats.Dropped, 4464u);
    EXPECT_EQ(ReadAll(RxQueueCapacity, PatienceMs), sent.substr(0, RxQueueCapacity));
}

TEST_F(D2xxIo, AWriteThatCannotFinishReportsHowManyBytesWentWithinTheWriteTimeout) {
    ASSERT_EQ(FT_SetTimeouts(Handle, LinkReadTimeoutMs, LinkWriteTimeoutMs), FT_OK);
    // Nobody reads the master, so the terminal's buffers fill up.
    const std::string big(1 << 20, 'w');
    DWORD written = 0;
    const auto start = Clock::now();
    EXPECT_EQ(FT_Write(Handle, big.data(), static_cast<DWORD>(big.size()), &written), FT_OK);
    // The write time-out is 20 ms: a write that blocks until the buffer drains (which
    // nobody here makes it do) never returns; one that returns took its time-out.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(PatienceMs));
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
}

TEST_F(D2xxIo, ADeviceThatHasGoneGivesIoErrorAfterWhatWasQueued) {
    TEvent notify;
    ASSERT_EQ(FT_SetEventNotification(Handle, FT_EVENT_RXCHAR, &notify), FT_OK);
    ASSERT_TRUE(Pty.Send("abc"));
    ASSERT_EQ(WaitQueued(notify, 3), 3u);

    Pty.CloseMaster(); // the adapter is unplugged
    DWORD written = 0;
    EXPECT_EQ(FT_Write(Handle, "x", 1, &written), FT_IO_ERROR);
    EXPECT_EQ(FT_Write(Handle, "x", 1, &written), FT_IO_ERROR);
    // What had arrived is still there; after it, reads end at once with the error.
    EXPECT_EQ(ReadAll(3, PatienceMs), "abc");
    ASSERT_EQ(FT_SetTimeouts(Handle, 0, 0), FT_OK); // no time limit: only the error can end it
    char c = 0;
    DWORD n = 0;
    EXPECT_EQ(FT_Read(Handle, &c, 1, &n), FT_IO_ERROR);
    EXPECT_EQ(n, 0u);
    DWORD rx = 0, tx = 0, events = 0;
    EXPECT_EQ(FT_GetStatus(Handle, &rx, &tx, &events), FT_IO_ERROR);
    TRxStats stats;
    ASSERT_EQ(GetRxStats(Handle, &stats), FT_OK);
    EXPECT_TRUE(stats.Gone);
    EXPECT_EQ(FT_Close(Handle), FT_OK);
    Handle = nullptr;
}

TEST_F(D2xxIo, EveryCallWithAHandleThatIsNotOpenGivesInvalidHandle) {
    FT_HANDLE closed = Handle;
    ASSERT_EQ(FT_Close(closed), FT_OK);
    Handle = nullptr;
    TEvent notify;
    char buf[4] = {};
    DWORD a = 0, b = 0, c = 0;
    const struct {
        const char* Name;
        FT_HANDLE Handle;
    } handles[] = {
        {"closed", closed},
        {"never issued", reinterpret_cast<FT_HANDLE>(uintptr_t{0xDEADBEEF})},
        {"null", nullptr},
    };
    for (const auto& h : handles) {
        SCOPED_TRACE(h.Name);
        EXPECT_EQ(FT_SetLatencyTimer(h.Handle, 5), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetUSBParameters(h.Handle, 640, 64), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetBaudRate(h.Handle, 115200), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetChars(h.Handle, 0x0D, 1, 0, 0), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetDataCharacteristics(h.Handle, 8, 2, 0), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetTimeouts(h.Handle, 1, 20), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetEventNotification(h.Handle, FT_EVENT_RXCHAR, &notify), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Purge(h.Handle, FT_PURGE_RX), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Write(h.Handle, buf, 1, &a), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_GetStatus(h.Handle, &a, &b, &c), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Read(h.Handle, buf, 1, &a), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Close(h.Handle), FT_INVALID_HANDLE);
    }
    // A device closed through its handle is free for the next opener.
    ASSERT_EQ(FT_OpenEx(IoAdapter, FT_OPEN_BY_DESCRIPTION, &Handle), FT_OK);
    EXPECT_NE(Handle, closed);
}

} // namespace
