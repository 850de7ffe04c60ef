/*
 * Drives a bounded event log on a single thread and checks the entries, numbers, stamps and
 * notifications that come of it. Text reports and received messages become entries in one list,
 * and a report whose text equals the newest entry's refreshes that entry instead. Small helpers
 * build messages and expected number lists, while a counter hooked to the log's two callbacks
 * tells an addition from a change. The log is read back by index, oldest entry first, next to its
 * match list of indexes and its numbering counter. One test changes the process's time zone and
 * must put it back before it can leave.
 */
#include "uEventLog.h"

#include "Locale.h"
#include "Thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <numeric>
#include <string>
#include <vector>

namespace {

// Counts the log's notifications.
struct Counters {
    int Adds = 0;
    int Changes = 0;

    // Both handlers capture this object's address, so it must stay where it is for as long as the
    // log may still notify.
    explicit Counters(TLogger& Log) {
        Log.SetOnAdd([this](TLogger*) { ++Adds; });
        Log.SetOnChange([this](TLogger*) { ++Changes; });
    }
};

std::vector<int32_t> Ids(const TLogger& Log) {
    std::vector<int32_t> Result;
    for (int32_t I = 0; I < Log.Count(); ++I)
        Result.push_back(Log.Entry(I).Id);
    return Result;
}

// Iota(3, 1) gives 1, 2, 3, the numbers of a fresh log's entries; Iota(3) gives 0, 1, 2, a match
// list that takes in every entry. N of 0 gives an empty list.
std::vector<int32_t> Iota(int32_t N, int32_t From = 0) {
    std::vector<int32_t> Result(static_cast<size_t>(N));
    std::iota(Result.begin(), Result.end(), From);
    return Result;
}

// Only the command varies; other tests compare entries with the fixed addresses and data bytes set
// here.
TLanMsg Message(uint8_t Command) {
    TLanMsg Msg;
    Msg.SrcAddr = 3;
    Msg.DstAddr = 1;
    Msg.Command = Command;
    Msg.IsReply = true;
    Msg.DataLen = 2;
    Msg.Data[0] = 0x12;
    Msg.Data[1] = 0x34;
    return Msg;
}

TEST(LogData, AssignCopiesTextOnlyFromAnEntryAndNeverStampOrId) {
    TLogData Dest;
    // 0.25 and the source's 0.75 are exact in binary, so the stamp can be compared for equality
    // below.
    Dest.Stamp = 0.25;
    Dest.Id = 7;
    Dest.SetText("kept");

    Dest.Assign(Message(40));
    EXPECT_EQ(Dest.Command, 40);
    EXPECT_EQ(Dest.GetText(), "kept") << "a plain message has no text to copy";

    TLogData Source;
    Source.Command = 5;
    Source.Stamp = 0.75;
    Source.Id = 99;
    Source.SetText("copied");
    Dest.Assign(Source);
    EXPECT_EQ(Dest.Command, 5);
    EXPECT_EQ(Dest.GetText(), "copied");
    EXPECT_EQ(Dest.Stamp, 0.25);
    EXPECT_EQ(Dest.Id, 7);
}

TEST(LogData, TextIsCutToItsFirst255Characters) {
    TLogData Entry;
    // 259 characters with distinct last ones, so the result shows where the cut falls: "bcdef"
    // stays and "ghij" goes.
    const std::string Long = std::string(250, 'a') + "bcdefghij";
    Entry.SetText(Long);
    EXPECT_EQ(Entry.GetText(), Long.substr(0, 255));
    Entry.SetText("short");
    EXPECT_EQ(Entry.GetText(), "short") << "a shorter text replaces the whole of a longer one";
}

// One addition: a report (text and code) or, when IsMessage, a received message
// whose command is Code.
struct Step {
    bool IsMessage;
    std::string Text; // UTF-8
    uint8_t Code;
};

Step Report(std::string Text, uint8_t Code) {
    return {false, std::move(Text), Code};
}
Step Received(uint8_t Command) {
    return {true, "", Command};
}

struct SequenceCase {
    const char* Name;
    std::vector<Step> Steps;
    std::vector<uint8_t> Codes; // the codes (commands) of the resulting entries, oldest first
};

TEST(Logger, SequencesOfAdditions) {
    // Texts built on this prefix differ only from character 256 on, beyond what an entry keeps.
    const std::string Prefix255(255, 'x');
    const SequenceCase Cases[] = {
        {"the first entry is numbered 1", {Report("a", 10)}, {10}},
        {"a repeated text refreshes the newest entry, whatever its code",
         {Report("адаптер обнаружен", 10), Report("адаптер обнаружен", 11)},
         {10}},
        {"only the newest entry's text counts",
         {Report("адаптер обнаружен", 10), Report("адаптер не найден", 2),
          Report("адаптер обнаружен", 10)},
         {10, 2, 10}},
        {"texts agreeing in their first 255 characters are one text",
         {Report(Prefix255 + "first", 6), Report(Prefix255 + "second", 7)},
         {6}},
        {"an empty report after a message entry refreshes it", {Received(40), Report("", 3)}, {40}},
        {"an empty report after a text entry is an entry of its own",
         {Report("a", 1), Report("", 3)},
         {1, 3}},
        {"equal messages are never merged", {Received(40), Received(40)}, {40, 40}},
        {"a report after a message entry with another text is added",
         {Received(40), Report("a", 4)},
         {40, 4}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TLogger Log(16);
        Counters Count(Log);
        for (const auto& S : Case.Steps) {
            if (S.IsMessage)
                Log.AddMessage(Message(S.Code));
            else
                Log.AddText(AnsiFromUtf8(S.Text), S.Code);
        }
        std::vector<uint8_t> Codes;
        for (int32_t I = 0; I < Log.Count(); ++I)
            Codes.push_back(Log.Entry(I).Command);
        // Numbers start at 1 and match indexes at 0. Three entries give numbers 1, 2, 3, matches
        // 0, 1, 2 and a GetNextId of 3, which is the last number given out. Two equal reports
        // leave one entry numbered 1, yet still count as two OnAdd calls.
        const auto N = static_cast<int32_t>(Case.Codes.size());
        EXPECT_EQ(Codes, Case.Codes);
        EXPECT_EQ(Ids(Log), Iota(N, 1));
        EXPECT_EQ(Log.GetNextId(), N);
        EXPECT_EQ(Log.MatchList(), Iota(N));
        EXPECT_EQ(Count.Adds, static_cast<int>(Case.Steps.size()))
            << "one OnAdd per addition or refresh";
        // No case comes near the capacity of 16, so the log is never emptied and OnChange stays
        // silent.
        EXPECT_EQ(Count.Changes, 0);
    }
}

TEST(Logger, EntriesHoldTheReportOrTheMessage) {
    TLogger Log(16);
    Log.AddText(AnsiFromUtf8("адаптер не найден"), 2);
    Log.AddMessage(Message(40));

    TLogData Text = Log.Entry(0);
    EXPECT_EQ(Text.GetText(), AnsiFromUtf8("адаптер не найден"));
    EXPECT_EQ(Text.Command, 2);
    // A report fills in only text and code; the message fields stay at zero.
    EXPECT_EQ(Text.SrcAddr, 0);
    EXPECT_EQ(Text.DstAddr, 0);
    EXPECT_EQ(Text.DataLen, 0);
    EXPECT_FALSE(Text.IsReply || Text.WantsReply);

    TLogData Msg = Log.Entry(1);
    EXPECT_EQ(Msg.GetText(), "");
    EXPECT_EQ(Msg.SrcAddr, 3);
    EXPECT_EQ(Msg.DstAddr, 1);
    EXPECT_TRUE(Msg.IsReply);
    EXPECT_EQ(Msg.DataLen, 2);
    EXPECT_EQ(Msg.Data[1], 0x34);
}

TEST(Logger, RepeatedTextRefreshesTheStamp) {
    TLogger Log(16);
    // An older entry that the refresh must leave alone, checked at the end.
    Log.AddMessage(Message(40));
    Log.AddText("lost", 6);
    const double First = Log.Entry(1).Stamp;
    // Without the pause Before could equal First, and a stamp left unrefreshed would look like a
    // new one.
    SleepMs(20); // the clock counts milliseconds
    const double Before = TimeOfDayFraction();
    Log.AddText("lost", 8);
    const double After = TimeOfDayFraction();
    if (After < First)
        GTEST_SKIP() << "ran across midnight";

    ASSERT_EQ(Log.Count(), 2);
    TLogData Newest = Log.Entry(1);
    EXPECT_GT(Before, First);
    EXPECT_GE(Newest.Stamp, Before);
    EXPECT_LE(Newest.Stamp, After);
    EXPECT_EQ(Newest.Command, 6) << "the refreshed entry keeps its code";
    EXPECT_EQ(Newest.Id, 2);
    EXPECT_LE(Log.Entry(0).Stamp, First) << "only the newest entry is refreshed";
}

// Turns a time into seconds since local midnight: 05:45:30 gives 5 * 3600 + 45 * 60 + 30 = 20730.
// It follows the zone in force at the call.
double SecondOfDay(std::time_t T) {
    std::tm Local{};
    localtime_r(&T, &Local);
    return Local.tm_hour * 3600.0 + Local.tm_min * 60.0 + Local.tm_sec;
}

// The stamp is the local wall-clock time of day: checked against localtime_r in a zone
// 5:45 east of UTC (a POSIX zone string, so no zone database is needed), where a stamp
// in UTC or in another clock would be hours or minutes off.
TEST(Logger, StampIsTheLocalTimeOfDay) {
    const char* OldTz = std::getenv("TZ");
    // Copied because setenv may invalidate the string that getenv returned. OldTz itself is
    // afterwards only compared with null, which tells an unset TZ from an empty one.
    const std::string SavedTz = OldTz != nullptr ? OldTz : "";
    // POSIX counts offsets west of UTC as positive, so the minus sign means east.
    setenv("TZ", "XST-5:45", 1);
    // localtime_r need not reread TZ by itself, so the new zone is put in force here.
    tzset();
    TLogger Log(16);
    // The stamp's own clock: std::time reads a coarser one, which can still show the
    // second before when the stamp's clock has passed into the next.
    using std::chrono::system_clock;
    const std::time_t Before = system_clock::to_time_t(system_clock::now());
    Log.AddText("found", 10);
    const std::time_t After = system_clock::to_time_t(system_clock::now());
    const double Stamp = Log.Entry(0).Stamp * 86400.0; // in seconds of the day
    // Both bounds are worked out before the old zone returns, as SecondOfDay depends on it.
    const double From = SecondOfDay(Before);
    const double To = SecondOfDay(After) + 1.0; // the second of After runs on
    // Restored ahead of the skip and the checks, so that no way out of the test leaves the zone
    // changed for later ones.
    if (OldTz != nullptr)
        setenv("TZ", SavedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    // Across midnight From may be 86399 and To only 1, a range that no stamp can meet.
    if (To < From)
        GTEST_SKIP() << "ran across midnight";
    // The millisecond allows for rounding when the day fraction is turned into seconds.
    EXPECT_GE(Stamp, From - 0.001);
    EXPECT_LT(Stamp, To);
}

class FullLog : public testing::TestWithParam<int32_t> {};

TEST_P(FullLog, TheNextEntryEmptiesItAndTheNumberingRestartsAfterIt) {
    const int32_t Capacity = GetParam();
    TLogger Log(Capacity);
    Counters Count(Log);
    // Taken while the log is still empty, to show at the end that the room never changed.
    const size_t EntriesRoom = Log.EntriesRoom(), MatchesRoom = Log.MatchesRoom();
    EXPECT_GE(EntriesRoom, static_cast<size_t>(Capacity));
    EXPECT_GE(MatchesRoom, static_cast<size_t>(Capacity));

    for (int32_t I = 1; I <= Capacity; ++I)
        Log.AddText("t" + std::to_string(I), 1);
    ASSERT_EQ(Log.Count(), Capacity);
    EXPECT_EQ(Log.Entry(Capacity - 1).Id, Capacity);

    // Same text as the newest entry, so this is a refresh even though the log is full.
    Log.AddText("t" + std::to_string(Capacity), 2);
    EXPECT_EQ(Log.Count(), Capacity) << "a refresh adds nothing, so it does not empty the log";
    EXPECT_EQ(Count.Changes, 0);

    Log.AddText("over", 3);
    // With a capacity of 3, entries 1, 2, 3 give way to a single entry numbered 4. The counter
    // then stands at 0, so the next addition is numbered 1.
    EXPECT_EQ(Ids(Log), std::vector<int32_t>{Capacity + 1});
    EXPECT_EQ(Log.Entry(0).GetText(), "over");
    EXPECT_EQ(Log.GetNextId(), 0);
    EXPECT_EQ(Log.MatchList(), std::vector<int32_t>{0});
    EXPECT_EQ(Count.Changes, 1);
    // The filling additions, one refresh and the entry that emptied the log: 5 calls for a
    // capacity of 3.
    EXPECT_EQ(Count.Adds, Capacity + 2);

    Log.AddMessage(Message(40));
    EXPECT_EQ(Ids(Log), (std::vector<int32_t>{Capacity + 1, 1}));
    EXPECT_EQ(Log.MatchList(), Iota(2));

    // Full again: the second emptying notifies once more and no more.
    for (int32_t I = 2; I < Capacity; ++I)
        Log.AddText("u" + std::to_string(I), 1);
    // For a capacity of 3 the numbers are now 4, 1, 2. The message below empties the log and takes
    // the next number, 3, so from the second emptying on the survivor's number is Capacity, not
    // Capacity + 1.
    ASSERT_EQ(Log.Count(), Capacity);
    EXPECT_EQ(Count.Changes, 1);
    Log.AddMessage(Message(41));
    EXPECT_EQ(Ids(Log), std::vector<int32_t>{Capacity});
    EXPECT_EQ(Count.Changes, 2);

    EXPECT_EQ(Log.EntriesRoom(), EntriesRoom) << "emptying and refilling keep the room";
    EXPECT_EQ(Log.MatchesRoom(), MatchesRoom);
}

// The small capacity can be followed by hand; the large one runs the same steps over thousands of
// entries.
INSTANTIATE_TEST_SUITE_P(Capacities, FullLog, testing::Values(3, 10240),
                         [](const auto& Info) { return "Capacity" + std::to_string(Info.param); });

TEST(Logger, OnChangeFiresWhenTheUpdateDepthReturnsToZero) {
    TLogger Log(8);
    Counters Count(Log);

    Log.EndUpdate();
    EXPECT_EQ(Count.Changes, 1) << "also without a BeginUpdate";
    // An unmatched EndUpdate leaves the depth at 0, not below it, so the nesting that follows
    // starts level.
    EXPECT_EQ(Log.GetUpdateCount(), 0);

    Log.BeginUpdate();
    Log.BeginUpdate();
    Log.EndUpdate();
    // The depth has gone from 2 to 1 here, and only the step to 0 notifies.
    EXPECT_EQ(Count.Changes, 1);
    Log.EndUpdate();
    EXPECT_EQ(Count.Changes, 2);

    Log.AddText("a", 1);
    Log.AddText("b", 1);
    Log.ClearAll();
    EXPECT_EQ(Count.Changes, 3) << "ClearAll's own Refilter nests inside it";
    EXPECT_EQ(Log.Count(), 0);
    EXPECT_EQ(Log.GetNextId(), 0);
    EXPECT_TRUE(Log.MatchList().empty());

    Log.BeginUpdate();
    Log.ClearAll();
    EXPECT_EQ(Count.Changes, 3) << "inside an outer update the change waits for its end";
    Log.EndUpdate();
    EXPECT_EQ(Count.Changes, 4);
}

} // namespace
