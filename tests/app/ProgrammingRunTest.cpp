// The waits a programming run asks of its host, in order and exactly, against the
// device twin: the protocol's own, whatever the machine's load. The window's tests see
// them on the twin's clock, where they can only show that each wait took at least that
// long.
#include "ProgrammingRun.h"
#include "DeviceTwin.h"
#include "RuntimeDir.h"
#include "SilentRunHost.h"
#include "Thread.h"
#include "uAdapter.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <vector>

namespace {

// A host that shows nothing, notes every wait the run asks for and waits it, and asks
// the run to stop after a number of blocks.
class TWaitRecordingHost : public TSilentRunHost {
public:
    explicit TWaitRecordingHost(int StopAfterBlocks) : BlocksLeft(StopAfterBlocks) {}
    void ProcessEvents() override {
        QCoreApplication::processEvents();
        --BlocksLeft;
    }
    bool StopRequested() const override { return BlocksLeft <= 0; }
    void Sleep(unsigned Ms) override {
        Waits.push_back(Ms);
        SleepMs(Ms);
    }
    std::vector<unsigned> Waits;

private:
    int BlocksLeft;
};

TEST(ProgrammingRun, AsksItsHostForTheProtocolsWaitsInOrder) {
    static int argc = 1;
    static char arg0[] = "app_test";
    static char* argv[] = {arg0, nullptr};
    if (QCoreApplication::instance() == nullptr)
        new QCoreApplication(argc, argv); // lives until the process ends
    const TScopedRuntimeDir runtime;
    // The block at 160 (frames 21 to 28: four requests of two frames each) goes
    // unanswered four times, then its fifth request is answered.
    constexpr uint64_t MissedBlockFrame = 21;
    sim::TwinOptions options;
    for (uint64_t f = MissedBlockFrame; f < MissedBlockFrame + 8; ++f)
        options.Faults[f] = {sim::FaultKind::NoReply};
    sim::DeviceTwin twin(options);
    ASSERT_EQ(twin.Start(), "");
    TAdapter adapter;
    adapter.SetDescription(AnsiFromUtf8("Orvane USB adapter"));
    // Blocks 0 to 19 answered; the block at 160 after four misses; the rewinds of
    // 3 x 16 + 8 lead back to 112, and the blocks from there to 160 go again.
    constexpr int Blocks = 20 + 1 + 7;
    TWaitRecordingHost host(Blocks);
    TRunStats stats;
    EXPECT_EQ(RunProgramming(adapter, host, &stats), TRunEnd::Stopped);

    // Before the first block: 10 ms for a stop, 500 for the module, 20 after the line.
    std::vector<unsigned> expected = {10, 500, 20};
    const auto answered = [&] { expected.push_back(3); };
    // After an unanswered request: 300 ms, then 300 more while attempts remain, 120
    // before the last.
    const auto missed = [&](bool last) {
        expected.insert(expected.end(), {3, 300, last ? 120u : 300u});
    };
    for (int block = 0; block < 20; ++block)
        answered();
    for (int miss = 1; miss <= 4; ++miss)
        missed(miss == 4);
    answered();
    for (int block = 112; block <= 160; block += 8)
        answered();
    EXPECT_EQ(host.Waits, expected);
    EXPECT_EQ(stats.Misses, 4);
    EXPECT_EQ(stats.Rewinds, 1);
}

} // namespace
