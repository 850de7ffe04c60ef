#include "FormActions.h"

#include "OpenDiagnostics.h"
#include "Process.h"
#include "RunJournal.h"
#include "Thread.h"
#include "Tone.h"
#include "uAdapter.h"

#include <algorithm>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

// The main window as the programming run sees it. A run moves the progress every few
// milliseconds, far more often than the screen shows a new picture: the bar and the
// percentage take the newest values at most once per screen refresh, and always the
// last ones before any line is written and when the run ends. They are drawn while
// the run sleeps (it waits 3 ms after every request), not in the block's own time.
class TFormRunHost : public TRunHost {
public:
    TFormRunHost(TFormControls& Controls, bool& StopRequested, Clock::duration RefreshEvery)
        : Controls(Controls), StopRequestedFlag(StopRequested), RefreshEvery(RefreshEvery) {}
    ~TFormRunHost() override { ShowPending(); }
    TFormRunHost(const TFormRunHost&) = delete;
    TFormRunHost& operator=(const TFormRunHost&) = delete;

    void ClearLog() override { Controls.ClearLog(); }
    void ClearPercentage() override {
        Controls.SetPercentage({});
        Displayed.clear();
    }
    void LogLine(const AnsiString& Text) override {
        ShowPending();
        AddLogLine(Text, Text, true);
    }
    void RepaintLog() override { Controls.RepaintLog(); }
    void EnableModeQuery(bool Enabled) override { Controls.EnableModeQuery(Enabled); }
    void SetProgressMax(int32_t Max) override { Controls.SetProgressMax(Max); }
    void ShowProgress(int32_t Position, const AnsiString& Percentage) override {
        PendingPosition = Position;
        PendingText = Percentage;
        Pending = true;
    }
    void ProcessEvents() override { Controls.ProcessEvents(); }
    bool StopRequested() const override { return StopRequestedFlag; }
    void ClearStopRequest() override { StopRequestedFlag = false; }
    void Tone(unsigned FrequencyHz, unsigned DurationMs) override {
        PlayTone(FrequencyHz, DurationMs);
    }
    void Sleep(unsigned Ms) override {
        if (!Pending || Ms == 0 || Clock::now() - LastShown < RefreshEvery) {
            SleepMs(Ms);
            return;
        }
        const auto Until = Clock::now() + std::chrono::milliseconds(Ms);
        ShowPending();
        // Draws what the change made dirty now, in the time that is slept anyway; no
        // other event is handled here.
        Controls.PaintProgressNow();
        SleepUntil(Until);
    }

private:
    void ShowPending() {
        if (!Pending)
            return;
        Pending = false;
        LastShown = Clock::now();
        // The bar's own range bounds the position, as a progress control does.
        Controls.SetProgressPosition(std::clamp(PendingPosition, 0, Controls.ProgressMax()));
        if (PendingText != Displayed) {
            Displayed = PendingText;
            Controls.SetPercentage(Displayed);
        }
    }

    TFormControls& Controls;
    bool& StopRequestedFlag; // the window's stop request
    const Clock::duration RefreshEvery;
    Clock::time_point LastShown{};
    bool Pending = false;
    int32_t PendingPosition = 0;
    AnsiString PendingText;
    AnsiString Displayed; // what the percentage shows
};

} // namespace

Clock::duration RefreshIntervalFor(double Hz) {
    if (Hz < 2.0)
        Hz = 60.0;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / Hz));
}

void TAdapterDeleter::operator()(TAdapter* Adapter) const {
    delete Adapter;
}

TFormAdapter CreateFormAdapter(TFormPreview Preview) {
    // Before the first open: a build with the stand-in image must never reach a real module.
    ApplyImageFence();
    TFormAdapter Adapter(new TAdapter); // owned from the start
    Adapter->SetDescription(AnsiFromUtf8(AdapterDescription));
    Adapter->SetOnPreview(std::move(Preview));
    if (!Adapter->Open())
        ExplainOpenFailure();
    return Adapter;
}

void RunFromStartButton(TAdapter& Adapter, TFormControls& Controls, bool& StopRequested,
                        bool& RunInProgress, Clock::duration RefreshEvery) {
    if (RunInProgress)
        return;
    RunInProgress = true;
    const TJournalledRun journal({}, "doz-programmer", {});
    TRunStats stats;
    TRunEnd end = TRunEnd::NotOpened;
    {
        TFormRunHost host(Controls, StopRequested, RefreshEvery);
        end = RunProgramming(Adapter, host, &stats);
    }
    if (end == TRunEnd::NotOpened)
        ExplainOpenFailure();
    // The window closes on a stop the system asked for, taking its progress along: the
    // person who started the program reads where the run stopped on standard error.
    if (end == TRunEnd::Stopped)
        std::fprintf(stderr, "%s: %s\n", ProgramName().c_str(),
                     StoppedRunLine(stats.StoppedAt).c_str());
    // After the window shows the run's end: writing the line waits for the disk.
    journal.Finish(end, stats);
    RunInProgress = false;
}

void StopOnEscape(uint16_t Key, TFormControls& Controls, bool& StopRequested) {
    constexpr uint16_t VkEscape = 27;
    if (Key != VkEscape)
        return;
    if (Controls.ErrorDialog(AnsiFromUtf8("Остановить программирование"), true)) {
        StopRequested = true;
        Controls.EnableModeQuery(true);
    }
}

void QueryModeFromButton(TAdapter& Adapter, TFormControls& Controls) {
    const TModeQueryResult result = QueryOperatingMode(Adapter);
    if (result == TModeQueryResult::NotOpened) {
        ExplainOpenFailure();
        return;
    }
    if (result == TModeQueryResult::NoReply) {
        Controls.ErrorDialog(
            AnsiFromUtf8("Подключите систему к компьютеру и войдите в режим программирования"),
            false);
        return;
    }
    AddLogLine(ModeQueryText(TModeQueryResult::UpdateAllowed),
               ModeQueryText(TModeQueryResult::Updating),
               result == TModeQueryResult::UpdateAllowed);
}
