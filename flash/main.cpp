// doz-flash: the DOZ Iviro programmer for terminals and scripts. Drives the window's
// run and adapter link, one run per adapter, each on a thread of its own; the main
// thread turns the user's stop (SIGINT, SIGTERM; on Windows Ctrl-C or the console's
// closing) into the stop request and draws the progress.
// Before the runs begin (the search for adapters) and for --query and --list, the
// work goes to a thread of its own too, so that the main thread can end the program
// at once on a stop signal.
#include "DeviceFinder.h"
#include "FirmwareImage.h"
#include "FlashOptions.h"
#include "FlashRun.h"
#include "Journal.h"
#include "LineDatabase.h"
#include "OpenDiagnostics.h"
#include "Process.h"
#include "Report.h"
#include "Station.h"
#include "StationServer.h"
#include "StationView.h"
#include "Terminal.h"
#include "VisibleText.h"
#include "uAdapter.h"

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

void Complain(const std::string& Text) {
    std::fprintf(stderr, "doz-flash: %s\n", Text.c_str());
}

// Quoted as the user sees it: a serial number may come from outside.
std::string Quoted(const std::string& Text) {
    return "\"" + VisibleText(Text) + "\"";
}

// The adapters to program, as the search before the runs found them.
struct TAdapters {
    std::vector<std::string> Serials; // one run each; "" for the first adapter found
    std::vector<std::string> LeftOut; // --all: the paths of adapters without a serial number
};

// The adapters that --all programs: one per serial number.
TAdapters AllAdapters() {
    TAdapters adapters;
    for (const TDeviceInfo& device : TDeviceFinder::System().Find(AdapterDescription)) {
        if (device.SerialNumber.empty()) {
            Complain(VisibleText(device.Path) +
                     " has no serial number and is left out; program it alone");
            adapters.LeftOut.push_back(device.Path);
            continue;
        }
        // Two adapters with one number: opening by it tries each, so each gets its run.
        adapters.Serials.push_back(device.SerialNumber);
    }
    return adapters;
}

// --serial names an adapter only if it is one of ours; false, said on standard error,
// when it names none.
bool SerialIsAnAdapter(const std::string& SerialNumber) {
    if (SerialNumber.empty())
        return true;
    for (const TDeviceInfo& device : TDeviceFinder::System().FindBySerial(SerialNumber))
        if (device.Description == AdapterDescription)
            return true;
    Complain("no " + Quoted(AdapterDescription) + " with the serial number " +
             Quoted(SerialNumber) + " found");
    return false;
}

// One line per device, its fields apart by tabs: what a device calls itself is shown with
// its control characters as escapes, so no field can hold a tab or a line break.
int List() {
    const std::vector<TDeviceInfo> devices = TDeviceFinder::System().List();
    for (const TDeviceInfo& device : devices)
        std::printf("%s\t%s\t%s\n", VisibleText(device.Description).c_str(),
                    device.SerialNumber.empty() ? "-" : VisibleText(device.SerialNumber).c_str(),
                    VisibleText(device.Path).c_str());
    if (devices.empty())
        Complain("no adapter found");
    return devices.empty() ? ExitNoAdapter : ExitProgrammed;
}

int Query(const TFlashOptions& Options) {
    TAdapter adapter;
    adapter.SetSerialNumber(Options.SerialNumber);
    adapter.SetDescription(AdapterDescription);
    const TModeQueryResult result = QueryOperatingMode(adapter);
    switch (result) {
    case TModeQueryResult::NotOpened:
        ExplainOpenFailure(Options.SerialNumber);
        return ExitNoAdapter;
    case TModeQueryResult::NoReply:
        WriteText(stdout, LocaleText(AnsiFromUtf8("Подключите систему к компьютеру и войдите в "
                                                  "режим программирования")) +
                              "\n");
        return ExitFailed;
    case TModeQueryResult::UpdateAllowed:
    case TModeQueryResult::Updating:
        WriteText(stdout, LocaleText(ModeQueryText(result)) + "\n");
        return ExitProgrammed;
    }
    return ExitFailed;
}

// Each adapter's result: the runs by serial number, then the adapters left out, by path,
// each name as the console shows it.
void PrintTable(TConsole& Console, const TAdapters& Adapters,
                const std::vector<TRunOutcome>& Outcomes) {
    std::vector<std::string> serials, paths;
    for (const std::string& serial : Adapters.Serials)
        serials.push_back(VisibleText(serial));
    for (const std::string& path : Adapters.LeftOut)
        paths.push_back(VisibleText(path));
    size_t width = std::string("adapter").size();
    for (const std::string& serial : serials)
        width = std::max(width, serial.size());
    for (const std::string& path : paths)
        width = std::max(width, path.size());
    const auto row = [&](const std::string& Adapter, const char* Result, const std::string& Resent,
                         const std::string& Time) {
        char line[512];
        std::snprintf(line, sizeof line, "%-*s  %-10s  %13s  %7s", static_cast<int>(width),
                      Adapter.c_str(), Result, Resent.c_str(), Time.c_str());
        Console.Print(line);
    };
    row("adapter", "result", "blocks resent", "time");
    for (size_t i = 0; i < serials.size(); ++i)
        row(serials[i], RunEndWord(Outcomes[i].End), std::to_string(Outcomes[i].BlocksResent),
            DurationText(Outcomes[i].Seconds));
    for (const std::string& path : paths)
        row(path, "left out", "-", "-");
}

// One status for runs that ended differently: what went wrong outranks the stop that
// the user asked for, so that a stop never hides a failed run or an adapter that was
// not programmed.
int ProgramStatus(const std::vector<TRunOutcome>& Outcomes, bool LeftOut) {
    bool failed = false, notProgrammed = LeftOut, stopped = false;
    for (const TRunOutcome& outcome : Outcomes) {
        failed = failed || outcome.End == TRunEnd::Failed;
        stopped = stopped || outcome.End == TRunEnd::Stopped ||
                  outcome.End == TRunEnd::StoppedBeforeStart;
        notProgrammed = notProgrammed || outcome.End == TRunEnd::NotOpened; // told by its run
    }
    if (failed)
        return ExitFailed;
    if (notProgrammed)
        return ExitNoAdapter;
    if (stopped) // only a stop signal stops a run
        return ExitStopped;
    return ExitProgrammed;
}

// The search before the runs: the adapters to program, or the status to end with.
std::optional<int> FindAdapters(const TFlashOptions& Options, TAdapters& Adapters) {
    if (!SerialIsAnAdapter(Options.SerialNumber))
        return ExitNoAdapter;
    if (!Options.All) {
        Adapters.Serials.push_back(Options.SerialNumber);
        return std::nullopt;
    }
    Adapters = AllAdapters();
    if (Adapters.Serials.empty()) {
        Complain("no " + Quoted(AdapterDescription) + " with a serial number found");
        return ExitNoAdapter;
    }
    return std::nullopt;
}

int Program(const TFlashOptions& Options, const TAdapters& Adapters, TStopRequests& StopRequests) {
    const std::vector<std::string>& serials = Adapters.Serials;
    TConsole console(stdout, IsTerminal(stdout), Options.Quiet);
    std::atomic<bool> stop{false}; // main thread writes (release), runs read (acquire)
    std::vector<TRunSettings> settings(serials.size());
    std::vector<TRunOutcome> outcomes(serials.size());
    // Each run stores its outcome, then its flag (release); the main thread reads the
    // outcome once it has seen the flag (acquire) and the thread is joined.
    std::vector<std::atomic<bool>> finished(serials.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < serials.size(); ++i) {
        settings[i].SerialNumber = serials[i];
        settings[i].Run = console.AddRun(Options.All ? serials[i] : std::string());
        settings[i].Tones = !Options.NoTones;
        settings[i].JournalPath = Options.JournalPath;
        settings[i].Stop = &stop;
    }
    for (size_t i = 0; i < serials.size(); ++i)
        threads.emplace_back([&, i] {
            outcomes[i] = ProgramOne(settings[i], console);
            finished[i].store(true, std::memory_order_release);
        });

    for (;;) {
        if (StopRequests.Wait(TConsole::RedrawPeriodMs))
            stop.store(true, std::memory_order_release);
        console.Redraw();
        bool running = false;
        for (const std::atomic<bool>& done : finished)
            running = running || !done.load(std::memory_order_acquire);
        if (!running)
            break;
    }
    for (std::thread& thread : threads)
        thread.join();

    // The table also after a stop: it says which adapters were programmed before it.
    if (Options.All && !Options.Quiet)
        PrintTable(console, Adapters, outcomes);
    return ProgramStatus(outcomes, !Adapters.LeftOut.empty());
}

// Runs Work on a thread of its own while the main thread waits for a stop request, and
// returns what Work returns. A stop ends the program at once with ExitStopped, whatever
// Work is waiting for (the module's reply, a terminal that takes no output): no run has
// begun, so there is nothing to finish, and the system closes an open adapter with the
// process. No stream is flushed then, since Work may hold its lock.
template <typename TWork>
auto UnlessStopped(TStopRequests& StopRequests, TWork Work) -> decltype(Work()) {
    // Written by the worker before it sets done (release); read by the main thread after
    // it has seen done (acquire) and joined the worker.
    std::optional<decltype(Work())> result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result.emplace(Work());
        done.store(true, std::memory_order_release);
        StopRequests.Wake();
    });
    for (;;) {
        // The stop first: a stop that came while the work ended still counts.
        if (StopRequests.Wait(-1)) {
            worker.detach(); // abandoned, not leaked: the process ends with it
            EndProgramNow(ExitStopped);
        }
        if (done.load(std::memory_order_acquire))
            break;
    }
    worker.join();
    return std::move(*result);
}

// --database: the shipper of this program's journal to the line's database, started;
// null without --database, or when its password file is refused (said: the runs go on,
// kept in the journal, and the next doz-flash --database stores them).
std::unique_ptr<TLineShipper> StartShipping(const TFlashOptions& Options,
                                            std::function<void(const TShipState&)> Changed) {
    if (Options.Database.empty())
        return nullptr;
    TShipSettings settings;
    std::string error;
    if (!MakeConnection(Options.Database, Options.DatabasePassword, settings.Connection, error)) {
        Complain(error + "; the runs are kept in the journal only");
        if (Changed) { // the page says it too
            TShipState state;
            state.Away = true;
            state.AwaySince = IsoLocalTime(std::chrono::system_clock::now());
            state.Reason = error;
            Changed(state);
        }
        return nullptr;
    }
    settings.JournalPath = Options.JournalPath.empty() ? DefaultJournalPath() : Options.JournalPath;
    settings.Station = HostName();
    settings.Changed = std::move(Changed);
    settings.Say = [](const std::string& Text) {
        Complain(Text);
        std::fflush(stderr);
    };
    auto shipper = std::make_unique<TLineShipper>(std::move(settings));
    shipper->Start();
    return shipper;
}

// The last attempt to store what waits; said when runs still wait.
void FinishShipping(TLineShipper* Shipper, const std::string& Connection) {
    if (Shipper == nullptr)
        return;
    const TShipState state = Shipper->Finish();
    if (state.Away)
        Complain("the database (" + Connection + ") is away: " + std::to_string(state.Waiting) +
                 (state.Waiting == 1 ? " run waits" : " runs wait") +
                 " in the journal; the next doz-flash --database stores them");
}

// The whole line's report, read from its database.
int LineReport(const TFlashOptions& Options) {
    TDatabaseConnection connection;
    std::string error;
    std::vector<TRunRecord> records;
    if (!MakeConnection(Options.Database, Options.DatabasePassword, connection, error) ||
        !ReadLineRecords(connection, Options.Since, records, error)) {
        Complain("the database (" + Options.Database + ") cannot be read: " + error);
        return ExitFailed;
    }
    return PrintLineReport(records, Options);
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, ""); // NOLINT(concurrency-mt-unsafe): before any thread starts
    TFlashOptions options;
    std::string error;
    if (!ParseFlashOptions(argc, argv, options, error)) {
        Complain(error);
        std::fputs("Try 'doz-flash --help'.\n", stderr);
        return ExitUsage;
    }
    if (options.Action == TFlashAction::Help) {
        std::fputs(FlashUsage, stdout);
        return ExitProgrammed;
    }
    if (options.Action == TFlashAction::Report)
        return options.Database.empty() ? Report(options) : LineReport(options);
    if (options.Action == TFlashAction::Version) {
        std::printf("doz-flash %s\n%s\n", DOZ_VERSION,
                    FirmwareImageIsStandIn
                        ? "firmware image: the stand-in, not the module's real program (real "
                          "adapters are left alone)"
                        : "firmware image: release P.54 of 9 February 2011");
        return ExitProgrammed;
    }

    // Before any thread exists: on Linux the signals are blocked for every thread.
    TStopRequests stopRequests;
    if (!stopRequests.Watching()) {
        Complain("cannot watch for signals");
        return ExitFailed;
    }

    TProgramServices services(argc, argv);
    // Without the driver nothing can be listed or opened; the line says what to install.
    if (ExplainMissingDriver())
        return ExitNoAdapter;
    // Each action begins with the fence, before the first look for adapters: a build
    // with the stand-in image never reaches a real one, and says so when one is plugged in.
    if (options.Action == TFlashAction::List)
        return UnlessStopped(stopRequests, [] {
            ApplyImageFence();
            return List();
        });
    if (options.Action == TFlashAction::Query)
        return UnlessStopped(stopRequests, [&] {
            ApplyImageFence();
            return SerialIsAnAdapter(options.SerialNumber) ? Query(options) : ExitNoAdapter;
        });
    if (options.Action == TFlashAction::Watch) {
        ApplyImageFence();
        TStationView view;
        // The page's server reads the view and the journal on threads of its own; it ends
        // (its streams with the station's last state) after the station.
        TStationServer page(view, options.JournalPath);
        if (options.HttpPort >= 0) {
            if (const std::string error = page.Start(options.HttpHost, options.HttpPort);
                !error.empty()) {
                Complain(error);
                return ExitFailed;
            }
            std::printf("page at %s\n", page.Url().c_str());
            if (page.OpenToTheNetwork())
                std::printf("the page is reachable from the network: read-only, without a "
                            "password or encryption\n");
            std::fflush(stdout);
        }
        const auto shipper = StartShipping(options, [&view](const TShipState& State) {
            view.SetDatabase(
                {true, State.Away, State.AwaySince, State.Reason, State.Shipped, State.Waiting});
        });
        const int status = Watch(options, stopRequests, view);
        FinishShipping(shipper.get(), options.Database);
        page.Stop();
        return status;
    }
    TAdapters adapters;
    const std::optional<int> status = UnlessStopped(stopRequests, [&] {
        ApplyImageFence();
        return FindAdapters(options, adapters);
    });
    if (status)
        return *status;
    const auto shipper = StartShipping(options, {});
    const int programmed = Program(options, adapters, stopRequests);
    FinishShipping(shipper.get(), options.Database);
    return programmed;
}
