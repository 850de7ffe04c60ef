/*
 * Shares one output stream between the threads of several runs, with all run state and screen
 * bookkeeping under one lock. On a terminal, Progress stores the numbers and sets Dirty_, and a
 * later Redraw paints them; elsewhere Progress prints its step lines itself. A text line on a
 * terminal erases the bars, is written in their place and has the bars drawn again below it.
 * DrawnLines_ must match the bars on the screen, or the next erase hits the wrong lines. Lock_ is
 * not recursive, so a method that holds it may call only those that don't take it.
 */
#include "Console.h"

#include "VisibleText.h"

#include <algorithm>
#include <string_view>

namespace {

constexpr int FallbackColumns = 80;

} // namespace

TConsole::TConsole(std::FILE* Out, bool Terminal, bool Quiet)
    : Out_(Out), Terminal_(Terminal), Quiet_(Quiet) {}

int TConsole::AddRun(const std::string& Label) {
    std::lock_guard<std::mutex> lock(Lock_);
    // Other threads may add runs and make the vector move its elements, so callers keep the index,
    // and references into Runs_ are used under Lock_ only.
    Runs_.push_back({VisibleText(Label), {}, {}, false, 0});
    return static_cast<int>(Runs_.size()) - 1;
}

std::string TConsole::Prefix(const TRunView& Run) const {
    return Run.Label.empty() ? std::string() : Run.Label + ": ";
}

void TConsole::Write(const std::string& Text) {
    WriteText(Out_, Text);
}

void TConsole::EraseBars() {
    // The cursor rests on the line below the last bar. With three bars drawn this moves it up
    // three lines to the first one, goes to column one and clears from there to the end of the
    // screen.
    if (DrawnLines_ > 0)
        Write("\033[" + std::to_string(DrawnLines_) + "A\r\033[J");
    DrawnLines_ = 0;
}

void TConsole::DrawBars() {
    const int known = TerminalColumns(Out_);
    const int columns = known > 0 ? known : FallbackColumns;
    std::string text;
    const auto now = std::chrono::steady_clock::now();
    for (TRunView& run : Runs_) {
        if (!run.BarShown)
            continue;
        run.Now.ElapsedS = std::chrono::duration<double>(now - run.Started).count();
        // A line that wrapped would throw the cursor-up count of the next redraw off.
        const std::string prefix = Prefix(run);
        std::string line =
            prefix + FittedBarLine(run.Now, columns - static_cast<int>(prefix.size()));
        // FittedBarLine gets the width less the prefix; a long label can still fill the line. At
        // 80 columns a line of 80 bytes or more is cut to 79.
        if (static_cast<int>(line.size()) >= columns)
            line.resize(static_cast<size_t>(std::max(columns - 1, 0)));
        text += "\r\033[K" + line + "\n";
        // Counts up from what EraseBars left, so each caller erases first.
        ++DrawnLines_;
    }
    Write(text);
    Dirty_ = false;
}

void TConsole::StartLine(int Run, const std::string& Text) {
    if (!Terminal_ || Quiet_)
        return;
    std::lock_guard<std::mutex> lock(Lock_);
    EraseBars();
    Write(Prefix(Runs_[Run]) + Text + "\n");
    DrawBars();
}

void TConsole::ClosingLine(int Run, const std::string& Text) {
    std::lock_guard<std::mutex> lock(Lock_);
    if (Terminal_ && !Quiet_) {
        EraseBars();
        Write(Prefix(Runs_[Run]) + Text + "\n");
        DrawBars();
    } else {
        Write(Prefix(Runs_[Run]) + Text + "\n");
    }
}

void TConsole::EventLine(int Run, const std::string& Text) {
    // Takes no lock here, since ClosingLine does and a second lock on the same thread would hang.
    ClosingLine(Run, Text);
}

void TConsole::EndBar(int Run) {
    std::lock_guard<std::mutex> lock(Lock_);
    if (!Runs_[Run].BarShown)
        return;
    Runs_[Run].BarShown = false;
    if (Terminal_ && !Quiet_) {
        EraseBars();
        DrawBars();
    }
}

void TConsole::SetMax(int Run, int32_t Max) {
    std::lock_guard<std::mutex> lock(Lock_);
    TRunView& run = Runs_[Run];
    run.Now.Max = Max;
    run.Started = std::chrono::steady_clock::now();
    run.Tenth = 0; // --watch: a run for the next module
    run.BarShown = Terminal_ && !Quiet_;
    Dirty_ = true;
}

void TConsole::Progress(int Run, int32_t Position, const std::string& Percentage) {
    std::lock_guard<std::mutex> lock(Lock_);
    TRunView& run = Runs_[Run];
    run.Now.Position = Position;
    run.Now.Percentage = Percentage;
    // Drawing is left to Redraw, so a run's thread does not wait for the terminal at every block.
    if (Terminal_) {
        Dirty_ = true;
        return;
    }
    // Rewinds move the address back; each tenth is printed once, when first reached.
    const int tenth = TenthReached(Position, run.Now.Max);
    // A step from tenth 2 straight to 5 prints one line, not three.
    if (Quiet_ || tenth <= run.Tenth)
        return;
    run.Tenth = tenth;
    Write(Prefix(run) + StepLine(run.Now) + "\n");
}

TProgress TConsole::RunProgress(int Run) {
    std::lock_guard<std::mutex> lock(Lock_);
    TProgress progress = Runs_[Run].Now;
    // Max stays 0 until SetMax, and Started means nothing before that.
    if (progress.Max > 0)
        progress.ElapsedS =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - Runs_[Run].Started)
                .count();
    return progress;
}

void TConsole::Redraw() {
    std::lock_guard<std::mutex> lock(Lock_);
    if (!Terminal_ || Quiet_ || !Dirty_)
        return;
    EraseBars();
    DrawBars();
}

void TConsole::Print(const std::string& Text) {
    std::lock_guard<std::mutex> lock(Lock_);
    // Progress may have come in after the last Redraw; this brings the bars to their final state
    // before they are left behind.
    if (Terminal_ && !Quiet_ && Dirty_) {
        EraseBars();
        DrawBars();
    }
    DrawnLines_ = 0; // the bars stay on the screen above what follows
    Write(Text + "\n");
}
