// The fault matrix: full-size programming runs through the real run and the real
// adapter link against the device twin, one seeded fault profile per row. Whatever the
// line, the adapter or the module does, a run ends with the success line over a module
// that holds the image, or with the failure line; the twin never takes a block that
// differs from the image at its address; every command-1 request that reaches the
// program is answered; and the link holds blocks back for owed replies only after faults.
#include "ProofFixture.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

using namespace proof;

namespace {

enum class TEnd { Success, Failure };

struct Profile {
    const char* Name;
    sim::RandomFaults Faults;
    int Node2PeriodMs = 0;
    int BroadcastPeriodMs = 0;
    int NoisePeriodMs = 0;
    double FloodPerSecond = 0;
    uint64_t UnplugAfterFrame = 0;
    bool Pace = false;
    TEnd End = TEnd::Success;
};

void PrintTo(const Profile& Row, std::ostream* Os) {
    *Os << Row.Name;
}

sim::RandomFaults Faults(std::function<void(sim::RandomFaults&)> Set, uint64_t Seed) {
    sim::RandomFaults F;
    Set(F);
    F.Seed = Seed;
    return F;
}

using sim::RandomFaults;

// One row per profile.
const Profile Rows[] = {
    {"ReplyLoss1Percent", Faults([](RandomFaults& F) { F.NoReply = 0.01; }, 101)},
    {"ReplyLoss5Percent", Faults([](RandomFaults& F) { F.NoReply = 0.05; }, 102)},
    // Every lost reply that a second attempt makes up for costs the wait for
    // the owed reply (0.4 s): the heaviest loss of the matrix.
    {"ReplyLoss10Percent", Faults([](RandomFaults& F) { F.NoReply = 0.10; }, 103)},
    {"Refusals5Percent", Faults([](RandomFaults& F) { F.Refuse = 0.05; }, 104)},
    {"CorruptReplies1Percent", Faults([](RandomFaults& F) { F.Corrupt = 0.01; }, 105)},
    {"LostAcks2Percent", Faults([](RandomFaults& F) { F.NoAck = 0.02; }, 106)},
    {"LateRepliesAround100ms", Faults(
                                   [](RandomFaults& F) {
                                       F.Late = 0.05;
                                       F.LateMs = 100;
                                   },
                                   107)},
    {"LateRepliesAround300ms", Faults(
                                   [](RandomFaults& F) {
                                       F.Late = 0.05;
                                       F.LateMs = 300;
                                   },
                                   108)},
    {"DuplicatedReplies", Faults([](RandomFaults& F) { F.Duplicate = 0.05; }, 109)},
    // Replies 300 ms late among lost frames: LateReplyTest.cpp has more.
    {"MixOfAllFaultsWithTraffic",
     Faults(
         [](RandomFaults& F) {
             F.NoReply = 0.01;
             F.Refuse = 0.01;
             F.NoAck = 0.01;
             F.Neither = 0.005;
             F.Late = 0.01;
             F.LateMs = 300;
             F.Corrupt = 0.005;
             F.Duplicate = 0.01;
         },
         110),
     100, 200, 150},
    {"UnsolicitedTrafficAndFlood", {}, 20, 50, 30, 500},
    {"UnplugMidRun", {}, 0, 0, 0, 0, 3000, false, TEnd::Failure},
    {"PacedReplyLoss1Percent", Faults([](RandomFaults& F) { F.NoReply = 0.01; }, 113), 100, 0, 0, 0,
     0, true},
};

// Notes when the run's Open has returned: the run's first act after it is a sleep.
class TOpenStampingHost : public TRecordingHost {
public:
    void Sleep(unsigned Ms) override {
        if (OpenedNs == 0)
            OpenedNs = MonotonicNs();
        TRecordingHost::Sleep(Ms);
    }
    int64_t OpenedNs = 0; // on the clock of the twin's time stamps
};

class FaultMatrix : public ::testing::TestWithParam<Profile> {
protected:
    void SetUp() override { EnsureApp(); }
    TScopedRuntimeDir Runtime; // its own registry: the rows run side by side
};

TEST_P(FaultMatrix, RunEndsRightAndWaitsForOwedRepliesOnlyAfterFaults) {
    const Profile& Row = GetParam();
    sim::TwinOptions Options;
    Options.Reference = ImageBytes();
    Options.Random = Row.Faults;
    Options.Node2PeriodMs = Row.Node2PeriodMs;
    Options.BroadcastPeriodMs = Row.BroadcastPeriodMs;
    Options.NoisePeriodMs = Row.NoisePeriodMs;
    Options.FloodPerSecond = Row.FloodPerSecond;
    Options.UnplugAfterFrame = Row.UnplugAfterFrame;
    Options.Pace = Row.Pace;
    // The twin's account of every fault, to say what led to a wrong outcome.
    std::mutex LogLock;
    std::vector<std::string> TwinLog;
    Options.Log = [&](const std::string& Line) {
        std::lock_guard Guard(LogLock);
        TwinLog.push_back(Line);
    };
    sim::DeviceTwin Twin(Options);
    const int64_t TwinStartedNs = MonotonicNs();
    ASSERT_EQ(Twin.Start(), "");

    std::unique_ptr<TAdapter> Adapter = MakeAdapter();
    ASSERT_TRUE(Inside(*Adapter).Found);
    // Every command-1 request that the dispatch takes out of the ring, answered or not,
    // and which of node 2's requests (by the number they carry) those were.
    uint64_t AskedToAnswer = 0;
    std::vector<bool> Node2Seen;
    // How many messages each round of the dispatch took out of the ring (a round: one
    // ProcessEvents of the run, or one of the pump's afterwards).
    std::vector<int> Rounds{0};
    Adapter->SetOnPreview([&](TAdapter*, TLanMsg& Msg, bool&) {
        ++Rounds.back();
        if (Msg.Command != 1 || !Msg.WantsReply)
            return;
        ++AskedToAnswer;
        if (Msg.SrcAddr != sim::Node2)
            return;
        const size_t Number = Msg.Data[0] | (Msg.Data[1] << 8);
        if (Node2Seen.size() <= Number)
            Node2Seen.resize(Number + 1);
        Node2Seen[Number] = true;
    });
    TOpenStampingHost Host;
    Host.OnBlock = [&](int) { Rounds.push_back(0); };

    const auto Start = std::chrono::steady_clock::now();
    const TRunEnd End = RunProgramming(*Adapter, Host);
    const double Seconds = SecondsSince(Start);

    const bool Succeeded = End == TRunEnd::Succeeded;
    const bool HoldsImage = MemoryHoldsImage(Twin);
    EXPECT_TRUE(End == TRunEnd::Succeeded || End == TRunEnd::Failed);
    // A success over a memory that differs from the image fails the row unless a reply
    // past the link's cover explains it (JudgeRun).
    const TPremise Premise =
        JudgeRun(Row.Name, Succeeded, Twin, MemoryStory(Twin, LogLock, TwinLog));
    EXPECT_EQ(Host.HasLine(SuccessPrefix), Succeeded);
    EXPECT_EQ(Host.HasLine(FailurePrefix), End == TRunEnd::Failed);
    EXPECT_EQ(Succeeded, Row.End == TEnd::Success)
        << "the run " << (Succeeded ? "succeeded" : "failed");
    if (Succeeded) {
        EXPECT_TRUE(HoldsImage || Premise.Excused > 0);
    }
    // The run opens the adapter again, and opening purges the receive queue: node 2's
    // requests that reach the terminal before that purge is over (and those before the
    // first open) may be gone, as with the real adapter. Every request that node 2 put on
    // the line after the run's Open had returned reaches the terminal later still, so
    // it must be taken out and answered, unless the link dropped it because the ring
    // was full, which it counts. A flood of 500 messages a second fills the 63 slots
    // whenever the run does not dispatch for a tenth of a second; without one the ring
    // fills only when the machine stalls the main thread for seconds (the twin then
    // sends what fell due meanwhile back to back, as an adapter hands over its buffer).
    const bool AllReachTheRing = Row.FloodPerSecond == 0 && Row.UnplugAfterFrame == 0;
    auto MissedAfterOpen = [&](const std::vector<int64_t>& Times) {
        std::vector<size_t> Missed;
        for (size_t i = 0; i < Times.size(); ++i) {
            const size_t Number = (i + 1) % 65536;
            if (Times[i] >= Host.OpenedNs && (Number >= Node2Seen.size() || !Node2Seen[Number]))
                Missed.push_back(i + 1);
        }
        return Missed;
    };
    // The answers to what was still queued at the end go out as the dispatch runs on;
    // node 2 keeps asking meanwhile, so the figures are compared as one snapshot, taken
    // when nothing is on its way.
    sim::TwinCounters C;
    std::vector<int64_t> Node2Times;
    TLinkCounters Link;
    PumpUntil(
        [&] {
            Rounds.push_back(0);
            C = Twin.Counters();
            Node2Times = Twin.Node2RequestTimesNs();
            Link = Adapter->Counters();
            return C.AutoAnswers == AskedToAnswer &&
                   (!AllReachTheRing ||
                    static_cast<int64_t>(MissedAfterOpen(Node2Times).size()) <= Link.RingDrops);
        },
        5000);
    EXPECT_EQ(C.BlockMismatches, 0u);
    // Each wait for owed replies follows an attempt that no reply settled in its own wait:
    // a count, which no load of the machine can fail (the time is printed; a hang is
    // ctest's to catch).
    EXPECT_LE(Link.OwedWaits, UnsettledAttempts(Link));
    EXPECT_EQ(C.AutoAnswers, AskedToAnswer) << "every request taken out is answered";
    if (AllReachTheRing) {
        const std::vector<size_t> Missed = MissedAfterOpen(Node2Times);
        std::string Story;
        for (const size_t Number : Missed)
            Story += " #" + std::to_string(Number) + " at " +
                     std::to_string((Node2Times[Number - 1] - Host.OpenedNs) / 1000) + " us";
        EXPECT_LE(static_cast<int64_t>(Missed.size()), Link.RingDrops)
            << "requests of node 2 put on the line after the run's Open (at " << Host.OpenedNs
            << " ns) never reached the dispatch, and the link dropped fewer for a full ring:"
            << Story;
        // A drop means 63 messages waited at once. Each was taken out by the round under
        // way then (if posted before that round began) or by the next one, so two rounds
        // in a row took out at least 63: a drop with less is the link's, not the ring's.
        int MostInTwoRounds = 0;
        for (size_t i = 0; i + 1 < Rounds.size(); ++i)
            MostInTwoRounds = std::max(MostInTwoRounds, Rounds[i] + Rounds[i + 1]);
        if (Link.RingDrops > 0) {
            EXPECT_GE(MostInTwoRounds, 63)
                << Link.RingDrops << " messages dropped for a full ring that never held 63";
        }
        std::printf("[ %-26s ] dropped for a full ring: %lld; most taken out in two rounds: %d\n",
                    Row.Name, static_cast<long long>(Link.RingDrops), MostInTwoRounds);
    }
    if (Row.Node2PeriodMs > 0) {
        EXPECT_GT(AskedToAnswer, 0u);
    }
    {
        // What the open purged: requests the dispatch never saw, all put on the line
        // before the run's Open returned.
        size_t BeforeOpen = 0, LostBeforeOpen = 0;
        for (size_t i = 0; i < Node2Times.size(); ++i)
            if (Node2Times[i] < Host.OpenedNs) {
                ++BeforeOpen;
                const size_t Number = (i + 1) % 65536;
                LostBeforeOpen += Number >= Node2Seen.size() || !Node2Seen[Number] ? 1 : 0;
            }
        std::printf("[ %-26s ] the run's Open returned %.0f ms after the twin started; node 2's "
                    "requests before it: %zu, of them purged: %zu\n",
                    Row.Name, static_cast<double>(Host.OpenedNs - TwinStartedNs) / 1e6, BeforeOpen,
                    LostBeforeOpen);
    }

    std::printf("[ %-26s ] %s in %.1f s: %llu requests, %llu faults, %lld waits for owed "
                "replies, %llu refusals, %llu automatic answers, %llu requests from node 2, %llu "
                "blocks off the image\n",
                Row.Name, Succeeded ? "success" : "failure", Seconds,
                static_cast<unsigned long long>(C.ProgramRequests),
                static_cast<unsigned long long>(C.FaultsInjected),
                static_cast<long long>(Link.OwedWaits), static_cast<unsigned long long>(C.Refusals),
                static_cast<unsigned long long>(C.AutoAnswers),
                static_cast<unsigned long long>(C.Node2Requests),
                static_cast<unsigned long long>(C.BlockMismatches));
    Adapter.reset();
    Twin.Stop();
}

INSTANTIATE_TEST_SUITE_P(Profiles, FaultMatrix, ::testing::ValuesIn(Rows),
                         [](const ::testing::TestParamInfo<Profile>& Info) {
                             return std::string(Info.param.Name);
                         });

} // namespace
