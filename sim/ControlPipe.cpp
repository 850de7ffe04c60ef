/*
 * Turns text written to a named pipe into actions on the device twin. Open must succeed before
 * ReadLines, which drains the pipe without blocking, keeps an unfinished line in Pending_ and
 * returns the finished ones. Obey takes one such line, splits it into words, calls the twin and
 * returns a sentence with the result or the reason for a refusal.
 */
#include "ControlPipe.h"

#include "SysText.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

ControlPipe::~ControlPipe() {
    if (Read_ >= 0)
        close(Read_);
    if (Keep_ >= 0)
        close(Keep_);
    // A pipe that existed before Open stays; only one that Open made is removed.
    if (Made_)
        unlink(Path_.c_str());
}

std::string ControlPipe::Open(const std::string& path) {
    Path_ = path;
    if (mkfifo(path.c_str(), 0600) == 0)
        Made_ = true;
    else if (errno != EEXIST)
        return "--control: cannot make " + path + ": " + SysErrorText(errno);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
        return "--control: " + path + " is not a named pipe";
    // Without O_NONBLOCK this open would wait for a writer. It must also come before the next one,
    // since opening the write end blocks until a reader exists.
    Read_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A writer of our own keeps the pipe from reading as ended between two writers.
    Keep_ = Read_ < 0 ? -1 : open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (Read_ < 0 || Keep_ < 0)
        return "--control: cannot open " + path + ": " + SysErrorText(errno);
    return {};
}

std::vector<std::string> ControlPipe::ReadLines() {
    char buf[512];
    ssize_t n = 0;
    // Ends when the pipe is empty: read then fails with EAGAIN, as Keep_ prevents an end of file.
    while ((n = read(Read_, buf, sizeof buf)) > 0)
        Pending_.append(buf, static_cast<size_t>(n));
    std::vector<std::string> lines;
    for (size_t end = 0; (end = Pending_.find('\n')) != std::string::npos;) {
        lines.push_back(Pending_.substr(0, end));
        Pending_.erase(0, end + 1);
    }
    // A writer that never ends its line cannot make the twin hoard its bytes.
    if (Pending_.size() > 4096)
        Pending_.clear();
    return lines;
}

std::string Obey(sim::DeviceTwin& twin, const sim::TwinOptions& opt, const std::string& line) {
    std::vector<std::string> words;
    for (size_t at = 0; at < line.size();) {
        const size_t start = line.find_first_not_of(" \t\r", at);
        if (start == std::string::npos)
            break;
        // For the last word find_first_of gives npos, which min turns into the line's end.
        const size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
        words.push_back(line.substr(start, end - start));
        at = end;
    }
    // Counted at each call, so after AttachModule the number comes from the updated list.
    const auto modules = [&] { return std::to_string(twin.Modules().size()); };
    if (words.size() == 1 && words[0] == "detach")
        return twin.DetachModule() ? "module " + modules() + " detached"
                                   : "control: detach: no module is attached";
    if (!words.empty() && words[0] == "attach" && words.size() <= 2) {
        int mode = opt.ModeByte;
        if (words.size() == 2) {
            const std::string& w = words[1];
            const std::string_view prefix = "mode=";
            const bool named = w.rfind(prefix, 0) == 0; // and so at least as long as it
            const char* text = w.c_str() + (named ? prefix.size() : 0);
            const char* end = w.c_str() + w.size();
            auto [ptr, ec] = std::from_chars(text, end, mode);
            // from_chars accepts a minus sign and stops at the first character that is no digit,
            // hence the range and end checks: mode=-1, mode=300 and mode=12x are all refused.
            if (!named || text == end || ec != std::errc() || ptr != end || mode < 0 || mode > 255)
                return "control: attach: '" + w + "' is not mode=N with N from 0 to 255";
        }
        if (!twin.AttachModule(static_cast<uint8_t>(mode)))
            return "control: attach: a module is attached; detach it first";
        return "module " + modules() + " attached (mode byte " + std::to_string(mode) + ")";
    }
    if (words.size() == 2 && words[0] == "quiet") {
        int count = 0;
        const char* end = words[1].c_str() + words[1].size();
        auto [ptr, ec] = std::from_chars(words[1].c_str(), end, count);
        // Refuses "quiet 0" and "quiet 5x", and also a number too large for int, which from_chars
        // reports through ec.
        if (ec != std::errc() || ptr != end || count < 1)
            return "control: quiet: '" + words[1] + "' is not a count of queries from 1";
        return twin.QuietModule(count)
                   ? "module " + modules() + " quiet for " + words[1] + " mode queries"
                   : "control: quiet: no module is attached";
    }
    if (words.size() == 1 && words[0] == "unplug") {
        twin.Unplug();
        return "the adapter is pulled out";
    }
    if (words.size() == 1 && words[0] == "plug") {
        const std::string error = twin.Plug();
        // Plug waits for the I/O thread, so LinkPath already names the new link; if the adapter
        // was plugged in all along, it is the existing one.
        return error.empty() ? "the adapter is plugged in at " + twin.LinkPath()
                             : "control: plug: " + error;
    }
    return "control: unknown command '" + line +
           "' (detach, attach [mode=N], quiet N, unplug, plug)";
}
