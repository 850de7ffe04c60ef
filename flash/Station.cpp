#include "Station.h"

#include "DeviceFinder.h"
#include "DeviceWatch.h"
#include "FlashRun.h"
#include "Locale.h"
#include "MessageWindow.h"
#include "OpenDiagnostics.h"
#include "Process.h"
#include "Progress.h"
#include "uAdapter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// How often an adapter's thread asks for the module's operating mode.
constexpr auto QueryPeriod = std::chrono::milliseconds(500);

// What the main thread tells the adapters' threads. Guarded by Lock; Changed is
// notified after every change.
struct TShared {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Stop = false;
};

// One adapter of the station, by serial number.
struct TStation {
    std::string SerialNumber;
    int Run = 0; // its place in the console
    // Written by the main thread (under TShared::Lock) as the adapter comes and goes;
    // read by the adapter's thread under the same lock.
    bool Listed = false;
    // The adapter's thread only while it runs; the main thread after joining it.
    TRunSettings Settings;
    int Programmed = 0, Failed = 0, Stopped = 0, NotOpened = 0;
    std::thread Thread;
};

std::string ModeText(TModeQueryResult Mode) {
    return LocaleText(AnsiFromUtf8(
        Mode == TModeQueryResult::UpdateAllowed ? "Разрешено обновление ПО" : "Обновление ПО"));
}

// The adapter's thread: asks for a module every half second while the adapter is
// listed; programs a module that answers; then asks until it no longer answers, so
// that it is programmed once, whatever the run's result.
void Serve(TStation& Station, TShared& Shared, TConsole& Console) {
    const auto event = [&](const std::string& Text) {
        Console.EventLine(Station.Run, LocaleText(LongTimeText()) + " " + Text);
    };
    TAdapter adapter; // for the queries; each run has its own
    adapter.SetSerialNumber(Station.SerialNumber);
    adapter.SetDescription(AdapterDescription);
    adapter.Close();
    bool listed = false;          // as last said on the console
    bool awaitingRemoval = false; // the module on the adapter has had its run
    bool openFailureSaid = false;
    Clock::time_point next = Clock::now();
    for (;;) {
        bool nowListed = false;
        {
            std::unique_lock<std::mutex> lock(Shared.Lock);
            // Unlisted, nothing to ask until the adapter is back.
            const auto due = [&] { return Shared.Stop || Station.Listed != listed; };
            if (listed)
                Shared.Changed.wait_until(lock, next, due);
            else
                Shared.Changed.wait(lock, due);
            if (Shared.Stop)
                break;
            nowListed = Station.Listed;
        }
        if (nowListed != listed) {
            listed = nowListed;
            openFailureSaid = false;
            event(listed ? "adapter plugged in" : "adapter unplugged");
            if (!listed)
                continue;
        }
        next = Clock::now() + QueryPeriod;
        const TModeQueryResult mode = QueryOperatingMode(adapter);
        adapter.Close();
        ProcessPostedMessages(); // what the link received besides the reply
        if (mode == TModeQueryResult::NotOpened) {
            if (!openFailureSaid)
                event("adapter cannot be opened");
            openFailureSaid = true;
            ExplainOpenFailure(Station.SerialNumber);
            continue;
        }
        openFailureSaid = false;
        if (mode == TModeQueryResult::NoReply) {
            if (awaitingRemoval)
                event("module removed");
            awaitingRemoval = false;
            continue;
        }
        if (awaitingRemoval)
            continue; // the module just programmed, still attached
        if (Station.Settings.Stop->load(std::memory_order_acquire))
            break; // no new module after a stop
        event("module present (" + ModeText(mode) + ")");
        const TRunOutcome outcome = ProgramOne(Station.Settings, Console);
        Console.EndBar(Station.Run);
        switch (outcome.End) {
        case TRunEnd::Succeeded:
            ++Station.Programmed;
            break;
        case TRunEnd::Failed:
            ++Station.Failed;
            break;
        case TRunEnd::Stopped:
        case TRunEnd::StoppedBeforeStart:
            ++Station.Stopped;
            break;
        case TRunEnd::NotOpened:
            ++Station.NotOpened;
            break;
        }
        event(std::string(RunEndWord(outcome.End)) + " in " + DurationText(outcome.Seconds));
        // A run that could not open the adapter did nothing to the module: it is asked
        // for again. Any other has had its run.
        awaitingRemoval = outcome.End != TRunEnd::NotOpened;
        next = Clock::now() + QueryPeriod;
    }
}

void Complain(const std::string& Text) {
    std::fprintf(stderr, "doz-flash: %s\n", Text.c_str());
}

void PrintSummary(TConsole& Console, const std::list<TStation>& Stations,
                  const std::set<std::string>& LeftOut) {
    size_t width = std::string("adapter").size();
    for (const TStation& station : Stations)
        width = std::max(width, station.SerialNumber.size());
    for (const std::string& path : LeftOut)
        width = std::max(width, path.size());
    const auto row = [&](const std::string& Adapter, const std::string& Programmed,
                         const std::string& Failed, const std::string& Stopped) {
        char line[512];
        std::snprintf(line, sizeof line, "%-*s  %10s  %6s  %7s", static_cast<int>(width),
                      Adapter.c_str(), Programmed.c_str(), Failed.c_str(), Stopped.c_str());
        Console.Print(line);
    };
    row("adapter", "programmed", "failed", "stopped");
    for (const TStation& station : Stations)
        row(station.SerialNumber, std::to_string(station.Programmed),
            std::to_string(station.Failed), std::to_string(station.Stopped));
    for (const std::string& path : LeftOut)
        row(path, "left out", "-", "-");
}

// As with --all: a failed run outranks an adapter not programmed, which outranks a stop.
int WatchStatus(const std::list<TStation>& Stations, bool LeftOut) {
    bool failed = false, notProgrammed = LeftOut, stopped = false;
    for (const TStation& station : Stations) {
        failed = failed || station.Failed > 0;
        notProgrammed = notProgrammed || station.NotOpened > 0;
        stopped = stopped || station.Stopped > 0;
    }
    if (failed)
        return ExitFailed;
    if (notProgrammed)
        return ExitNoAdapter;
    if (stopped)
        return ExitStopped;
    return ExitProgrammed;
}

} // namespace

int Watch(const TFlashOptions& Options, TStopRequests& StopRequests) {
    TConsole console(stdout, IsTerminal(stdout), Options.Quiet);
    // Watching before the first listing: an adapter plugged in meanwhile is not missed.
    TDeviceWatch watch;
    TShared shared;
    std::atomic<bool> stop{false}; // main thread writes (release), runs read (acquire)
    std::list<TStation> stations;  // main thread; a station stays where it is (its thread's)
    std::set<std::string> leftOut; // adapters without a serial number, by path
    const std::set<std::string> wanted(Options.WatchSerials.begin(), Options.WatchSerials.end());

    for (;;) {
        if (StopRequests.Wait(TConsole::RedrawPeriodMs))
            break;
        console.Redraw();
        if (!watch.Changed())
            continue;
        std::set<std::string> present;
        for (const TDeviceInfo& device : TDeviceFinder::System().Find(AdapterDescription)) {
            if (device.SerialNumber.empty()) {
                if (leftOut.insert(device.Path).second)
                    Complain(device.Path +
                             " has no serial number and is left out; program it alone");
                continue;
            }
            if (wanted.empty() || wanted.count(device.SerialNumber) != 0)
                present.insert(device.SerialNumber);
        }
        {
            std::lock_guard<std::mutex> lock(shared.Lock);
            for (TStation& station : stations) {
                station.Listed = present.count(station.SerialNumber) != 0;
                present.erase(station.SerialNumber);
            }
        }
        shared.Changed.notify_all();
        for (const std::string& serial : present) { // adapters seen for the first time
            TStation& station = stations.emplace_back();
            station.SerialNumber = serial;
            station.Run = console.AddRun(serial);
            station.Settings.SerialNumber = serial;
            station.Settings.Run = station.Run;
            station.Settings.Tones = !Options.NoTones;
            station.Settings.JournalPath = Options.JournalPath;
            station.Settings.Stop = &stop;
            station.Listed = true; // before its thread starts
            station.Thread =
                std::thread([&station, &shared, &console] { Serve(station, shared, console); });
        }
    }

    // No new module from here on; a run under way stops before its next block.
    stop.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(shared.Lock);
        shared.Stop = true;
    }
    shared.Changed.notify_all();
    for (TStation& station : stations)
        station.Thread.join();
    PrintSummary(console, stations, leftOut);
    return WatchStatus(stations, !leftOut.empty());
}
