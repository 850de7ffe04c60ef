// Soak: full programming runs, one after another in one process, through the real run
// and the real adapter link against the unpaced device twin. After each run it prints
// the run's outcome and time and the process's resident memory, open descriptors and
// threads. The baseline is taken once the connection is open and its event log has been
// filled once (it clears itself when full), before the first run; the resident memory is
// compared with its figure after the first run, which warms the allocator's pools. Any
// growth from run to run is a leak.
//
//   build/rel/bench/soak/soak_bench [runs, default 20]
#include "Event.h"
#include "RunHost.h"

#include <cstdio>
#include <cstdlib>

using namespace proof;

int main(int argc, char* argv[]) {
    const int Runs = argc > 1 ? std::atoi(argv[1]) : 20;
    if (Runs < 1) {
        std::fprintf(stderr, "usage: soak_bench [runs]\n");
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    EnsureApp();
    TScopedRuntimeDir Runtime;
    sim::TwinOptions Options;
    Options.Reference = ImageBytes();
    // A fresh twin (a fresh module) for every run: the twin records every request it
    // gets, which would grow this process by two bytes a request that are not the
    // program's. The run's own opening finds the new one.
    auto Twin = std::make_unique<sim::DeviceTwin>(Options);
    if (std::string Error = Twin->Start(); !Error.empty()) {
        std::fprintf(stderr, "soak_bench: %s\n", Error.c_str());
        return 1;
    }
    std::unique_ptr<TAdapter> Adapter = MakeAdapter();
    FillEventLog(*Adapter);
    // A thread that waits on an event keeps one wake-up descriptor from its first wait
    // to its end: the main thread's belongs to the baseline.
    ThisThreadWakeFd();
    const TProcessFigures Base = ProcessFigures();
    std::printf("baseline: %ld KiB resident, %d descriptors, %d threads\n", Base.RssKiB,
                Base.Descriptors, Base.Threads);
    std::printf("%4s  %-8s %8s %12s %12s %5s %8s\n", "run", "outcome", "seconds", "RSS KiB",
                "vs run 1", "fds", "threads");
    long FirstRss = 0;
    bool Grew = false;
    uint64_t Requests = 0, Mismatches = 0;
    for (int Run = 1; Run <= Runs; ++Run) {
        if (Run > 1) {
            Twin.reset();
            Twin = std::make_unique<sim::DeviceTwin>(Options);
            if (std::string Error = Twin->Start(); !Error.empty()) {
                std::fprintf(stderr, "soak_bench: %s\n", Error.c_str());
                return 1;
            }
        }
        TRecordingHost Host;
        const auto Start = std::chrono::steady_clock::now();
        const TRunEnd End = RunProgramming(*Adapter, Host);
        const double Seconds = SecondsSince(Start);
        QCoreApplication::processEvents();
        const TProcessFigures F = ProcessFigures();
        if (Run == 1)
            FirstRss = F.RssKiB;
        const bool Ok = End == TRunEnd::Succeeded && MemoryHoldsImage(*Twin);
        Requests += Twin->Counters().ProgramRequests;
        Mismatches += Twin->Counters().BlockMismatches;
        Grew = Grew || F.Descriptors != Base.Descriptors || F.Threads != Base.Threads;
        std::printf("%4d  %-8s %8.1f %12ld %+12ld %5d %8d\n", Run, Ok ? "success" : "FAILED",
                    Seconds, F.RssKiB, F.RssKiB - FirstRss, F.Descriptors, F.Threads);
        std::fflush(stdout);
        if (!Ok)
            return 1;
    }
    std::printf("%llu programming requests, %llu blocks off the image\n",
                static_cast<unsigned long long>(Requests),
                static_cast<unsigned long long>(Mismatches));
    return Grew ? 1 : 0;
}
