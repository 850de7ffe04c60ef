#include "Station.h"

#include "DeviceFinder.h"
#include "DeviceWatch.h"
#include "FlashRun.h"
#include "Locale.h"
#include "MessageWindow.h"
#include "OpenDiagnostics.h"
#include "Process.h"
#include "Progress.h"
#include "StationListing.h"
#include "StationView.h"
#include "VisibleText.h"
#include "uAdapter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How often an adapter's thread asks for the module's operating mode.
constexpr auto QueryPeriod = std::chrono::milliseconds(500);

// A module counts as taken off only when this many mode queries in a row went
// unanswered. One query is up to two frames about 210 ms apart, and queries start half a
// second apart: four in a row span at least 1.3 s of silence (from the first query's
// last frame to the fourth's first), so lost frames or a module that restarts after its
// run are not taken for a new module, while a module really taken off is noticed within
// about two seconds, less than an operator needs to attach the next one.
constexpr int RemovedAfterSilentQueries = 4;

// The adapter link that a station's adapter thread keeps: open from the first successful
// open until the adapter goes, so that no other program takes the adapter between the
// mode queries and the runs (the link's own Open closes and opens again).
class THeldAdapter : public TAdapter {
public:
    using TAdapter::TAdapter;
    bool Open() override { return !IsUnavailable() || TAdapter::Open(); }
};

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
    int Run = 0;  // its place in the console
    int Tile = 0; // and in the view
    // Written by the main thread (under TShared::Lock) at each listing; read by the
    // adapter's thread under the same lock.
    TPresence Presence = TPresence::Listed;
    std::vector<std::string> SharedWith; // with Shared: the devices that carry the number
    // Set by the adapter's thread while a run is under way, read by the main thread to
    // show its progress; relaxed: a look that comes late only shows the bar a tick later.
    std::atomic<bool> Programming{false};
    // The adapter's thread only while it runs; the main thread after joining it.
    TRunSettings Settings;
    std::thread Thread;
};

// The module's mode as the window says it (UTF-8), and as the console shows it.
// The module's answer as the page shows it (UTF-8), and as the console does.
std::string ModeWords(TModeQueryResult Mode) {
    return Utf8FromAnsi(ModeQueryText(Mode));
}

std::string ModeText(TModeQueryResult Mode) {
    return LocaleText(ModeQueryText(Mode));
}

// Device paths, as the console shows them.
std::string Joined(const std::vector<std::string>& Paths) {
    std::string text;
    for (const std::string& path : Paths)
        text += (text.empty() ? "" : ", ") + VisibleText(path);
    return text;
}

// The adapter's thread: holds the adapter open while it is listed and asks for a module
// every half second; programs a module that answers; then asks until it no longer
// answers, so that it is programmed once, whatever the run's result.
void Serve(TStation& Station, TShared& Shared, TConsole& Console, TStationView& View) {
    // Each state is said once as it begins: one event line, and the tile.
    TTileState shownState = TTileState::NoModule;
    std::string shownLine;
    const auto show = [&](TTileState State, const std::string& Line, const std::string& Detail) {
        if (State == shownState && Line == shownLine)
            return;
        shownState = State;
        shownLine = Line;
        // The tile first: whoever reads the line and then asks the page finds the state
        // the line says.
        View.Update(Station.Tile, [&](TTile& Tile) {
            Tile.State = State;
            Tile.Detail = Detail;
        });
        Console.EventLine(Station.Run, LocaleText(LongTimeText()) + " " + Line);
    };
    // For the queries and the runs; opened below, once the listing has it.
    THeldAdapter adapter(AdapterDescription, Station.SerialNumber);
    Station.Settings.Adapter = &adapter;
    // Whether the module on the adapter has had its run; the station cannot know a
    // module it has not seen since, so anything that breaks its watch (the adapter gone
    // or taken) forgets it, and the next module that answers is programmed.
    bool awaitingRemoval = false;
    int silentQueries = 0; // mode queries in a row without an answer
    const auto forgetModule = [&] {
        awaitingRemoval = false;
        silentQueries = 0;
    };
    TPresence presence = TPresence::Absent; // as the main thread last said
    Clock::time_point next = Clock::now();
    for (;;) {
        std::vector<std::string> sharedWith;
        {
            std::unique_lock<std::mutex> lock(Shared.Lock);
            const auto due = [&] { return Shared.Stop || Station.Presence != presence; };
            // Unlisted, nothing to ask until the adapter is back.
            if (presence == TPresence::Listed)
                Shared.Changed.wait_until(lock, next, due);
            else
                Shared.Changed.wait(lock, due);
            if (Shared.Stop)
                break;
            presence = Station.Presence;
            sharedWith = Station.SharedWith;
        }
        if (presence != TPresence::Listed) {
            adapter.Close();
            forgetModule();
            if (presence == TPresence::Absent)
                show(TTileState::Unplugged, "adapter unplugged", "");
            else if (presence == TPresence::Busy)
                show(TTileState::Busy,
                     "adapter busy: listed without its serial number, another program holds "
                     "it; served when it is free",
                     "another program holds it");
            else
                show(TTileState::LeftOut,
                     "left out: " + std::to_string(sharedWith.size()) +
                         " adapters share this serial number (" + Joined(sharedWith) +
                         "); served when only one carries it",
                     std::to_string(sharedWith.size()) + " adapters share this serial number");
            continue;
        }
        next = Clock::now() + QueryPeriod;
        if (adapter.IsUnavailable()) {
            if (!adapter.Open()) {
                const TOpenFailure failure = LastOpenFailure(Station.SerialNumber);
                if (failure.Kind == TOpenFailureKind::NoDevice) {
                    // Gone since the last listing, which has not caught up yet: unplugged,
                    // not an adapter that cannot be opened (the next listing says Absent).
                    show(TTileState::Unplugged, "adapter unplugged", "");
                    continue;
                }
                ExplainOpenFailure(Station.SerialNumber);
                show(TTileState::CannotOpen, "adapter cannot be opened: " + failure.Text,
                     failure.Text);
                continue;
            }
            forgetModule();
            show(TTileState::NoModule, "adapter plugged in", "");
        }
        const TModeQueryResult mode = QueryOperatingMode(adapter);
        ProcessPostedMessages(); // what the link received besides the reply
        if (mode == TModeQueryResult::NotOpened)
            continue; // the link could not be held: it is opened again next time
        if (mode == TModeQueryResult::NoReply) {
            if (adapter.DeviceGone()) {
                // Unplugged, and maybe plugged in again before the next listing: open it
                // afresh, and take whatever module is on it as new.
                adapter.Close();
                forgetModule();
                show(TTileState::Unplugged, "adapter unplugged", "");
                continue;
            }
            if (awaitingRemoval && ++silentQueries >= RemovedAfterSilentQueries) {
                forgetModule();
                show(TTileState::NoModule, "module removed", "");
            }
            continue;
        }
        silentQueries = 0;
        if (awaitingRemoval)
            continue; // the module that had its run, still attached
        if (Station.Settings.Stop->load(std::memory_order_acquire))
            break; // no new module after a stop
        show(TTileState::ModulePresent, "module present (" + ModeText(mode) + ")", ModeWords(mode));
        View.Update(Station.Tile, [](TTile& Tile) {
            Tile.State = TTileState::Programming;
            Tile.Progress = TProgress{};
        });
        Station.Programming.store(true, std::memory_order_relaxed);
        const TRunOutcome outcome = ProgramOne(Station.Settings, Console);
        Station.Programming.store(false, std::memory_order_relaxed);
        Console.EndBar(Station.Run);
        const std::string result = RunEndWord(outcome.End);
        View.Update(Station.Tile, [&](TTile& Tile) {
            switch (outcome.End) {
            case TRunEnd::Succeeded:
                ++Tile.Programmed;
                break;
            case TRunEnd::Failed:
                ++Tile.Failed;
                break;
            case TRunEnd::Stopped:
            case TRunEnd::StoppedBeforeStart:
                ++Tile.Stopped;
                break;
            case TRunEnd::NotOpened:
                ++Tile.NotOpened;
                break;
            }
            Tile.LastResult = result;
            Tile.LastSeconds = outcome.Seconds;
        });
        // A run that could not open the adapter did nothing to the module: it is asked
        // for again. Any other has had its run.
        awaitingRemoval = outcome.End != TRunEnd::NotOpened;
        const std::string line = result + " in " + DurationText(outcome.Seconds);
        show(awaitingRemoval ? TTileState::TakeOff : TTileState::NoModule, line, line);
        next = Clock::now() + QueryPeriod;
    }
}

void Complain(const std::string& Text) {
    std::fprintf(stderr, "doz-flash: %s\n", Text.c_str());
}

// Why a tile's adapter ended the station unserved; empty when it did not.
std::string UnservedReason(const TTile& Tile) {
    switch (Tile.State) {
    case TTileState::LeftOut:
        return "left out: " + Tile.Detail;
    case TTileState::CannotOpen:
        return "cannot be opened: " + Tile.Detail;
    case TTileState::Busy:
        return "busy: " + Tile.Detail;
    default:
        return {};
    }
}

// A tile's label and detail hold names from outside (serial numbers, paths), shown here
// with their control characters as escapes.
void PrintSummary(TConsole& Console, const std::vector<TTile>& Tiles) {
    size_t width = std::string("adapter").size();
    for (const TTile& tile : Tiles)
        width = std::max(width, VisibleText(tile.Label).size());
    const auto row = [&](const std::string& Adapter, const std::string& Programmed,
                         const std::string& Failed, const std::string& Stopped,
                         const std::string& NotOpened, const std::string& Note) {
        char line[1024];
        std::snprintf(line, sizeof line, "%-*s  %10s  %6s  %7s  %10s%s%s", static_cast<int>(width),
                      Adapter.c_str(), Programmed.c_str(), Failed.c_str(), Stopped.c_str(),
                      NotOpened.c_str(), Note.empty() ? "" : "  ", Note.c_str());
        Console.Print(line);
    };
    row("adapter", "programmed", "failed", "stopped", "not opened", "");
    for (const TTile& tile : Tiles)
        if (tile.Shown)
            row(VisibleText(tile.Label), std::to_string(tile.Programmed),
                std::to_string(tile.Failed), std::to_string(tile.Stopped),
                std::to_string(tile.NotOpened), VisibleText(UnservedReason(tile)));
}

// As with --all: a failed run outranks an adapter not programmed (a run that could not
// open it, or an adapter left unserved at the end), which outranks a stop.
int WatchStatus(const std::vector<TTile>& Tiles) {
    bool failed = false, notProgrammed = false, stopped = false;
    for (const TTile& tile : Tiles) {
        failed = failed || tile.Failed > 0;
        notProgrammed =
            notProgrammed || tile.NotOpened > 0 || (tile.Shown && !UnservedReason(tile).empty());
        stopped = stopped || tile.Stopped > 0;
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

int Watch(const TFlashOptions& Options, TStopRequests& StopRequests, TStationView& View) {
    TConsole console(stdout, IsTerminal(stdout), Options.Quiet);
    // Watching before the first listing: an adapter plugged in meanwhile is not missed.
    TDeviceWatch watch;
    TShared shared;
    std::atomic<bool> stop{false}; // main thread writes (release), runs read (acquire)
    std::list<TStation> stations;  // main thread; a station stays where it is (its thread's)
    // Adapters listed without a serial number, by path: their tiles (main thread).
    std::map<std::string, int> withoutSerial;
    int unnamed = 0; // devices listed without description or serial number, as last said
    const std::set<std::string> wanted(Options.WatchSerials.begin(), Options.WatchSerials.end());

    for (;;) {
        if (StopRequests.Wait(TConsole::RedrawPeriodMs))
            break;
        console.Redraw();
        for (const TStation& station : stations)
            if (station.Programming.load(std::memory_order_relaxed))
                View.SetProgress(station.Tile, console.RunProgress(station.Run));
        if (!watch.Changed())
            continue;
        const TListing listing =
            ReadListing(TDeviceFinder::System().List(), AdapterDescription, wanted);

        for (auto& [path, tile] : withoutSerial) {
            const bool listed =
                std::count(listing.WithoutSerial.begin(), listing.WithoutSerial.end(), path) != 0;
            View.Update(tile, [&](TTile& Tile) { Tile.Shown = listed; });
        }
        for (const std::string& path : listing.WithoutSerial) {
            const auto known = withoutSerial.find(path);
            if (known != withoutSerial.end() && View.Snapshot().Tiles[known->second].Shown)
                continue;
            // Left out while it has none: the next module could not be told from this one
            // by the adapter; an adapter that another program holds is listed so too.
            Complain(VisibleText(path) +
                     " is listed without a serial number: left out while it has none "
                     "(another program may hold it); program it alone");
            if (known == withoutSerial.end()) {
                const int tile = View.AddTile(path, TTileState::LeftOut);
                View.Update(tile, [](TTile& Tile) { Tile.Detail = "no serial number"; });
                withoutSerial[path] = tile;
            } else {
                View.Update(known->second, [](TTile& Tile) { Tile.Shown = true; });
            }
        }
        if (listing.Unnamed > unnamed)
            Complain(std::to_string(listing.Unnamed) +
                     " device(s) listed without description or serial number: another program "
                     "holds them; an adapter among them is served when it is free");
        unnamed = listing.Unnamed;

        std::set<std::string> fresh; // serial numbers seen for the first time
        for (const auto& [serial, path] : listing.Present)
            fresh.insert(serial);
        for (const auto& [serial, paths] : listing.Shared)
            fresh.insert(serial);
        {
            std::lock_guard<std::mutex> lock(shared.Lock);
            for (TStation& station : stations) {
                station.Presence = PresenceOf(listing, station.SerialNumber);
                const auto sharedWith = listing.Shared.find(station.SerialNumber);
                station.SharedWith = sharedWith != listing.Shared.end()
                                         ? sharedWith->second
                                         : std::vector<std::string>{};
                fresh.erase(station.SerialNumber);
            }
        }
        shared.Changed.notify_all();
        for (const std::string& serial : fresh) {
            TStation& station = stations.emplace_back();
            station.SerialNumber = serial;
            station.Run = console.AddRun(serial);
            station.Tile = View.AddTile(serial, TTileState::NoModule);
            station.Settings.SerialNumber = serial;
            station.Settings.Run = station.Run;
            station.Settings.Tones = !Options.NoTones;
            station.Settings.JournalPath = Options.JournalPath;
            station.Settings.Stop = &stop;
            // Before its thread starts.
            station.Presence = PresenceOf(listing, serial);
            const auto sharedWith = listing.Shared.find(serial);
            if (sharedWith != listing.Shared.end())
                station.SharedWith = sharedWith->second;
            station.Thread = std::thread(
                [&station, &shared, &console, &View] { Serve(station, shared, console, View); });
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
    View.End();
    const std::vector<TTile> tiles = View.Snapshot().Tiles;
    PrintSummary(console, tiles);
    return WatchStatus(tiles);
}
