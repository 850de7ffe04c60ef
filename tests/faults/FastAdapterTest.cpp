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
    ASSERT_FALSE(Adapter->IsUnavailable());

    constexpr int Frames = 300;
    const uint8_t Answer[] = {0x0C, 0x10, 0x01}; // the automatic answer to node 2
    for (int i = 0; i < Frames; ++i)
        Inside(*Adapter).SendFrame(FrameNetOut, sizeof Answer, Answer);
    // The link's own count of waits that ended without their acknowledgement: a loaded
    // machine makes a wait longer, never one of these.
    EXPECT_EQ(Adapter->Counters().MissedAcks, 0) << "of " << Frames << " frames";
    EXPECT_EQ(Twin.Counters().AcksSent, static_cast<uint64_t>(Frames));
}

} // namespace
