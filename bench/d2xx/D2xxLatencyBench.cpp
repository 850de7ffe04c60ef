// How soon a byte from the adapter reaches the adapter link: from its write on the
// pseudo-terminal's master to the receive notification being set, and to FT_Read
// returning it. Reports the median and the 99th percentile in microseconds.
#include "D2xx.h"
#include "Event.h"
#include "PtyFixture.h"
#include "Registry.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* const Adapter = "Orvane USB adapter";

// A virtual adapter on a pseudo-terminal, in a registry of this process's own. The
// environment changes before the device opens and after it closes.
class TBenchDevice {
public:
    TBenchDevice() {
        Registry.Offer(Adapter, Pty.SlavePath);
        if (FT_OpenEx(Adapter, FT_OPEN_BY_DESCRIPTION, &Handle) != FT_OK)
            Handle = nullptr;
    }
    ~TBenchDevice() {
        if (Handle != nullptr)
            FT_Close(Handle);
    }
    TBenchDevice(const TBenchDevice&) = delete;
    TBenchDevice& operator=(const TBenchDevice&) = delete;

    TPrivateRegistry Registry;
    TPty Pty;
    FT_HANDLE Handle = nullptr;
    const int Master = Pty.Master;
};

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

void ReportPercentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_ByteToNotification(benchmark::State& state) {
    TBenchDevice device;
    TEvent notify;
    if (device.Handle == nullptr ||
        FT_SetEventNotification(device.Handle, FT_EVENT_RXCHAR, &notify) != FT_OK ||
        FT_SetTimeouts(device.Handle, 1000, 20) != FT_OK) {
        state.SkipWithError("no virtual device");
        return;
    }
    std::vector<double> us;
    us.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        notify.Reset();
        const char byte = 0x0D;
        const auto start = Clock::now();
        if (write(device.Master, &byte, 1) != 1 ||
            WaitForEvent(notify, 1000) != TWaitResult::First) {
            state.SkipWithError("the byte did not arrive");
            break;
        }
        us.push_back(Micros(Clock::now() - start));
        state.PauseTiming();
        char c = 0;
        DWORD n = 0;
        FT_Read(device.Handle, &c, 1, &n); // leaves the queue empty for the next round
        state.ResumeTiming();
    }
    ReportPercentiles(state, us);
}

void BM_ByteToRead(benchmark::State& state) {
    TBenchDevice device;
    if (device.Handle == nullptr || FT_SetTimeouts(device.Handle, 1000, 20) != FT_OK) {
        state.SkipWithError("no virtual device");
        return;
    }
    std::vector<double> us;
    us.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const char byte = 0x0D;
        char c = 0;
        DWORD n = 0;
        const auto start = Clock::now();
        if (write(device.Master, &byte, 1) != 1 || FT_Read(device.Handle, &c, 1, &n) != FT_OK ||
            n != 1) {
            state.SkipWithError("the byte did not arrive");
            break;
        }
        us.push_back(Micros(Clock::now() - start));
    }
    ReportPercentiles(state, us);
}

BENCHMARK(BM_ByteToNotification)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ByteToRead)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
