#include "Console.h"

#include <cerrno>
#include <iconv.h>
#include <langinfo.h>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int BarWidth = 30;
constexpr int FallbackColumns = 80;

std::string_view Codeset() {
    // The locale is set once, before any thread starts; from then on it is only read.
    const char* codeset = nl_langinfo(CODESET); // NOLINT(concurrency-mt-unsafe)
    return codeset != nullptr ? codeset : "";
}

} // namespace

std::string LocaleText(const AnsiString& Text) {
    const std::string_view codeset = Codeset();
    if (codeset == "UTF-8" || codeset.empty())
        return Utf8FromAnsi(Text);
    const std::string target = std::string(codeset) + "//TRANSLIT";
    iconv_t cd = iconv_open(target.c_str(), "CP1251");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return Utf8FromAnsi(Text);
    std::string in = Text;
    std::string out(in.size() * 4 + 16, '\0');
    char* inPtr = in.data();
    size_t inLeft = in.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    while (inLeft > 0 && iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
        if (errno != EILSEQ && errno != EINVAL)
            break;
        // A character the locale's set cannot show, even approximately.
        ++inPtr;
        --inLeft;
        if (outLeft > 0) {
            *outPtr++ = '?';
            --outLeft;
        }
    }
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}

TConsole::TConsole(std::FILE* Out, bool Terminal, bool Quiet)
    : Out_(Out), Terminal_(Terminal), Quiet_(Quiet) {}

int TConsole::AddRun(const std::string& Label) {
    std::lock_guard<std::mutex> lock(Lock_);
    Runs_.push_back({Label, {}, {}, false, 0});
    return static_cast<int>(Runs_.size()) - 1;
}

std::string TConsole::Prefix(const TRunView& Run) const {
    return Run.Label.empty() ? std::string() : Run.Label + ": ";
}

void TConsole::Write(const std::string& Text) {
    std::fwrite(Text.data(), 1, Text.size(), Out_);
    std::fflush(Out_);
}

void TConsole::EraseBars() {
    if (DrawnLines_ > 0)
        Write("\033[" + std::to_string(DrawnLines_) + "A\r\033[J");
    DrawnLines_ = 0;
}

void TConsole::DrawBars() {
    winsize size{};
    const int columns = ioctl(fileno(Out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0
                            ? size.ws_col
                            : FallbackColumns;
    std::string text;
    const auto now = std::chrono::steady_clock::now();
    for (TRunView& run : Runs_) {
        if (!run.BarShown)
            continue;
        run.Now.ElapsedS = std::chrono::duration<double>(now - run.Started).count();
        std::string line = Prefix(run) + BarLine(run.Now, BarWidth);
        // A line that wrapped would throw the cursor-up count of the next redraw off.
        if (static_cast<int>(line.size()) >= columns)
            line.resize(static_cast<size_t>(columns - 1));
        text += "\r\033[K" + line + "\n";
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

void TConsole::SetMax(int Run, int32_t Max) {
    std::lock_guard<std::mutex> lock(Lock_);
    TRunView& run = Runs_[Run];
    run.Now.Max = Max;
    run.Started = std::chrono::steady_clock::now();
    run.BarShown = Terminal_ && !Quiet_;
    Dirty_ = true;
}

void TConsole::Progress(int Run, int32_t Position, const std::string& Percentage) {
    std::lock_guard<std::mutex> lock(Lock_);
    TRunView& run = Runs_[Run];
    run.Now.Position = Position;
    run.Now.Percentage = Percentage;
    if (Terminal_) {
        Dirty_ = true;
        return;
    }
    // Rewinds move the address back; each tenth is printed once, when first reached.
    const int tenth = TenthReached(Position, run.Now.Max);
    if (Quiet_ || tenth <= run.Tenth)
        return;
    run.Tenth = tenth;
    Write(Prefix(run) + StepLine(run.Now) + "\n");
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
    if (Terminal_ && !Quiet_ && Dirty_) {
        EraseBars();
        DrawBars();
    }
    DrawnLines_ = 0; // the bars stay on the screen above what follows
    Write(Text + "\n");
}
