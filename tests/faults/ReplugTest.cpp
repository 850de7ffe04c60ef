// Unplugging and plugging the adapter in again: the connection reopens on its own when
// a run starts, and the module is then programmed fully.
#include "D2xx.h"
#include "ProofFixture.h"

using namespace proof;

namespace {

class Replug : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureApp();
        sim::TwinOptions Options;
        Options.Reference = ImageBytes();
        Options.UnplugAfterFrame = UnplugAfterFrame;
        Twin = std::make_unique<sim::DeviceTwin>(std::move(Options));
        ASSERT_EQ(Twin->Start(), "");
        Adapter = MakeAdapter();
        ASSERT_TRUE(Inside(*Adapter).Found);
    }
    void TearDown() override {
        Adapter.reset();
        QCoreApplication::processEvents();
        Twin.reset();
    }

    // A run that must program the whole module.
    void ExpectFullRun() {
        TRecordingHost Host;
        EXPECT_EQ(RunProgramming(*Adapter, Host), TRunEnd::Succeeded)
            << "opening: " << LastOpenErrorText();
        EXPECT_TRUE(Host.HasLine(SuccessPrefix));
        EXPECT_TRUE(MemoryHoldsImage(*Twin));
        EXPECT_EQ(Twin->Counters().BlockMismatches, 0u);
    }

    uint64_t UnplugAfterFrame = 0;
    TScopedRuntimeDir Runtime;
    std::unique_ptr<sim::DeviceTwin> Twin;
    std::unique_ptr<TAdapter> Adapter;
};

class ReplugAfterFailedRun : public Replug {
protected:
    ReplugAfterFailedRun() { UnplugAfterFrame = 800; }
};

TEST_F(ReplugAfterFailedRun, StartReopensTheConnectionAndProgramsFully) {
    TRecordingHost Failed;
    EXPECT_EQ(RunProgramming(*Adapter, Failed), TRunEnd::Failed);
    EXPECT_TRUE(Failed.HasLine(FailurePrefix));
    EXPECT_EQ(Twin->Counters().Unplugs, 1u);
    EXPECT_FALSE(Inside(*Adapter).Found)
        << "the write to the vanished device closed the connection";

    ASSERT_EQ(Twin->Plug(), "");
    ExpectFullRun();
    EXPECT_EQ(Twin->Counters().Plugs, 1u);
}

TEST_F(Replug, UnplugWhileIdleThenReplugAndStartProgramsFully) {
    Twin->Unplug();
    // Started while the adapter is out: the run ends at its opening, showing nothing.
    TRecordingHost Missing;
    EXPECT_EQ(RunProgramming(*Adapter, Missing), TRunEnd::NotOpened);
    EXPECT_TRUE(Missing.Lines.empty());
    EXPECT_FALSE(Inside(*Adapter).Found);

    ASSERT_EQ(Twin->Plug(), "");
    ExpectFullRun();
}

} // namespace
