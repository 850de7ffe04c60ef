// Encode and decode cost per call, and a check that neither allocates.
#include "uMessages.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Only ever rises, so a benchmark takes its value before the loop and reports the difference.
std::atomic<long> Allocations{0};
}

// Replaces the global operator new for the whole program; the default new[] comes through here
// too, so vectors and strings inside the codec are counted.
void* operator new(std::size_t n) {
    ++Allocations;
    // malloc(0) may return null, which would be thrown as bad_alloc; a zero-byte new must succeed.
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

void BM_Encode(benchmark::State& state) {
    const uint8_t data[10] = {0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8};
    std::array<uint8_t, LanMaxBytes> buf;
    long before = Allocations.load();
    for (auto _ : state) {
        bool ok = EncodeLanMsg(false, true, 1, 3, 83, 10, data, buf);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(buf);
    }
    // Since C++17 the right side is evaluated first, so an allocation for the new counter entry
    // stays out of the figure.
    state.counters["allocs_per_call"] =
        static_cast<double>(Allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State& state) {
    std::array<uint8_t, LanMaxBytes> buf{};
    EncodeLanMsg(true, false, 3, 1, 83, 1, std::array<uint8_t, 1>{8}.data(), buf);
    TLanMsg m;
    // Read after the message is encoded, so that only decoding counts.
    long before = Allocations.load();
    for (auto _ : state) {
        bool ok = m.Decode(buf, 4);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(m);
    }
    state.counters["allocs_per_call"] =
        static_cast<double>(Allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Decode);

} // namespace

BENCHMARK_MAIN();
