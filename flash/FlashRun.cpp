#include "FlashRun.h"

#include "MessageWindow.h"
#include "RunJournal.h"
#include "Thread.h"
#include "Tone.h"
#include "uAdapter.h"

#include <chrono>
#include <mutex>
#include <optional>

namespace {

// Runs that end together take turns at the sound device: tones on top of each other
// help nobody, and ALSA's error handler is one for the whole program.
std::mutex ToneLock;

class TTerminalHost : public TRunHost {
public:
    TTerminalHost(const TRunSettings& Settings, TConsole& Console)
        : Settings(Settings), Console(Console) {}

    void ClearLog() override {}
    void ClearPercentage() override {}
    // The start line comes before the blocks, the closing lines after them.
    void LogLine(const AnsiString& Text) override {
        if (BlocksStarted)
            Console.ClosingLine(Settings.Run, LocaleText(Text));
        else
            Console.StartLine(Settings.Run, LocaleText(Text));
    }
    void RepaintLog() override {}
    void EnableModeQuery(bool) override {}
    void SetProgressMax(int32_t Max) override {
        BlocksStarted = true;
        Console.SetMax(Settings.Run, Max);
    }
    void ShowProgress(int32_t Position, const AnsiString& Percentage) override {
        Console.Progress(Settings.Run, Position, LocaleText(Percentage));
    }
    // The events posted to this thread's objects (the link's received messages): a
    // run's thread has no event loop of its own, and needs none.
    void ProcessEvents() override { ProcessPostedMessages(); }
    bool StopRequested() const override { return Settings.Stop->load(std::memory_order_acquire); }
    // The stop belongs to the program, not to one run: a signal that came before this
    // run began still stops it.
    void ClearStopRequest() override {}
    void Tone(unsigned FrequencyHz, unsigned DurationMs) override {
        if (!Settings.Tones) {
            SleepMs(DurationMs); // the run's timing stays as with sound
            return;
        }
        std::lock_guard<std::mutex> lock(ToneLock);
        PlayTone(FrequencyHz, DurationMs);
    }
    void Sleep(unsigned Ms) override { SleepMs(Ms); }

private:
    const TRunSettings& Settings;
    TConsole& Console;
    bool BlocksStarted = false;
};

} // namespace

TRunOutcome ProgramOne(const TRunSettings& Settings, TConsole& Console) {
    const auto started = std::chrono::steady_clock::now();
    const TJournalledRun journal(Settings.JournalPath, "doz-flash", Settings.SerialNumber);
    TRunOutcome outcome;
    // A stop that came while the adapters were being looked for or opened: no adapter
    // is opened (again) for a run that would end before its first block anyway.
    const auto stopped = [&] { return Settings.Stop->load(std::memory_order_acquire); };
    outcome.End = TRunEnd::StoppedBeforeStart;
    if (stopped()) {
        journal.Finish(outcome.End, {});
        return outcome;
    }
    std::optional<TAdapter> own;
    if (Settings.Adapter == nullptr) {
        own.emplace();
        own->SetSerialNumber(Settings.SerialNumber);
        own->SetDescription(AdapterDescription);
    }
    TAdapter& adapter = Settings.Adapter != nullptr ? *Settings.Adapter : *own;
    if (stopped()) {
        journal.Finish(outcome.End, {});
        return outcome;
    }
    TTerminalHost host(Settings, Console);
    TRunStats stats;
    outcome.End = RunProgramming(adapter, host, &stats);
    // The window's log has no line for a stop; a terminal's reader must learn that the
    // module is left half-programmed.
    if (outcome.End == TRunEnd::Stopped)
        Console.ClosingLine(Settings.Run, StoppedRunLine(stats.StoppedAt));
    if (outcome.End == TRunEnd::NotOpened) {
        // The reason is kept per thread, so it is read and told here; the lines are
        // told once per process, however many runs meet the same reason.
        outcome.OpenFailure = LastOpenFailure(Settings.SerialNumber);
        ExplainOpenFailure(Settings.SerialNumber);
    }
    outcome.BlocksResent = stats.Resends; // the journal's figure too
    outcome.Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    journal.Finish(outcome.End, stats);
    return outcome;
}

const char* RunEndWord(TRunEnd End) {
    switch (End) {
    case TRunEnd::NotOpened:
        return "not opened";
    case TRunEnd::StoppedBeforeStart:
    case TRunEnd::Stopped:
        return "stopped";
    case TRunEnd::Succeeded:
        return "programmed";
    case TRunEnd::Failed:
        return "failed";
    }
    return "";
}
