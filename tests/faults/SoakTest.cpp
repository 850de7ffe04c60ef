// Soak: full runs one after another in one process. After each, the open descriptors
// and the threads are exactly those before the first run, and the memory has not grown
// since the first run. The suite does a few runs; bench/soak does twenty.
#include "Event.h"
#include "LinkInspector.h"
#include "ProofFixture.h"

#include <cstddef>

using namespace proof;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own count of the bytes the program holds (their public interface).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

constexpr int SoakRuns = 3;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// ASan and TSan keep freed memory back on purpose (quarantine, shadow): under them the
// resident size says nothing about growth. Their allocator counts what the program holds
// instead, freed blocks not included: what grows when a run leaves something behind.
long MemoryKiB() {
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
}
constexpr const char* MemoryWhat = "KiB of heap held";
// What the program holds after a run, the event log emptied, differs from run to run by
// what Qt's event queue, the log and the sanitizer's per-thread caches hold at that
// moment: tens of bytes on a quiet machine, and up to 65 KiB either way measured under
// ThreadSanitizer at a load average of 57 (CI runs the proofs beside two builds). 128 KiB
// is under 20 bytes per block (6,656): a block's message or request left behind each
// time is more.
constexpr long MemoryNoiseKiB = 128;
#else
long MemoryKiB() {
    return ProcessFigures().RssKiB;
}
constexpr const char* MemoryWhat = "KiB resident";
// Page-granular noise of the allocator and of Qt's event queue between two runs.
constexpr long MemoryNoiseKiB = 512;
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
    long FirstMemory = 0;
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
        // The event log fills up to its bound and then clears itself, whatever the runs
        // do: emptied here, so that what it holds at the moment does not count.
        Inside(*Adapter).EventLog->ClearAll();
        const TProcessFigures F = ProcessFigures();
        const long Memory = MemoryKiB();
        EXPECT_EQ(F.Descriptors, Base.Descriptors);
        EXPECT_EQ(F.Threads, Base.Threads);
        if (Run == 1)
            FirstMemory = Memory;
        else
            EXPECT_LE(Memory, FirstMemory + MemoryNoiseKiB);
        std::printf("[ soak run %d ] %ld %s (%+ld since run 1), %d descriptors, %d threads\n", Run,
                    Memory, MemoryWhat, Memory - FirstMemory, F.Descriptors, F.Threads);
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
