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
        EXPECT_EQ(SummaryRow(out, serial), (Row{"1", "0", "0"})) << out;
        const QJsonArray modules = StopTwin(serial)["modules"].toArray();
        ASSERT_EQ(modules.size(), 1);
        EXPECT_EQ(modules[0]["times_programmed"].toInt(), 1);
        EXPECT_TRUE(modules[0]["memory_matches_image"].toBool());
    }
}

// A module that never answers a programming request fails its run and is counted failed;
// the station waits for it to go (it still answers the mode query, and gets no second
// run), then programs the next. The failure outranks everything at the end: status 1.
TEST_F(Station, AFailedModuleIsCountedAndTheNextOneIsProgrammed) {
    // The first block's five requests, all that a run sends for one block, each sent
    // twice by the link (frames 1 to 10), go unanswered; the next module's are answered.
    std::string faults;
    for (int frame = 1; frame <= 10; ++frame)
        faults += (frame > 1 ? "," : "") + std::to_string(frame) + ":noreply";
    StartTwin("S1", {"--fault", faults});
    StartWatch();
    ASSERT_TRUE(WaitForEvent("S1", " failed in ")) << Out();
    Control("S1", "detach");
    ASSERT_TRUE(WaitForEvent("S1", " module removed")) << Out();
    Control("S1", "attach");
    ASSERT_TRUE(WaitForEvent("S1", " programmed in ")) << Out();
    const int status = Interrupt();
    const std::string out = Out();
    EXPECT_EQ(status, 1) << out;
    EXPECT_EQ(Events(out, "S1", " module present "), 2u) << out;
    EXPECT_EQ(SummaryRow(out, "S1"), (Row{"1", "1", "0"})) << out;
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
    // The run's line for its first tenth: it is under way.
    ASSERT_TRUE(WaitFor([](const std::string& out) { return Count(out, "S1: 10") > 0; })) << Out();
    const int status = Interrupt();
    const std::string out = Out();
    EXPECT_EQ(status, 3) << out;
    EXPECT_EQ(Events(out, "S1", " stopped in "), 1u) << out;
    EXPECT_EQ(SummaryRow(out, "S1"), (Row{"0", "0", "1"})) << out;
    EXPECT_EQ(SummaryRow(out, "S2"), (Row{"0", "0", "0"})) << out;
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
