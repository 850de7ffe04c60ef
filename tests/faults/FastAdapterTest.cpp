// An adapter that acknowledges at once: the twin, unpaced, answers a frame before the
// program's writing thread has gone on. Its acknowledgement must end the wait, never be
// taken for a stale one and thrown away (each such loss would cost the full 500 ms).
#include "ProofFixture.h"

using namespace proof;

namespace {

TEST(FastAdapter, AnAcknowledgementSentAtOnceIsNeverMissed) {
    EnsureApp();
    TScopedRuntimeDir Runtime;
    sim::DeviceTwin Twin;
    ASSERT_EQ(Twin.Start(), "");
    std::unique_ptr<TAdapter> Adapter = MakeAdapter();
    ASSERT_TRUE(Inside(*Adapter).Found);

    constexpr int Frames = 300;
    const uint8_t Answer[] = {0x0C, 0x10, 0x01}; // the automatic answer to node 2
    int Missed = 0;
    for (int i = 0; i < Frames; ++i) {
        const auto Start = std::chrono::steady_clock::now();
        Inside(*Adapter).SendFrame(FrameNetOut, sizeof Answer, Answer);
        // A missed acknowledgement costs the wait's full 500 ms, never less; an
        // acknowledged frame that takes 450 ms would be a stall of the whole machine.
        if (SecondsSince(Start) >= 0.45)
            ++Missed;
    }
    EXPECT_EQ(Missed, 0) << "of " << Frames << " frames, each acknowledged at once";
    EXPECT_EQ(Twin.Counters().AcksSent, static_cast<uint64_t>(Frames));
}

} // namespace
