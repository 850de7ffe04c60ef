// doz-flash: the DOZ Iviro programmer for terminals and scripts. Drives the window's
// run and adapter link, one run per adapter, each on a thread of its own; the main
// thread turns SIGINT and SIGTERM into the stop request and draws the progress.
// Before the runs begin (the search for adapters) and for --query and --list, the
// work goes to a thread of its own too, so that the main thread can end the program
// at once on a stop signal.
#include "DeviceFinder.h"
#include "FirmwareImage.h"
#include "FlashOptions.h"
#include "FlashRun.h"
#include "OpenDiagnostics.h"
#include "Report.h"
#include "uAdapter.h"

#include <QCoreApplication>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

void Complain(const std::string& Text) {
    std::fprintf(stderr, "doz-flash: %s\n", Text.c_str());
}

std::string Quoted(const std::string& Text) {
    return "\"" + Text + "\"";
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
            Complain(device.Path + " has no serial number and is left out; program it alone");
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
        std::printf(
            "%s\n",
            LocaleText(
                AnsiFromUtf8("Подключите систему к компьютеру и войдите в режим программирования"))
                .c_str());
        return ExitFailed;
    case TModeQueryResult::UpdateAllowed:
        std::printf("%s\n", LocaleText(AnsiFromUtf8("Разрешено обновление ПО")).c_str());
        return ExitProgrammed;
    case TModeQueryResult::Updating:
        std::printf("%s\n", LocaleText(AnsiFromUtf8("Обновление ПО")).c_str());
        return ExitProgrammed;
    }
    return ExitFailed;
}

// Each adapter's result: the runs by serial number, then the adapters left out, by path.
void PrintTable(TConsole& Console, const TAdapters& Adapters,
                const std::vector<TRunOutcome>& Outcomes) {
    size_t width = std::string("adapter").size();
    for (const std::string& serial : Adapters.Serials)
        width = std::max(width, serial.size());
    for (const std::string& path : Adapters.LeftOut)
        width = std::max(width, path.size());
    const auto row = [&](const std::string& Adapter, const char* Result, const std::string& Resent,
                         const std::string& Time) {
        char line[512];
        std::snprintf(line, sizeof line, "%-*s  %-10s  %13s  %7s", static_cast<int>(width),
                      Adapter.c_str(), Result, Resent.c_str(), Time.c_str());
        Console.Print(line);
    };
    row("adapter", "result", "blocks resent", "time");
    for (size_t i = 0; i < Adapters.Serials.size(); ++i)
        row(Adapters.Serials[i], RunEndWord(Outcomes[i].End),
            std::to_string(Outcomes[i].BlocksResent), DurationText(Outcomes[i].Seconds));
    for (const std::string& path : Adapters.LeftOut)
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

int Program(const TFlashOptions& Options, const TAdapters& Adapters, int SignalFd) {
    const std::vector<std::string>& serials = Adapters.Serials;
    TConsole console(stdout, isatty(STDOUT_FILENO) == 1, Options.Quiet);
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
        pollfd p{SignalFd, POLLIN, 0};
        if (poll(&p, 1, TConsole::RedrawPeriodMs) > 0 && (p.revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            if (read(SignalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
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

    // The table also after a stop: it says which adapters were programmed before it.
    if (Options.All && !Options.Quiet)
        PrintTable(console, Adapters, outcomes);
    return ProgramStatus(outcomes, !Adapters.LeftOut.empty());
}

// Runs Work on a thread of its own while the main thread watches SignalFd, and returns
// what Work returns. A stop signal ends the program at once with ExitStopped, whatever
// Work is waiting for (the module's reply, a terminal that takes no output): no run
// has begun, so there is nothing to finish, and the system closes an open adapter with
// the process. No stream is flushed then, since Work may hold its lock.
template <typename TWork> auto UnlessStopped(int SignalFd, TWork Work) -> decltype(Work()) {
    const int done = eventfd(0, EFD_CLOEXEC);
    if (done < 0)
        return Work(); // out of descriptors: the work goes on, unwatched
    // Written by the worker before it writes to done; read by the main thread after the join.
    std::optional<decltype(Work())> result;
    std::thread worker([&] {
        result.emplace(Work());
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(done, &one, sizeof one);
    });
    pollfd fds[2] = {{SignalFd, POLLIN, 0}, {done, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break; // cannot watch any more: wait for the work
        }
        // The signal first: a stop that came while the work ended still counts.
        if ((fds[0].revents & POLLIN) != 0) {
            worker.detach(); // abandoned, not leaked: the process ends with it
            _exit(ExitStopped);
        }
        if ((fds[1].revents & POLLIN) != 0)
            break;
    }
    worker.join();
    close(done);
    return std::move(*result);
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
        return Report(options);
    if (options.Action == TFlashAction::Version) {
        std::printf("doz-flash %s\n%s\n", DOZ_VERSION,
                    FirmwareImageIsStandIn
                        ? "firmware image: the stand-in, not the module's real program (real "
                          "adapters are left alone)"
                        : "firmware image: release P.54 of 9 February 2011");
        return ExitProgrammed;
    }

    // Blocked before any thread exists, so every thread inherits the mask and only the
    // main thread's signalfd sees them: a run is never interrupted inside a call.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        Complain("cannot watch for signals");
        return ExitFailed;
    }

    QCoreApplication application(argc, argv);
    // Each action begins with the fence, before the first look for adapters: a build
    // with the stand-in image never reaches a real one, and says so when one is plugged in.
    if (options.Action == TFlashAction::List)
        return UnlessStopped(signalFd, [] {
            ApplyImageFence();
            return List();
        });
    if (options.Action == TFlashAction::Query)
        return UnlessStopped(signalFd, [&] {
            ApplyImageFence();
            return SerialIsAnAdapter(options.SerialNumber) ? Query(options) : ExitNoAdapter;
        });
    TAdapters adapters;
    const std::optional<int> status = UnlessStopped(signalFd, [&] {
        ApplyImageFence();
        return FindAdapters(options, adapters);
    });
    if (status)
        return *status;
    return Program(options, adapters, signalFd);
}
