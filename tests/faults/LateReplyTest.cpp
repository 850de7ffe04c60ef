// Owed replies: a reply names no block, so a reply that comes after its attempt's wait ran
// out could pass for the answer to a later block's request, and a block that never reached
// the module would be credited. The link owes every attempt its reply until its own wait's
// end plus the horizon, and sends another block only once nothing is owed. Whatever the
// timing within that cover, a run that ends in success leaves a module that holds the image.
//
// Every row runs the real run and link against the unpaced in-process twin, whose
// request numbers count the programming frames: when request N's wait runs out, N + 1 is
// the same block's second attempt.
#include "ProofFixture.h"

#include <gtest/gtest-spi.h>

#include <cstdio>
#include <random>
#include <string>

using namespace proof;

namespace {

struct Outcome {
    TRunEnd End;
    bool HoldsImage;
    double Seconds;
    sim::TwinCounters Twin;
    TLinkCounters Link;
    TPremise Premise; // whether the twin's replies went out within the link's cover
};

// Runs against the twin and judges the end (JudgeRun): a success over a memory that
// differs from the image fails the row unless a reply past its cover explains it.
Outcome RunAgainst(const char* Name, sim::TwinOptions Options) {
    Options.Reference = ImageBytes();
    std::mutex LogLock;
    std::vector<std::string> TwinLog;
    Options.Log = [&](const std::string& Line) {
        std::lock_guard Guard(LogLock);
        TwinLog.push_back(Line);
    };
    sim::DeviceTwin Twin(std::move(Options));
    EXPECT_EQ(Twin.Start(), "");
    std::unique_ptr<TAdapter> Adapter = MakeAdapter();
    EXPECT_FALSE(Adapter->IsUnavailable());
    TRecordingHost Host;
    const auto Start = std::chrono::steady_clock::now();
    Outcome O{RunProgramming(*Adapter, Host), false, 0, {}, {}, {}};
    O.Seconds = SecondsSince(Start);
    O.HoldsImage = MemoryHoldsImage(Twin);
    O.Twin = Twin.Counters();
    O.Link = Adapter->Counters();
    O.Premise =
        JudgeRun(Name, O.End == TRunEnd::Succeeded, Twin, MemoryStory(Twin, LogLock, TwinLog));
    EXPECT_EQ(Host.HasLine(SuccessPrefix), O.End == TRunEnd::Succeeded);
    Adapter.reset();
    Twin.Stop();
    return O;
}

// What every row proves besides the judged end; and that the link held blocks back no
// more often than its unsettled attempts called for: each wait for owed replies follows an
// attempt that no reply settled in its own wait. Counts, so a loaded machine cannot make
// it fail; the time is printed.
void ExpectSoundEnd(const Outcome& O, const char* Name) {
    EXPECT_TRUE(O.End == TRunEnd::Succeeded || O.End == TRunEnd::Failed);
    EXPECT_EQ(O.Twin.BlockMismatches, 0u);
    EXPECT_LE(O.Link.OwedWaits, UnsettledAttempts(O.Link));
    std::printf("[ %-34s ] %s in %.1f s: %llu requests, %llu faults, %lld late replies, "
                "%lld waits for owed replies\n",
                Name, O.End == TRunEnd::Succeeded ? "success" : "failure", O.Seconds,
                static_cast<unsigned long long>(O.Twin.ProgramRequests),
                static_cast<unsigned long long>(O.Twin.FaultsInjected),
                static_cast<long long>(O.Link.LateReplies),
                static_cast<long long>(O.Link.OwedWaits));
}

class ProofRows : public ::testing::Test {
protected:
    void SetUp() override { EnsureApp(); }
    TScopedRuntimeDir Runtime; // its own registry: the rows run side by side
};

// Each script makes the replies of one block's attempts come late by different amounts,
// so that one of them lands after another's wait, then loses the next block's frame on
// the bus: a late reply taken for that block's answer would credit a block never written.
struct ScriptRow {
    const char* Name;
    const char* Faults;
};

void PrintTo(const ScriptRow& Row, std::ostream* Os) {
    *Os << Row.Name;
}

const ScriptRow Scripts[] = {
    // The first attempt's reply comes 150 ms late, in the second attempt's wait, and is
    // taken there; the next block's frame (request 102) is lost.
    {"LateFirstAttemptThenALostFrame", "100:late=150,102:noreply"},
    // The same, and the second attempt's own reply comes 410 ms late: after the first
    // attempt's horizon, but within its own.
    {"SecondAttemptsReplyLaterStill", "100:late=150,101:late=410,102:noreply"},
    // The resend after a refusal goes at once; its own reply is as late.
    {"ResendAfterARefusal", "100:late=150,101:refuse,102:late=410,103:noreply"},
    // Each refusal in a row is a resend of its own, each with its own cover.
    {"ResendsAfterTwoRefusals", "100:late=150,101:refuse,102:refuse,103:late=400,104:noreply"},
    // A second copy of a reply that the twin sends right after the first comes while the
    // run waits after the request, before the next block's frame: it is owed to nobody.
    {"DuplicateBeforeALostFrame", "100:duplicate,101:noreply"},
    // The first attempt's reply is late; the second's comes twice. Neither copy may stand
    // for the late reply, which is still on its way when the next block's frame is lost.
    {"LateFirstAttemptDuplicatedSecond", "100:late=200,101:duplicate,102:noreply"},
};

class OwedReplyScripts : public ProofRows, public ::testing::WithParamInterface<ScriptRow> {};

TEST_P(OwedReplyScripts, NoLateOrRepeatedReplyCreditsALostBlock) {
    const ScriptRow& Row = GetParam();
    sim::TwinOptions Options;
    ASSERT_EQ(sim::ParseFaultScript(Row.Faults, Options.Faults), "");
    const Outcome O = RunAgainst(Row.Name, std::move(Options));
    ExpectSoundEnd(O, Row.Name);
    EXPECT_EQ(O.End, TRunEnd::Succeeded);
    EXPECT_TRUE(O.HoldsImage || O.Premise.Excused > 0);
}

INSTANTIATE_TEST_SUITE_P(Scripts, OwedReplyScripts, ::testing::ValuesIn(Scripts),
                         [](const ::testing::TestParamInfo<ScriptRow>& Info) {
                             return std::string(Info.param.Name);
                         });

// The premise check itself: a reply far past the cover does pass for the answer to the next
// block's lost frames (docs/proofs.md says so), and the row must name it as a broken
// premise, with its lateness, rather than fail the program or pass silently. Request 100's
// reply comes 650 ms late, after its block's second attempt was answered; the next block's
// two attempts (102, 103) are lost while it is on its way.
TEST_F(ProofRows, AStrayPastTheCoverIsReportedAsABrokenPremise) {
    sim::TwinOptions Options;
    ASSERT_EQ(sim::ParseFaultScript("100:late=650,102:noreply,103:noreply", Options.Faults), "");
    Outcome O{};
    // Its one episode broke: the row fails as "premise not met", and as nothing else.
    EXPECT_NONFATAL_FAILURE(O = RunAgainst("StrayPastTheCover", std::move(Options)),
                            "premise not met");
    EXPECT_EQ(O.End, TRunEnd::Succeeded);
    EXPECT_FALSE(O.HoldsImage);
    EXPECT_EQ(O.Premise.Episodes, 1);
    EXPECT_EQ(O.Premise.Broken, 1);
    EXPECT_EQ(O.Premise.Excused, 1);
    ASSERT_FALSE(O.Premise.Why.empty());
    EXPECT_NE(O.Premise.Why[0].find("request 100's reply (late)"), std::string::npos)
        << O.Premise.Why[0];
}

// Seeded episodes of the kind above, spread over a whole run: in each, one block's first
// attempt is late by 100..300 ms and its second by 300..450 ms, or its first is late and
// refusals in a row follow before a late resend, or a reply comes twice back to back; then
// the next frame is lost, on the bus or by the adapter. Node 2 asks for answers meanwhile.
//
// The link covers a reply up to 500 ms after its frame went out by the program's clock;
// the twin counts a reply's delay from when it read the frame, which a loaded machine
// can put off by tens of milliseconds. So the second delays stop 50 ms short of the cover:
// later replies are the window that remains (docs/proofs.md, "What «Программирование закончено»
// proves"), and a row must not depend on the machine's load to stay out of it.
struct EpisodeRow {
    const char* Name;
    uint64_t Seed;
};

void PrintTo(const EpisodeRow& Row, std::ostream* Os) {
    *Os << Row.Name;
}

std::string EpisodeScript(uint64_t Seed) {
    std::mt19937_64 Rng(Seed);
    auto Uniform = [&](int Low, int High) {
        return std::uniform_int_distribution<int>(Low, High)(Rng);
    };
    std::string Script;
    auto Add = [&](uint64_t N, const std::string& Action) {
        Script += (Script.empty() ? "" : ",") + std::to_string(N) + ":" + Action;
    };
    const char* const Losses[] = {"noreply", "neither"};
    // Far enough apart that episodes never overlap, however the run's resends renumber
    // the requests after one.
    for (uint64_t N = static_cast<uint64_t>(Uniform(50, 300)); N < 6400;
         N += static_cast<uint64_t>(Uniform(250, 600))) {
        const std::string Lost = Losses[Uniform(0, 1)];
        switch (Uniform(0, 2)) {
        case 0:
            Add(N, "late=" + std::to_string(Uniform(100, 300)));
            Add(N + 1, "late=" + std::to_string(Uniform(300, 450)));
            Add(N + 2, Lost);
            break;
        case 1: {
            const int Refusals = Uniform(1, 3);
            Add(N, "late=" + std::to_string(Uniform(100, 300)));
            for (int i = 1; i <= Refusals; ++i)
                Add(N + static_cast<uint64_t>(i), "refuse");
            Add(N + static_cast<uint64_t>(Refusals) + 1,
                "late=" + std::to_string(Uniform(300, 450)));
            Add(N + static_cast<uint64_t>(Refusals) + 2, Lost);
            break;
        }
        default:
            Add(N, "duplicate");
            Add(N + 1, Lost);
            break;
        }
    }
    return Script;
}

const EpisodeRow Episodes[] = {
    {"Seed1", 301}, {"Seed2", 302}, {"Seed3", 303}, {"Seed4", 304},
    {"Seed5", 305}, {"Seed6", 306}, {"Seed7", 307}, {"Seed8", 308},
};

class OwedReplyEpisodes : public ProofRows, public ::testing::WithParamInterface<EpisodeRow> {};

TEST_P(OwedReplyEpisodes, NoSuccessOverAMemoryThatDiffersFromTheImage) {
    const EpisodeRow& Row = GetParam();
    sim::TwinOptions Options;
    const std::string Script = EpisodeScript(Row.Seed);
    ASSERT_EQ(sim::ParseFaultScript(Script, Options.Faults), "");
    Options.Node2PeriodMs = 100;
    const Outcome O = RunAgainst(Row.Name, std::move(Options));
    ExpectSoundEnd(O, Row.Name);
    EXPECT_GT(O.Link.LateReplies, 0) << "the episodes made replies late: " << Script;
}

INSTANTIATE_TEST_SUITE_P(Episodes, OwedReplyEpisodes, ::testing::ValuesIn(Episodes),
                         [](const ::testing::TestParamInfo<EpisodeRow>& Info) {
                             return std::string(Info.param.Name);
                         });

// Late replies drawn at random, mixed with lost frames, refusals and duplicated replies.
struct MixRow {
    const char* Name;
    int LateMs; // after the module took the request; the run's wait is 100 ms after the write
    uint64_t Seed;
};

void PrintTo(const MixRow& Row, std::ostream* Os) {
    *Os << Row.Name;
}

class LateReplies : public ProofRows, public ::testing::WithParamInterface<MixRow> {};

TEST_P(LateReplies, NoSuccessOverAMemoryThatDiffersFromTheImage) {
    const MixRow& Row = GetParam();
    sim::TwinOptions Options;
    sim::RandomFaults& F = Options.Random;
    F.Late = 0.03;
    F.LateMs = Row.LateMs;
    F.NoReply = 0.02;
    F.Neither = 0.01;
    F.Refuse = 0.01;
    F.Duplicate = 0.01;
    F.Seed = Row.Seed;
    ExpectSoundEnd(RunAgainst(Row.Name, std::move(Options)), Row.Name);
}

// The link's promise covers a reply until 500 ms after its request's frame went out: a
// module's reply at most 300 ms after it took the request leaves 200 ms of that cover to
// the machine's scheduling of the twin, the receive thread and the run (CI runs these
// proofs beside two builds). A reply later than the cover is beyond what the link can
// tell from a block's own, with or without load.
const MixRow Mixes[] = {
    {"Late100msSeed1", 100, 201}, {"Late100msSeed2", 100, 202}, {"Late200msSeed1", 200, 203},
    {"Late200msSeed2", 200, 204}, {"Late300msSeed1", 300, 205}, {"Late300msSeed2", 300, 206},
    {"Late300msSeed4", 300, 207}, {"Late300msSeed5", 300, 208}, {"Late200msSeed3", 200, 209},
    {"Late300msSeed3", 300, 210}, {"Late300msSeed6", 300, 211},
};

INSTANTIATE_TEST_SUITE_P(Mixes, LateReplies, ::testing::ValuesIn(Mixes),
                         [](const ::testing::TestParamInfo<MixRow>& Info) {
                             return std::string(Info.param.Name);
                         });

} // namespace
