// doz-flash --watch, the production station, against doz-sim programs whose modules the
// test takes away and attaches through each twin's control pipe: real processes, real
// pseudo-terminals, real signals, the real (unpaced) run with its real waits. No wait
// has a time bound of its own (see StationFixture.h).
#include "StationFixture.h"

using namespace stationtest;

// Four adapters, each with three modules one after another, unpaced.
TEST_F(Station, FourTwinsThreeModulesEachAreEachProgrammedOnce) {
    FourAdaptersThreeModulesEach({});
}

// An adapter that comes while the station runs is served, and so is one pulled out and
// plugged in again: each gets its module programmed.
TEST_F(Station, AdaptersPluggedInLaterOrPluggedBackAreServed) {
    StartTwin("S1", {"--no-module"});
    StartWatch();
    ASSERT_TRUE(WaitForEvent("S1", " adapter plugged in")) << Out();
    Control("S1", "unplug");
    ASSERT_TRUE(WaitForEvent("S1", " adapter unplugged")) << Out();
    StartTwin("S2");
    Control("S1", "plug");
    ASSERT_TRUE(WaitForEvent("S1", " adapter plugged in", 2)) << Out();
    Control("S1", "attach");
    ASSERT_TRUE(WaitForEvent("S1", " programmed in ")) << Out();
    ASSERT_TRUE(WaitForEvent("S2", " programmed in ")) << Out();
    const int status = Interrupt();
    const std::string out = Out();
    EXPECT_EQ(status, 0) << out;
    for (const char* serial : {"S1", "S2"}) {
        SCOPED_TRACE(serial);
        EXPECT_EQ(SummaryRow(out, serial), (Row{"1", "0", "0", "0"})) << out;
        const QJsonArray modules = StopTwin(serial)["modules"].toArray();
        ASSERT_EQ(modules.size(), 1);
        EXPECT_EQ(modules[0]["times_programmed"].toInt(), 1);
        EXPECT_TRUE(modules[0]["memory_matches_image"].toBool());
    }
}

// A module that never answers a programming request fails its run and is counted failed.
// Left on the adapter while the station asks for it again and again (as an operator
// who looks away does), it gets no second run; taken off, the next one is programmed.
// The failure outranks everything at the end: status 1.
TEST_F(Station, AFailedModuleIsLeftAloneUntilTakenOffAndTheNextOneIsProgrammed) {
    // The first block's five requests, all that a run sends for one block, each sent
    // twice by the link (frames 1 to 10), go unanswered; the next module's are answered.
    std::string faults;
    for (int frame = 1; frame <= 10; ++frame)
        faults += (frame > 1 ? "," : "") + std::to_string(frame) + ":noreply";
    StartTwin("S1", {"--fault", faults});
    StartWatch();
    ASSERT_TRUE(WaitForEvent("S1", " failed in ")) << Out();
    LetTheStationAsk("S1", 4);
    EXPECT_EQ(Events(Out(), "S1", " module present "), 1u) << Out();
    Control("S1", "detach");
    ASSERT_TRUE(WaitForEvent("S1", " module removed")) << Out();
    Control("S1", "attach");
    ASSERT_TRUE(WaitForEvent("S1", " programmed in ")) << Out();
    const int status = Interrupt();
    const std::string out = Out();
    EXPECT_EQ(status, 1) << out;
    EXPECT_EQ(Events(out, "S1", " module present "), 2u) << out;
    EXPECT_EQ(SummaryRow(out, "S1"), (Row{"1", "1", "0", "0"})) << out;
    const QJsonArray modules = StopTwin("S1")["modules"].toArray();
    ASSERT_EQ(modules.size(), 2);
    EXPECT_EQ(modules[0]["blocks_written"].toInt(), 0);
    EXPECT_EQ(modules[1]["times_programmed"].toInt(), 1);
    EXPECT_TRUE(modules[1]["memory_matches_image"].toBool());
    const std::vector<TRunRecord> records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Result, ResultFailure);
    EXPECT_EQ(records[1].Result, ResultSuccess);
}

// Ctrl-C in the middle of a run: the run stops before its next block, no module is
// begun after it, the summary names every adapter (the idle one too), and the status
// is the stop's, 3. With nothing under way it is 0.
TEST_F(Station, CtrlCStopsTheRunsAndEndsWithTheSummaryAndTheWorstStatus) {
    StartTwin("S1");
    StartTwin("S2", {"--no-module"});
    StartWatch();
    ASSERT_TRUE(WaitForEvent("S2", " adapter plugged in")) << Out();
    // The run's line for its first tenth ("S1: 10%  666/6656 blocks"): it is under way.
    ASSERT_TRUE(WaitFor([](const std::string& out) { return RunUnderWay(out, "S1"); })) << Out();
    const int status = Interrupt();
    const std::string out = Out();
    EXPECT_EQ(status, 3) << out;
    EXPECT_EQ(Events(out, "S1", " stopped in "), 1u) << out;
    EXPECT_EQ(SummaryRow(out, "S1"), (Row{"0", "0", "1", "0"})) << out;
    EXPECT_EQ(SummaryRow(out, "S2"), (Row{"0", "0", "0", "0"})) << out;
    const QJsonObject verdict = StopTwin("S1");
    EXPECT_GT(verdict["blocks_written"].toInt(), 0);
    EXPECT_LT(verdict["blocks_written"].toInt(), 6656);
    const std::vector<TRunRecord> records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Result, ResultStopped);

    StartWatch();
    ASSERT_TRUE(WaitForEvent("S2", " adapter plugged in")) << Out();
    EXPECT_EQ(Interrupt(), 0) << Out();
}

// A programmed module left on its adapter is not programmed again however long it stays;
// but once the adapter has been unplugged, the station cannot know the module that
// answers when it is back: a fresh one swapped in meanwhile, or the same one. It
// programs it: twice costs a minute, a module skipped leaves the line unprogrammed.
TEST_F(Station, AModuleOnAnAdapterThatWasUnpluggedIsProgrammed) {
    struct TCase {
        const char* Name;
        bool Swapped; // a fresh module attached while the adapter was out
        std::vector<int> TimesProgrammed;
    };
    const TCase cases[] = {
        {"a fresh module swapped in while unplugged", true, {1, 1}},
        {"the same module left on", false, {2}},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.Name);
        StartTwin("S1");
        StartWatch();
        ASSERT_TRUE(WaitForEvent("S1", " programmed in ")) << Out();
        LetTheStationAsk("S1", 4); // left on: no second run
        EXPECT_EQ(Events(Out(), "S1", " module present "), 1u) << Out();
        Control("S1", "unplug");
        ASSERT_TRUE(WaitForEvent("S1", " adapter unplugged")) << Out();
        if (row.Swapped) {
            Control("S1", "detach");
            Control("S1", "attach");
        }
        Control("S1", "plug");
        // The station's second run, or its queries answered without one (the fault).
        size_t answered = 0;
        {
            std::lock_guard<std::mutex> lock(Lock);
            answered = QueriesAnswered(TwinLogs["S1"]);
        }
        ASSERT_TRUE(WaitUntil([&] {
            return Events(Output, "S1", " programmed in ") >= 2 ||
                   QueriesAnswered(TwinLogs["S1"]) >= answered + 4;
        })) << Out();
        ASSERT_EQ(Events(Out(), "S1", " module present "), 2u) << Out();
        ASSERT_TRUE(WaitForEvent("S1", " programmed in ", 2)) << Out();
        EXPECT_EQ(Interrupt(), 0) << Out();
        const QJsonArray modules = StopTwin("S1")["modules"].toArray();
        ASSERT_EQ(modules.size(), static_cast<int>(row.TimesProgrammed.size()));
        for (int i = 0; i < modules.size(); ++i) {
            EXPECT_EQ(modules[i]["times_programmed"].toInt(), row.TimesProgrammed[i]) << i;
            EXPECT_TRUE(modules[i]["memory_matches_image"].toBool()) << i;
        }
    }
}

// A module that goes quiet for three mode queries in a row (lost frames, a restart after
// its run) has not been taken away: it is not programmed again. Taken away, it is said
// to be removed.
TEST_F(Station, AModuleQuietForAFewQueriesIsNotTakenForANewOne) {
    StartTwin("S1");
    StartWatch();
    ASSERT_TRUE(WaitForEvent("S1", " programmed in ")) << Out();
    Control("S1", "quiet 6"); // three queries, each sent twice
    LetTheStationAsk("S1", 3 + 4);
    std::string out = Out();
    EXPECT_EQ(Events(out, "S1", " module removed"), 0u) << out;
    EXPECT_EQ(Events(out, "S1", " module present "), 1u) << out;
    Control("S1", "detach");
    ASSERT_TRUE(WaitForEvent("S1", " module removed")) << Out();
    EXPECT_EQ(Interrupt(), 0) << Out();
    const QJsonArray modules = StopTwin("S1")["modules"].toArray();
    ASSERT_EQ(modules.size(), 1);
    EXPECT_EQ(modules[0]["times_programmed"].toInt(), 1);
}

// A station holds the adapters it serves: a second station (or doz-flash, or the window)
// cannot take one between the queries and program the module again. The second one says
// why it cannot open the adapter, names it in its table, and ends with status 2.
TEST_F(Station, ASecondStationCannotTakeAnAdapterTheFirstServes) {
    StartTwin("S1");
    StartWatch();
    ASSERT_TRUE(WaitForEvent("S1", " programmed in ")) << Out();

    std::string second;
    bool secondEnded = false;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t other = SpawnChild(
        DOZ_FLASH_PATH, {"--watch", "--no-tones", "--journal", Dir + "/second.jsonl"}, fds[1]);
    close(fds[1]);
    std::thread reader = ReadInto(fds[0], second, [&] { secondEnded = true; });
    ASSERT_TRUE(WaitUntil([&] {
        return Events(second, "S1", " adapter cannot be opened") > 0 ||
               Events(second, "S1", " module present ") > 0 || secondEnded;
    })) << second;
    LetTheStationAsk("S1", 6);
    kill(other, SIGINT);
    const int otherStatus = WaitChild(other);
    reader.join();
    const std::string out = Out();
    EXPECT_EQ(Events(second, "S1", " adapter cannot be opened: "), 1u) << second;
    EXPECT_EQ(Events(second, "S1", " module present "), 0u) << second;
    EXPECT_EQ(otherStatus, 2) << second;
    const Row row = SummaryRow(second, "S1");
    ASSERT_GE(row.size(), 6u) << second;
    EXPECT_EQ(Row(row.begin(), row.begin() + 6), (Row{"0", "0", "0", "0", "cannot", "be"}))
        << second;

    EXPECT_EQ(Events(out, "S1", " module present "), 1u) << out;
    EXPECT_EQ(Interrupt(), 0) << Out();
    const QJsonArray modules = StopTwin("S1")["modules"].toArray();
    ASSERT_EQ(modules.size(), 1);
    EXPECT_EQ(modules[0]["times_programmed"].toInt(), 1);
}

// --watch --serial serves the adapters named and asks no other adapter anything.
TEST_F(Station, WithSerialOnlyTheNamedAdapterIsAsked) {
    StartTwin("S1");
    StartTwin("S2");
    StartWatch({"--serial", "S2"});
    ASSERT_TRUE(WaitForEvent("S2", " programmed in ")) << Out();
    LetTheStationAsk("S2", 4);
    EXPECT_EQ(Interrupt(), 0) << Out();
    const std::string out = Out();
    EXPECT_EQ(Events(out, "S2", " module present "), 1u) << out;
    EXPECT_EQ(SummaryRow(out, "S1"), Row{}) << out;
    EXPECT_EQ(QueriesSeen(TwinLog("S1")), 0u) << TwinLog("S1");
    EXPECT_EQ(StopTwin("S1")["blocks_written"].toInt(), 0);
}

// An adapter without a serial number cannot be told from the next one: it is left out
// and named (a line on standard error, its row in the table), never asked anything, and
// the station ends with status 2 while it is still there. Adapters with a number are
// served all the same.
TEST_F(Station, AnAdapterWithoutSerialNumberIsLeftOutAndNamed) {
    StartTwin("", {}, "nameless");
    StartTwin("S1");
    StartWatch();
    ASSERT_TRUE(WaitForEvent("S1", " programmed in ")) << Out();
    LetTheStationAsk("S1", 2);
    const int status = Interrupt();
    const std::string out = Out();
    const std::string err = ReadWholeFile(Dir + "/flash-err");
    EXPECT_EQ(status, 2) << out << err;
    EXPECT_EQ(Count(err, " is listed without a serial number: left out"), 1u) << err;
    EXPECT_EQ(Count(out, "  left out: no serial number\n"), 1u) << out;
    EXPECT_EQ(SummaryRow(out, "S1"), (Row{"1", "0", "0", "0"})) << out;
    EXPECT_EQ(QueriesSeen(TwinLog("nameless")), 0u) << TwinLog("nameless");
}

// Serial numbers are whatever a device says. One that holds a line break followed by what
// looks like another adapter's closing line, and one that holds terminal sequences: the
// station's lines and its table show both with their control characters as escapes, so
// neither forges a line nor drives the operator's terminal. Both modules are programmed.
TEST_F(Station, SerialNumbersWithControlCharactersNeitherForgeALineNorReachTheTerminal) {
    const std::string forging = "S1\nT9: 04:00:00 programmed in 0:01";
    const std::string forgingShown = R"(S1\nT9: 04:00:00 programmed in 0:01)";
    const std::string sequences = "S2\x1b[2J\x1b]0;owned\x07";
    const std::string sequencesShown = R"(S2\x1b[2J\x1b]0;owned\x07)";
    StartTwin(forging);
    StartTwin(sequences);
    StartWatch();
    // Both runs journalled; the station's line of each comes with or after its record.
    ASSERT_TRUE(WaitUntil([&] {
        std::vector<TRunRecord> records;
        std::string error;
        ReadJournal(
            Journal, records, [](const std::string&) {}, error);
        return records.size() >= 2;
    })) << Out();
    const int status = Interrupt();
    const std::string out = Out();
    const std::string err = ReadWholeFile(Dir + "/flash-err");
    EXPECT_EQ(status, 0) << out << err;
    EXPECT_EQ(Events(out, forgingShown, " programmed in "), 1u) << out;
    EXPECT_EQ(Events(out, sequencesShown, " programmed in "), 1u) << out;
    EXPECT_EQ(Count(out, "\nT9: "), 0u) << out;
    EXPECT_EQ(Count(out + err, "\x1b"), 0u) << out << err;
    EXPECT_EQ(SummaryRow(out, forgingShown), (Row{"1", "0", "0", "0"})) << out;
    EXPECT_EQ(SummaryRow(out, sequencesShown), (Row{"1", "0", "0", "0"})) << out;
    for (const std::string& serial : {forging, sequences})
        EXPECT_EQ(StopTwin(serial)["modules"].toArray()[0].toObject()["times_programmed"].toInt(),
                  1);
}
