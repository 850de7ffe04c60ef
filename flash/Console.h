#pragma once
// doz-flash's standard output, shared by the threads of the runs: the start and
// closing lines, and either progress bars (a terminal; redrawn by the main thread at
// most ten times a second) or one line per tenth of the image (anything else).
#include "AnsiText.h"
#include "Progress.h"
#include "Terminal.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class TConsole {
public:
    TConsole(std::FILE* Out, bool Terminal, bool Quiet);

    // A run's place (with --watch an adapter's, for all its runs). Label (a serial number:
    // text from outside, shown with its control characters as escapes) goes in front of
    // its lines and bar when several runs share the output; "" for none.
    int AddRun(const std::string& Label);

    // From a run's thread. The start line is shown on a terminal only; the closing
    // line always, --quiet or not.
    void StartLine(int Run, const std::string& Text);
    void ClosingLine(int Run, const std::string& Text);
    void SetMax(int Run, int32_t Max);
    void Progress(int Run, int32_t Position, const std::string& Percentage);
    // From a run's thread, --watch: a line for an event (the adapter or module came or
    // went, a run ended), always shown; the run's bar, if any, goes with EndBar.
    void EventLine(int Run, const std::string& Text);
    void EndBar(int Run);

    // Any thread: where the run stands, as its bar would show it now (the elapsed time
    // since its first block; zero before it).
    TProgress RunProgress(int Run);

    // Main thread: draws the bars again if a run has moved since the last draw.
    void Redraw();
    // Main thread, once the runs have ended: a line of its own below the bars.
    void Print(const std::string& Text);

    // How often the main thread calls Redraw.
    static constexpr int RedrawPeriodMs = 100;

private:
    struct TRunView {
        std::string Label;
        TProgress Now;
        std::chrono::steady_clock::time_point Started;
        bool BarShown = false; // the run has started its blocks
        int Tenth = 0;         // the highest tenth already printed without a terminal
    };

    void Write(const std::string& Text); // caller holds Lock_
    void EraseBars();                    // caller holds Lock_
    void DrawBars();                     // caller holds Lock_
    std::string Prefix(const TRunView& Run) const;

    std::FILE* const Out_;
    const bool Terminal_;
    const bool Quiet_;
    std::mutex Lock_;            // the runs' threads and the main thread; guards what follows
    std::vector<TRunView> Runs_; // grows as runs are added (--watch: as adapters come)
    int DrawnLines_ = 0;         // bar lines on the screen below the last text line
    bool Dirty_ = false;         // a bar has changed since it was drawn
};
