// Soak: full runs one after another in one process. After each, the open descriptors
// and the threads are exactly those before the first run, and the resident memory has
// not grown since the first run. The suite does a few runs; bench/soak does twenty.
#include "Event.h"
#include "ProofFixture.h"

using namespace proof;

namespace {

constexpr int SoakRuns = 3;
// Page-granular noise of the allocator and of Qt's event queue between two runs.
constexpr long RssNoiseKiB = 512;

// ASan and TSan keep freed memory back on purpose (quarantine, shadow): under them the
// resident size says nothing about leaks, which their leak checker finds instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool RssMeaningful = false;
#else
constexpr bool RssMeaningful = true;
#endif

TEST(Soak, FullRunsLeaveDescriptorsThreadsAndMemoryAtBaseline) {
    EnsureApp();
    TScopedRuntimeDir Runtime;
    sim::TwinOptions Options;
    Options.Reference = ImageBytes();
    Options.Node2PeriodMs = 50; // automatic answers go out during every run
    // A fresh twin (a fresh module) for every run: the twin records every request it
    // gets, which would grow this process by two bytes a request that are not the
    // program's. The run's own opening finds the new one.
    auto Twin = std::make_unique<sim::DeviceTwin>(Options);
    ASSERT_EQ(Twin->Start(), "");
    std::unique_ptr<TAdapter> Adapter = MakeAdapter();
    FillEventLog(*Adapter);
    // A thread that waits on an event keeps one wake-up descriptor from its first wait
    // to its end: the main thread's belongs to the baseline.
    ThisThreadWakeFd();
    const TProcessFigures Base = ProcessFigures();
    long FirstRss = 0;
    for (int Run = 1; Run <= SoakRuns; ++Run) {
        SCOPED_TRACE(Run);
        if (Run > 1) {
            Twin.reset();
            Twin = std::make_unique<sim::DeviceTwin>(Options);
            ASSERT_EQ(Twin->Start(), "");
        }
        TRecordingHost Host;
        ASSERT_EQ(RunProgramming(*Adapter, Host), TRunEnd::Succeeded);
        EXPECT_TRUE(MemoryHoldsImage(*Twin));
        EXPECT_EQ(Twin->Counters().BlockMismatches, 0u);
        QCoreApplication::processEvents();
        const TProcessFigures F = ProcessFigures();
        EXPECT_EQ(F.Descriptors, Base.Descriptors);
        EXPECT_EQ(F.Threads, Base.Threads);
        if (Run == 1) {
            FirstRss = F.RssKiB;
        } else if (RssMeaningful) {
            EXPECT_LE(F.RssKiB, FirstRss + RssNoiseKiB);
        }
        std::printf("[ soak run %d ] %ld KiB resident (%+ld since run 1), %d descriptors, "
                    "%d threads\n",
                    Run, F.RssKiB, F.RssKiB - FirstRss, F.Descriptors, F.Threads);
    }
    Adapter.reset();
    QCoreApplication::processEvents();
    const TProcessFigures After = ProcessFigures();
    // Closing the connection takes its two threads and its device descriptor (and the
    // driver's own) with it.
    EXPECT_LT(After.Threads, Base.Threads);
    EXPECT_LT(After.Descriptors, Base.Descriptors);
}

} // namespace
