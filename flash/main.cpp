// doz-flash: the DOZ Iviro programmer for terminals and scripts. Drives the window's
// run and adapter link, one run per adapter, each on a thread of its own; the main
// thread turns the user's stop (SIGINT, SIGTERM; on Windows Ctrl-C or the console's
// closing) into the stop request and draws the progress.
#include "DeviceFinder.h"
#include "FirmwareImage.h"
#include "FlashOptions.h"
#include "FlashRun.h"
#include "OpenDiagnostics.h"
#include "Process.h"
#include "Terminal.h"
#include "uAdapter.h"

#include <atomic>
#include <clocale>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

void Complain(const std::string& Text) {
    std::fprintf(stderr, "doz-flash: %s\n", Text.c_str());
}

std::string Quoted(const std::string& Text) {
    return "\"" + Text + "\"";
}

// The adapters that --all programs: one per serial number.
std::vector<std::string> AllSerialNumbers() {
    std::vector<std::string> serials;
    for (const TDeviceInfo& device : TDeviceFinder::System().Find(AdapterDescription)) {
        if (device.SerialNumber.empty()) {
            Complain(device.Path + " has no serial number and is left out; program it alone");
            continue;
        }
        // Two adapters with one number: opening by it tries each, so each gets its run.
        serials.push_back(device.SerialNumber);
    }
    return serials;
}

// --serial names an adapter only if it is one of ours.
bool SerialIsAnAdapter(const std::string& SerialNumber) {
    for (const TDeviceInfo& device : TDeviceFinder::System().FindBySerial(SerialNumber))
        if (device.Description == AdapterDescription)
            return true;
    return false;
}

int List() {
    const std::vector<TDeviceInfo> devices = TDeviceFinder::System().List();
    for (const TDeviceInfo& device : devices)
        std::printf("%s\t%s\t%s\n", device.Description.c_str(),
                    device.SerialNumber.empty() ? "-" : device.SerialNumber.c_str(),
                    device.Path.c_str());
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
        ExplainOpenFailure();
        return ExitNoAdapter;
    case TModeQueryResult::NoReply:
        WriteText(stdout, LocaleText(AnsiFromUtf8("Подключите систему к компьютеру и войдите в "
                                                  "режим программирования")) +
                              "\n");
        return ExitFailed;
    case TModeQueryResult::UpdateAllowed:
        WriteText(stdout, LocaleText(AnsiFromUtf8("Разрешено обновление ПО")) + "\n");
        return ExitProgrammed;
    case TModeQueryResult::Updating:
        WriteText(stdout, LocaleText(AnsiFromUtf8("Обновление ПО")) + "\n");
        return ExitProgrammed;
    }
    return ExitFailed;
}

void PrintTable(TConsole& Console, const std::vector<std::string>& Serials,
                const std::vector<TRunOutcome>& Outcomes) {
    size_t width = std::string("adapter").size();
    for (const std::string& serial : Serials)
        width = std::max(width, serial.size());
    char line[256];
    std::snprintf(line, sizeof line, "%-*s  %-10s  %13s  %7s", static_cast<int>(width), "adapter",
                  "result", "blocks resent", "time");
    Console.Print(line);
    for (size_t i = 0; i < Serials.size(); ++i) {
        std::snprintf(line, sizeof line, "%-*s  %-10s  %13lld  %7s", static_cast<int>(width),
                      Serials[i].c_str(), RunEndWord(Outcomes[i].End),
                      static_cast<long long>(Outcomes[i].BlocksResent),
                      DurationText(Outcomes[i].Seconds).c_str());
        Console.Print(line);
    }
}

int Program(const TFlashOptions& Options, TStopRequests& StopRequests) {
    std::vector<std::string> serials;
    if (Options.All) {
        serials = AllSerialNumbers();
        if (serials.empty()) {
            Complain("no " + Quoted(AdapterDescription) + " with a serial number found");
            return ExitNoAdapter;
        }
    } else {
        serials.push_back(Options.SerialNumber);
    }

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
        settings[i].Stop = &stop;
    }
    for (size_t i = 0; i < serials.size(); ++i)
        threads.emplace_back([&, i] {
            outcomes[i] = ProgramOne(settings[i], console);
            finished[i].store(true, std::memory_order_release);
        });

    bool signalled = false;
    for (;;) {
        if (StopRequests.Wait(TConsole::RedrawPeriodMs)) {
            signalled = true;
            stop.store(true, std::memory_order_release);
        }
        console.Redraw();
        bool running = false;
        for (const std::atomic<bool>& done : finished)
            running = running || !done.load(std::memory_order_acquire);
        if (!running)
            break;
    }
    for (std::thread& thread : threads)
        thread.join();

    bool failed = false, notOpened = false, stopped = false;
    for (const TRunOutcome& outcome : outcomes) {
        failed = failed || outcome.End == TRunEnd::Failed;
        stopped = stopped || outcome.End == TRunEnd::Stopped ||
                  outcome.End == TRunEnd::StoppedBeforeStart;
        notOpened = notOpened || outcome.End == TRunEnd::NotOpened; // told by its run
    }
    if (Options.All && !Options.Quiet && !(signalled && stopped))
        PrintTable(console, serials, outcomes);
    if (signalled && stopped)
        return ExitStopped;
    if (failed)
        return ExitFailed;
    if (notOpened)
        return ExitNoAdapter;
    return ExitProgrammed;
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
    // Before the first look for adapters: a build with the stand-in image never
    // reaches a real one, and says so when one is plugged in.
    ApplyImageFence();
    // Without the driver nothing can be listed or opened; the line says what to install.
    if (ExplainMissingDriver())
        return ExitNoAdapter;
    if (options.Action == TFlashAction::List)
        return List();
    if (!options.SerialNumber.empty() && !SerialIsAnAdapter(options.SerialNumber)) {
        Complain("no " + Quoted(AdapterDescription) + " with the serial number " +
                 Quoted(options.SerialNumber) + " found");
        return ExitNoAdapter;
    }
    if (options.Action == TFlashAction::Query)
        return Query(options);
    return Program(options, stopRequests);
}
