// Late replies: a reply names no block, so a reply that comes after its request's wait
// ran out could pass for the answer to a later block's request, and a block that never
// reached the module would be credited. Whatever the timing, a run that ends in success
// leaves a module that holds the image.
#include "RunWaits.h"

#include <cmath>
#include <cstdio>

using namespace proof;

namespace {

struct LateRow {
    const char* Name;
    int LateMs; // after the module took the request; the run's wait is 100 ms after the write
    uint64_t Seed;
};

void PrintTo(const LateRow& Row, std::ostream* Os) {
    *Os << Row.Name;
}

// Late replies mixed with lost frames (the pair that once credited a block that was
// never written), refusals and duplicated replies.
sim::RandomFaults FaultsOf(const LateRow& Row) {
    sim::RandomFaults F;
    F.Late = 0.03;
    F.LateMs = Row.LateMs;
    F.NoReply = 0.02;
    F.Neither = 0.01;
    F.Refuse = 0.01;
    F.Duplicate = 0.01;
    F.Seed = Row.Seed;
    return F;
}

// Every frame whose reply does not come in its wait costs that wait and then the
// horizon in which its reply is still owed; a request whose two attempts both miss
// (q squared) costs the run's waits after a miss as well. Counts with their Margin.
double BoundMs(const sim::RandomFaults& F) {
    const double q = F.NoReply + F.Neither + F.Late;
    const double a = F.Neither;
    const double Requests = Blocks * (1 + F.Refuse) / (1 - 3 * q * q);
    return StartMs + Margin(Requests) * (AfterRequestMs + RequestWorkMs) +
           Margin(Requests * (1 + q) * q) * (ReplyWaitMs + TReplyLedger::HorizonMs) +
           Margin(Requests * (1 + q) * a) * AckWaitMs + Margin(Requests * q * q) * MissMs + SlackMs;
}

struct Outcome {
    TRunEnd End;
    bool HoldsImage;
    double Seconds;
    sim::TwinCounters Counters;
};

Outcome RunAgainst(sim::TwinOptions Options) {
    Options.Reference = ImageBytes();
    sim::DeviceTwin Twin(std::move(Options));
    EXPECT_EQ(Twin.Start(), "");
    std::unique_ptr<TAdapter> Adapter = MakeAdapter();
    EXPECT_TRUE(Inside(*Adapter).Found);
    TRecordingHost Host;
    const auto Start = std::chrono::steady_clock::now();
    Outcome O{RunProgramming(*Adapter, Host), false, 0, {}};
    O.Seconds = SecondsSince(Start);
    O.HoldsImage = MemoryHoldsImage(Twin);
    O.Counters = Twin.Counters();
    EXPECT_EQ(Host.HasLine(SuccessPrefix), O.End == TRunEnd::Succeeded);
    Adapter.reset();
    Twin.Stop();
    return O;
}

class LateReplies : public ::testing::TestWithParam<LateRow> {
protected:
    void SetUp() override { EnsureApp(); }
    TScopedRuntimeDir Runtime; // its own registry: the rows run side by side
};

// Request 100 (block 0x0318) is answered 150 ms late, after its second attempt was
// answered at once; block 0x0320's frame (request 102) is lost on the bus. The late
// reply then came while block 0x0320 waited and was taken as its answer.
TEST_F(LateReplies, ALateReplyBeforeALostFrameNoLongerCreditsTheLostBlock) {
    sim::TwinOptions Options;
    ASSERT_EQ(sim::ParseFaultScript("100:late=150,102:noreply", Options.Faults), "");
    const Outcome O = RunAgainst(std::move(Options));
    EXPECT_EQ(O.End, TRunEnd::Succeeded);
    EXPECT_TRUE(O.HoldsImage) << "success over a module without block 0x0320";
    EXPECT_EQ(O.Counters.BlockMismatches, 0u);
}

TEST_P(LateReplies, NoSuccessOverAMemoryThatDiffersFromTheImage) {
    const LateRow& Row = GetParam();
    sim::TwinOptions Options;
    Options.Random = FaultsOf(Row);
    const double Bound = BoundMs(Options.Random);
    const Outcome O = RunAgainst(std::move(Options));
    EXPECT_TRUE(O.End == TRunEnd::Succeeded || O.End == TRunEnd::Failed);
    EXPECT_FALSE(O.End == TRunEnd::Succeeded && !O.HoldsImage)
        << "success over a module whose memory differs from the image";
    EXPECT_EQ(O.Counters.BlockMismatches, 0u);
    EXPECT_LE(O.Seconds * 1000, Bound);
    std::printf("[ %-22s ] %s in %.1f s (bound %.0f s): %llu requests, %llu faults\n", Row.Name,
                O.End == TRunEnd::Succeeded ? "success" : "failure", O.Seconds, Bound / 1000,
                static_cast<unsigned long long>(O.Counters.ProgramRequests),
                static_cast<unsigned long long>(O.Counters.FaultsInjected));
}

const LateRow Rows[] = {
    {"Late100msSeed1", 100, 201}, {"Late100msSeed2", 100, 202}, {"Late200msSeed1", 200, 203},
    {"Late200msSeed2", 200, 204}, {"Late300msSeed1", 300, 205}, {"Late300msSeed2", 300, 206},
    {"Late400msSeed1", 400, 207}, {"Late400msSeed2", 400, 208}, {"Late200msSeed3", 200, 209},
    {"Late300msSeed3", 300, 210}, {"Late400msSeed3", 400, 211},
};

INSTANTIATE_TEST_SUITE_P(Mixes, LateReplies, ::testing::ValuesIn(Rows),
                         [](const ::testing::TestParamInfo<LateRow>& Info) {
                             return std::string(Info.param.Name);
                         });

} // namespace
