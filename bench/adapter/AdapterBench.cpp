// Figures of the adapter link: how soon a received message stands in the ring, what
// the worker threads cost while the line is idle, and the round trip of one request
// against the device twin.
#include "AdapterPeer.h"
#include "DeviceTwin.h"
#include "LinkInspector.h"
#include "uEventLog.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <sys/prctl.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration D) {
    return std::chrono::duration<double, std::micro>(D).count();
}

void Percentiles(benchmark::State& State, std::vector<double> Us, const char* Prefix = "") {
    if (Us.empty())
        return;
    std::sort(Us.begin(), Us.end());
    const auto At = [&](double Q) { return Us[static_cast<size_t>(Q * (Us.size() - 1))]; };
    State.counters[std::string(Prefix) + "median_us"] = At(0.5);
    State.counters[std::string(Prefix) + "p99_us"] = At(0.99);
    State.counters[std::string(Prefix) + "max_us"] = Us.back();
}

double ProcessCpuSeconds() {
    timespec Ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &Ts);
    return static_cast<double>(Ts.tv_sec) + static_cast<double>(Ts.tv_nsec) * 1e-9;
}

// The last byte of a type-25 frame written on the master, to the message standing in
// RxRing. The line idles 3 ms between frames, so each one starts a fresh read pass
// through the driver's notification and the status thread. Poll: the main thread
// looks at the ring's write index every 20 us (sleeping in between, with the timer
// slack cut to 1 ns), so the figure is late by up to one such step; Posted: it sleeps
// in Qt's event loop until the window message wakes it, which adds the hand-over to
// the main thread.
void BM_RxFrameToRing(benchmark::State& State) {
    const bool Poll = State.range(0) == 1;
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    EnsureQtApp();
    TPrivateRegistry Registry;
    TPtyPeer Peer(Registry);
    Peer.Silence();
    TAdapter Adapter;
    Adapter.SetDescription(AdapterName);
    if (!Inside(Adapter).Found) {
        State.SkipWithError("adapter not found");
        return;
    }
    Clock::time_point Seen;
    Adapter.SetOnPreview([&](TAdapter*, TLanMsg&, bool& Handled) {
        Seen = Clock::now();
        Handled = true;
    });
    const Bytes Wire = NetInWire(MakeMsg(3, 1, 83, {8, 1, 2, 3}, false, true));
    std::vector<double> Us;
    for (auto _ : State) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        const int32_t Before = Inside(Adapter).RxRing->WriteIndex.load();
        Peer.Write(Wire);
        const auto Written = Clock::now();
        Clock::time_point Arrived;
        if (Poll) {
            while (Inside(Adapter).RxRing->WriteIndex.load(std::memory_order_acquire) == Before)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            Arrived = Clock::now();
            QCoreApplication::processEvents(); // take it out again
        } else {
            Seen = {};
            while (Seen == Clock::time_point{})
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            Arrived = Seen;
        }
        const double D = Micros(Arrived - Written);
        Us.push_back(D);
        State.SetIterationTime(D * 1e-6);
    }
    Percentiles(State, Us);
    State.counters["realtime_threads"] = Inside(Adapter).ReceiveThread->RealTimeGranted() ? 1 : 0;
}
BENCHMARK(BM_RxFrameToRing)
    ->ArgName("poll")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// CPU time of the process per second of idle line, with the adapter open: the main
// thread sleeps, so this is the status thread, the receive thread and the driver's
// reader. Both of ours block on events; the status thread polls once per 2000 ms.
void BM_IdleCpu(benchmark::State& State) {
    EnsureQtApp();
    TPrivateRegistry Registry;
    TPtyPeer Peer(Registry);
    TAdapter Adapter;
    Adapter.SetDescription(AdapterName);
    if (!Inside(Adapter).Found) {
        State.SkipWithError("adapter not found");
        return;
    }
    double CpuPerSecondMs = 0;
    for (auto _ : State) {
        const double Cpu0 = ProcessCpuSeconds();
        const auto T0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double Wall = std::chrono::duration<double>(Clock::now() - T0).count();
        CpuPerSecondMs = (ProcessCpuSeconds() - Cpu0) / Wall * 1e3;
    }
    State.counters["cpu_ms_per_s"] = CpuPerSecondMs;
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

// One programming request (10 data bytes, TimeoutMs 100) against the device twin:
// frame out, acknowledgement, the module's reply, the hand-over. Paced: the twin
// spends every byte's 115200-baud wire time and 1 ms per USB transfer; unpaced, it
// answers at once, so what is left is our code, the terminal and the twin's thread.
void BM_RequestRoundTrip(benchmark::State& State) {
    const bool Pace = State.range(0) == 1;
    EnsureQtApp();
    TPrivateRegistry Registry;
    sim::TwinOptions Options;
    Options.RegistryDir = Registry.Dir;
    Options.Pace = Pace;
    sim::DeviceTwin Twin(Options);
    if (const std::string Why = Twin.Start(); !Why.empty()) {
        State.SkipWithError(Why.c_str());
        return;
    }
    TAdapter Adapter;
    Adapter.SetDescription(AdapterName);
    if (!Inside(Adapter).Found) {
        State.SkipWithError("adapter not found");
        return;
    }
    uint8_t Packet[10] = {};
    uint8_t Reply[LanMaxData] = {};
    std::vector<double> Us;
    int Missed = 0;
    int Address = 0;
    for (auto _ : State) {
        Packet[0] = static_cast<uint8_t>(Address);
        Packet[1] = static_cast<uint8_t>(Address >> 8);
        Address = (Address + 8) % 0xD000;
        const auto T0 = Clock::now();
        Adapter.Request(1, 3, 83, 10, Packet, Reply, 100);
        const double D = Micros(Clock::now() - T0);
        if (Inside(Adapter).AwaitingReply)
            ++Missed;
        Us.push_back(D);
        State.SetIterationTime(D * 1e-6);
    }
    Percentiles(State, Us);
    State.counters["missed"] = Missed;
    // Frame of 13 message bytes: 18 bytes on the wire with the escaped length; the
    // twin's acknowledgement (6) and the reply (4 message bytes, 8) add 14 more.
    State.counters["wire_us_115200"] = (18 + 6 + 8) * 11.0 / 115200 * 1e6;
    Twin.Stop();
}
BENCHMARK(BM_RequestRoundTrip)
    ->ArgName("paced")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
