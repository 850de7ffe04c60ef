#include "uEventLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// How long another thread's report takes to reach its handler when nothing holds it
// off: a thread started, its report, the handler's first step. The longest of three.
std::chrono::steady_clock::duration UnhinderedReport() {
    std::chrono::steady_clock::duration longest{};
    for (int i = 0; i < 3; ++i) {
        TLogger Log(16);
        std::atomic<bool> Began{false};
        Log.SetOnAdd([&](TLogger*) { Began = true; });
        const auto Start = std::chrono::steady_clock::now();
        std::thread([&] { Log.AddText("unhindered", 1); }).join();
        longest = std::max(longest, std::chrono::steady_clock::now() - Start);
        EXPECT_TRUE(Began.load());
    }
    return longest;
}

// While one thread's OnAdd handler runs, another thread's report must wait for the
// whole operation, handler included, to end.
TEST(LoggerThreads, ANotificationHoldsOffAnotherThreadsReport) {
    // Without the log's lock the second handler would begin while the first waits: the
    // first waits 20 times as long as a report took to reach its handler just before
    // (whatever the machine's load then), so a second handler that is not held off
    // shows up within it. One that is held off cannot, however long the wait.
    const auto Window = 20 * UnhinderedReport();
    TLogger Log(16);
    std::mutex M;
    std::condition_variable Changed;
    std::vector<std::string> Order; // guarded by M
    bool FirstInHandler = false;    // guarded by M
    bool SecondCalling = false;     // guarded by M

    Log.SetOnAdd([&](TLogger* Sender) {
        // The handler reads the log back through its sender while the lock is held.
        const std::string Text = Sender->Entry(Sender->Count() - 1).GetText();
        std::unique_lock Guard(M);
        Order.push_back(Text + " begins");
        if (Text == "first") {
            FirstInHandler = true;
            Changed.notify_all();
            Changed.wait(Guard, [&] { return SecondCalling; });
            Changed.wait_for(Guard, Window, [&] { return Order.size() > 1; });
        }
        Order.push_back(Text + " ends");
        Changed.notify_all();
    });

    std::thread First([&] { Log.AddText("first", 1); });
    {
        std::unique_lock Guard(M);
        Changed.wait(Guard, [&] { return FirstInHandler; });
    }
    std::thread Second([&] {
        {
            std::lock_guard Guard(M);
            SecondCalling = true;
        }
        Changed.notify_all();
        Log.AddText("second", 2);
    });
    First.join();
    Second.join();

    EXPECT_EQ(Order, (std::vector<std::string>{"first begins", "first ends", "second begins",
                                               "second ends"}));
    ASSERT_EQ(Log.Count(), 2);
    EXPECT_EQ(Log.Entry(1).Id, 2);
}

// The receive thread's reports meet the main thread's reports and messages.
class TwoThreads : public testing::TestWithParam<int32_t> {};

TEST_P(TwoThreads, ConcurrentAdditionsKeepNumbersAndEntriesConsistent) {
    constexpr int PerThread = 3000;
    constexpr int Total = 2 * PerThread;
    const int32_t Capacity = GetParam();
    TLogger Log(Capacity);
    std::atomic<int> Adds{0};
    Log.SetOnAdd([&](TLogger*) { Adds.fetch_add(1, std::memory_order_relaxed); });

    // Every text is distinct and none is empty, so nothing merges.
    std::thread Receive([&] {
        for (int I = 0; I < PerThread; ++I)
            Log.AddText("R " + std::to_string(I), 8);
    });
    std::thread Main([&] {
        for (int I = 0; I < PerThread; ++I) {
            if (I % 2 == 0) {
                TLanMsg Msg;
                Msg.SrcAddr = 3;
                Msg.Command = 40;
                Msg.DataLen = 2;
                Msg.Data[0] = static_cast<uint8_t>(I);
                Msg.Data[1] = static_cast<uint8_t>(I >> 8);
                Log.AddMessage(Msg);
            } else {
                Log.AddText("M " + std::to_string(I), 6);
            }
        }
    });
    Receive.join();
    Main.join();

    EXPECT_EQ(Adds.load(), Total);
    const int32_t Expected = (Total - 1) % Capacity + 1; // entries since the last emptying
    ASSERT_EQ(Log.Count(), Expected);
    EXPECT_EQ(Log.GetNextId(), Total > Capacity ? Expected - 1 : Expected);
    EXPECT_EQ(static_cast<int32_t>(Log.MatchList().size()), Expected);

    int LastReceive = -1, LastMain = -1;
    for (int32_t I = 0; I < Expected; ++I) {
        SCOPED_TRACE("entry " + std::to_string(I));
        const TLogData E = Log.Entry(I);
        // The entry that empties the log keeps the number that followed the full log:
        // Capacity + 1 the first time, Capacity after that, as numbering restarted at 1.
        const int32_t FirstId = Total > 2 * Capacity ? Capacity : Capacity + 1;
        const int32_t Id = Total > Capacity ? (I == 0 ? FirstId : I) : I + 1;
        EXPECT_EQ(E.Id, Id);
        EXPECT_EQ(Log.MatchList()[static_cast<size_t>(I)], I);
        const std::string Text = E.GetText();
        int& Last = Text.rfind("R ", 0) == 0 ? LastReceive : LastMain;
        const int Seq = Text.empty() ? E.Data[0] | E.Data[1] << 8 : std::stoi(Text.substr(2));
        EXPECT_GT(Seq, Last) << "each thread's additions keep their order";
        Last = Seq;
    }
}

INSTANTIATE_TEST_SUITE_P(Capacities, TwoThreads, testing::Values(10240, 1000),
                         [](const auto& Info) { return "Capacity" + std::to_string(Info.param); });

} // namespace
