// An adapter that holds its acknowledgement of a frame back until the module's reply to
// it has come: its replies come before its acknowledgements, every one. The link drops a
// reply before its frame's acknowledgement (another frame's, as a rule) until the
// adapter's order shows; the run must still program the module whole.
#include "ProofFixture.h"

using namespace proof;

namespace {

TEST(AckAfterReply, AnAdapterThatAcknowledgesAfterTheReplyStillProgramsTheModuleWhole) {
    EnsureApp();
    TScopedRuntimeDir Runtime;
    sim::TwinOptions Options;
    Options.AckAfterReply = true;
    Options.Reference = ImageBytes();
    sim::DeviceTwin Twin(std::move(Options));
    ASSERT_EQ(Twin.Start(), "");
    std::unique_ptr<TAdapter> Adapter = MakeAdapter();
    ASSERT_FALSE(Adapter->IsUnavailable());
    TRecordingHost Host;

    const auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunProgramming(*Adapter, Host), TRunEnd::Succeeded);
    const double Seconds = SecondsSince(Start);
    EXPECT_TRUE(MemoryHoldsImage(Twin));
    const sim::TwinCounters Counters = Twin.Counters();
    EXPECT_EQ(Counters.BlockMismatches, 0u);
    const TLinkCounters Link = Adapter->Counters();
    // The order is on the wire, whatever the machine's load: the first two attempts'
    // replies are dropped, and from then on every reply is taken.
    EXPECT_EQ(Link.EarlyReplies, 2);
    std::printf("[ acknowledged after the reply ] %.1f s: %llu requests for %d blocks, %lld "
                "replies dropped, %lld waits for owed replies\n",
                Seconds, static_cast<unsigned long long>(Counters.ProgramRequests), SendLength / 8,
                static_cast<long long>(Link.EarlyReplies), static_cast<long long>(Link.OwedWaits));
}

} // namespace
