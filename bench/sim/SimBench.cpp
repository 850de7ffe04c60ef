// How long the paced twin takes for programming requests one after another, against
// the time that the line itself gives: every wire byte at 115200 baud 8N2 (11 bit
// times) in both directions, and one USB latency for the request and one for the
// reply. The unpaced twin's round trip is measured for comparison.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "RuntimeDir.h"
#include "TwinClient.h"

namespace {

constexpr int Requests = 1000;

// Sends `Requests` programming requests, each after the reply to the one before.
void RunRequests(benchmark::State& state, bool pace, double latencyMs) {
    TScopedRuntimeDir runtime;
    sim::TwinOptions options;
    options.Pace = pace;
    options.LatencyMs = latencyMs;
    sim::DeviceTwin twin(options);
    if (std::string error = twin.Start(); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    twintest::TwinClient client(twin.LinkPath());
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < Requests; ++i)
        frames.push_back(twintest::ProgramFrame(static_cast<uint16_t>(8 * i),
                                                std::vector<uint8_t>(8, static_cast<uint8_t>(i))));
    double measured = 0;
    for (auto _ : state) {
        const sim::TwinCounters before = twin.Counters();
        const auto start = twintest::Clock::now();
        for (const auto& frame : frames) {
            client.Write(frame);
            while (auto item = client.Next(5000))
                if (twintest::MessageOf(*item))
                    break;
        }
        measured = std::chrono::duration<double>(twintest::Clock::now() - start).count();
        const sim::TwinCounters after = twin.Counters();
        const double wireBytes = static_cast<double>(after.BytesReceived - before.BytesReceived +
                                                     after.BytesSent - before.BytesSent);
        const double expected =
            pace ? wireBytes * sim::LineByteNs * 1e-9 + 2.0 * Requests * latencyMs * 1e-3 : 0;
        state.SetIterationTime(measured);
        state.counters["measured_s"] = measured;
        state.counters["per_request_us"] = measured / Requests * 1e6;
        if (pace) {
            state.counters["expected_s"] = expected;
            state.counters["deviation_%"] = (measured / expected - 1) * 100;
            std::printf("%d requests, %s, latency %.1f ms: measured %.3f s, line gives %.3f s "
                        "(%.0f wire bytes), deviation %+.2f %%\n",
                        Requests, "paced", latencyMs, measured, expected, wireBytes,
                        (measured / expected - 1) * 100);
        }
    }
}

void BM_PacedRequests(benchmark::State& state) {
    RunRequests(state, true, static_cast<double>(state.range(0)));
}
BENCHMARK(BM_PacedRequests)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_UnpacedRequests(benchmark::State& state) {
    RunRequests(state, false, 0);
}
BENCHMARK(BM_UnpacedRequests)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
