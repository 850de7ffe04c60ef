// doz-sim: the device twin as a program. Registers a simulated "Orvane USB adapter"
// with the DOZ Iviro module behind it, serves the programmer until a signal or a quiet
// spell ends it, and then says what it saw and whether the module holds the image.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <getopt.h>
#include <iterator>
#include <limits>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "DeviceTwin.h"
#include "FirmwareImage.h"
#include "Registration.h"
#include "SysText.h"

namespace {

constexpr int ExitUsage = 2;

const char* const Usage = R"(Usage: doz-sim [OPTION]...
The device twin of the DOZ Iviro programmer: a simulated USB adapter on a
pseudo-terminal, registered for the D2XX layer under its device description, with
the vehicle bus behind it and the DOZ Iviro module at node 3 (64 KiB program
memory, erased at start). Runs until SIGINT or SIGTERM (or --exit-when-idle), then
prints one line and removes its registration.

Attachment:
  --description TEXT      device description to register (default "Orvane USB adapter")
  --serial SN             USB serial number of the adapter; several twins of one
                          description may run at once with different numbers
  --registry DIR          registry directory (default $XDG_RUNTIME_DIR/d2xx, or
                          /tmp/d2xx-<uid> without XDG_RUNTIME_DIR)
  --ready-file PATH       once registered, write the link's path to PATH
  --is-registered         only check: exit 0 if a live twin holds the description, else 1

Timing:
  --pace[=packets|bytes]  take the wire time of 115200 baud, 8 data bits, 2 stop bits
                          for every byte in both directions, plus the USB latency per
                          transfer; without it the twin answers as fast as it can.
                          packets (the default): received bytes go to the PC as the
                          adapter's chip sends them, one transfer at each carriage
                          return, each 62 bytes or when the latency timer runs out;
                          bytes: every byte a transfer of its own (the worst case)
  --latency-ms MS         USB latency per transfer when pacing (default 1)

Module:
  --mode-byte N           first byte of the reply to the mode query, command 90
                          (default 0: update allowed)
  --no-module             start with no module on the bus (node 3 answers nothing)
  --control FIFO          read commands, one per line, from the named pipe FIFO
                          (made with mode 0600 if missing, removed at the end if
                          made), while the twin runs; each is confirmed on stderr:
                            detach             take the module off the bus; the
                                               adapter stays, node 3 answers nothing
                            attach [mode=N]    put a fresh, erased module on the bus
                                               that answers the mode query with N
                                               (default: --mode-byte)
                            quiet N            the module answers none of the next
                                               N mode queries that reach the bus
                                               (as while it restarts)
                            unplug, plug       pull the adapter out, plug it in again
  --log-queries           say on stderr each mode query that reaches the bus, and
                          whether the module answered it

Faults (of command-83 frames, counted from 1):
  --fault N:ACTION[,...]  what happens to the N-th programming request; ACTION is
                          answer, noreply (lost on the bus), refuse (reply byte 0),
                          noack (acknowledgement lost), neither (frame lost by the
                          adapter), late=MS (reply MS later), corrupt (reply with a bad
                          checksum), duplicate (reply twice) or duplicate=MS (the
                          second reply MS after the first); may be repeated
  --random-faults KIND=P[,...]
                          for requests the script leaves alone, each KIND (as above,
                          not answer) with probability P; late ones wait --late-ms
  --late-ms MS            delay of random late replies (default 300)
  --duplicate-ms MS       delay of random duplicates after the first reply (default 0)
  --seed N                seed of the random faults (default 1)
  --unplug-after N        pull the adapter out on the N-th frame from the PC (the
                          frame goes unanswered; terminal closed, link removed)
  --replug-after-ms MS    then plug it in again after MS (new terminal, same name)

Other nodes:
  --node2-period-ms MS    node 2 asks the PC for an automatic answer (command 1) every MS
  --broadcast-period-ms MS
                          a command-7 broadcast (destination 0) every MS
  --flood-rate N          N unsolicited messages per second to the PC
  --noise-period-ms MS    a noise report (frame type 19) every MS
  --noise-level N         the noise level that it reports (default 32)

End of run:
  --exit-when-idle SECONDS
                          end once SECONDS have passed without a byte from the PC,
                          after the first one
  --image FILE            reference image (at least 53248 bytes) for the verdict;
                          default the image built into the programmer
  --verdict FILE          write the verdict as JSON to FILE; its memory fields are the
                          last module's, and "modules" lists every module that was on
                          the bus with its blocks_written, memory_matches_image and
                          times_programmed (whole programmings of 0x0000..0xCFFF)
  --dump-memory FILE      write the module's 64 KiB program memory to FILE
  --verbose               log unplugs, faults and malformed frames to stderr
  --help                  show this text and exit

Exit status: 0 after a clean end, 1 if the twin cannot start, 2 on bad options.
)";

[[noreturn]] void BadOption(const std::string& message) {
    std::fprintf(stderr, "doz-sim: %s\nTry 'doz-sim --help'.\n", message.c_str());
    std::exit(ExitUsage); // NOLINT(concurrency-mt-unsafe): before the twin starts
}

template <typename T> std::string Text(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", value);
        return buf;
    } else {
        return std::to_string(+value);
    }
}

template <typename T> T Number(const char* option, const char* text, T min, T max) {
    T value{};
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end || *text == '\0' || value < min || value > max)
        BadOption(std::string("--") + option + ": '" + text + "' is not a number from " +
                  Text(min) + " to " + Text(max));
    return value;
}

bool WriteFile(const std::string& path, const void* data, size_t size) {
    // Whole or not at all: a waiting script never reads half a file.
    const std::string temp = path + ".tmp";
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A descriptor closed with its owner.
struct Descriptor {
    explicit Descriptor(int fd) : Fd(fd) {}
    ~Descriptor() {
        if (Fd >= 0)
            close(Fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Fd;
};

// The named pipe of --control: commands, one per line, from any number of writers.
class ControlPipe {
public:
    ControlPipe() = default;
    ControlPipe(const ControlPipe&) = delete;
    ControlPipe& operator=(const ControlPipe&) = delete;
    ~ControlPipe() {
        if (Read_ >= 0)
            close(Read_);
        if (Keep_ >= 0)
            close(Keep_);
        if (Made_)
            unlink(Path_.c_str());
    }

    // "" or the reason the pipe cannot be used.
    std::string Open(const std::string& path) {
        Path_ = path;
        if (mkfifo(path.c_str(), 0600) == 0)
            Made_ = true;
        else if (errno != EEXIST)
            return "--control: cannot make " + path + ": " + SysErrorText(errno);
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
            return "--control: " + path + " is not a named pipe";
        Read_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // A writer of our own keeps the pipe from reading as ended between two writers.
        Keep_ = Read_ < 0 ? -1 : open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (Read_ < 0 || Keep_ < 0)
            return "--control: cannot open " + path + ": " + SysErrorText(errno);
        return {};
    }

    int Fd() const { return Read_; }

    // The whole lines that have come; a partial line waits for its end.
    std::vector<std::string> ReadLines() {
        char buf[512];
        ssize_t n = 0;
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

private:
    std::string Path_;
    bool Made_ = false;
    int Read_ = -1;
    int Keep_ = -1;
    std::string Pending_;
};

// Carries out one command of the control pipe; what was done, for standard error.
std::string Obey(sim::DeviceTwin& twin, const sim::TwinOptions& opt, const std::string& line) {
    std::vector<std::string> words;
    for (size_t at = 0; at < line.size();) {
        const size_t start = line.find_first_not_of(" \t\r", at);
        if (start == std::string::npos)
            break;
        const size_t end = std::min(line.find_first_of(" \t\r", start), line.size());
        words.push_back(line.substr(start, end - start));
        at = end;
    }
    const auto modules = [&] { return std::to_string(twin.Modules().size()); };
    if (words.size() == 1 && words[0] == "detach")
        return twin.DetachModule() ? "module " + modules() + " detached"
                                   : "control: detach: no module is attached";
    if (!words.empty() && words[0] == "attach" && words.size() <= 2) {
        int mode = opt.ModeByte;
        if (words.size() == 2) {
            const std::string& w = words[1];
            const char* text = w.c_str() + 5;
            const char* end = w.c_str() + w.size();
            auto [ptr, ec] = std::from_chars(text, end, mode);
            if (w.rfind("mode=", 0) != 0 || text == end || ec != std::errc() || ptr != end ||
                mode < 0 || mode > 255)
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
        return error.empty() ? "the adapter is plugged in at " + twin.LinkPath()
                             : "control: plug: " + error;
    }
    return "control: unknown command '" + line +
           "' (detach, attach [mode=N], quiet N, unplug, plug)";
}

} // namespace

int main(int argc, char** argv) {
    enum : int {
        OptDescription = 1000,
        OptSerial,
        OptRegistry,
        OptReadyFile,
        OptIsRegistered,
        OptPace,
        OptLatency,
        OptModeByte,
        OptNoModule,
        OptControl,
        OptFault,
        OptRandomFaults,
        OptLateMs,
        OptDuplicateMs,
        OptSeed,
        OptUnplug,
        OptReplug,
        OptNode2,
        OptBroadcast,
        OptFlood,
        OptNoisePeriod,
        OptNoiseLevel,
        OptIdle,
        OptImage,
        OptVerdict,
        OptDump,
        OptVerbose,
        OptLogQueries,
        OptHelp
    };
    const option longOptions[] = {
        {"description", required_argument, nullptr, OptDescription},
        {"serial", required_argument, nullptr, OptSerial},
        {"registry", required_argument, nullptr, OptRegistry},
        {"ready-file", required_argument, nullptr, OptReadyFile},
        {"is-registered", no_argument, nullptr, OptIsRegistered},
        {"pace", optional_argument, nullptr, OptPace},
        {"latency-ms", required_argument, nullptr, OptLatency},
        {"mode-byte", required_argument, nullptr, OptModeByte},
        {"no-module", no_argument, nullptr, OptNoModule},
        {"control", required_argument, nullptr, OptControl},
        {"fault", required_argument, nullptr, OptFault},
        {"random-faults", required_argument, nullptr, OptRandomFaults},
        {"late-ms", required_argument, nullptr, OptLateMs},
        {"duplicate-ms", required_argument, nullptr, OptDuplicateMs},
        {"seed", required_argument, nullptr, OptSeed},
        {"unplug-after", required_argument, nullptr, OptUnplug},
        {"replug-after-ms", required_argument, nullptr, OptReplug},
        {"node2-period-ms", required_argument, nullptr, OptNode2},
        {"broadcast-period-ms", required_argument, nullptr, OptBroadcast},
        {"flood-rate", required_argument, nullptr, OptFlood},
        {"noise-period-ms", required_argument, nullptr, OptNoisePeriod},
        {"noise-level", required_argument, nullptr, OptNoiseLevel},
        {"exit-when-idle", required_argument, nullptr, OptIdle},
        {"image", required_argument, nullptr, OptImage},
        {"verdict", required_argument, nullptr, OptVerdict},
        {"dump-memory", required_argument, nullptr, OptDump},
        {"verbose", no_argument, nullptr, OptVerbose},
        {"log-queries", no_argument, nullptr, OptLogQueries},
        {"help", no_argument, nullptr, OptHelp},
        {nullptr, 0, nullptr, 0},
    };

    sim::TwinOptions opt;
    std::string readyFile, imageFile, verdictFile, dumpFile, controlPath;
    bool checkOnly = false;
    double idleSeconds = 0;
    constexpr int MaxMs = 24 * 3600 * 1000;

    opterr = 0;
    int c;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the options are read before any thread starts
    while ((c = getopt_long(argc, argv, ":", longOptions, nullptr)) != -1) {
        switch (c) {
        case OptDescription:
            opt.Description = optarg;
            break;
        case OptSerial:
            opt.SerialNumber = optarg;
            break;
        case OptRegistry:
            opt.RegistryDir = optarg;
            break;
        case OptReadyFile:
            readyFile = optarg;
            break;
        case OptIsRegistered:
            checkOnly = true;
            break;
        case OptPace:
            opt.Pace = true;
            if (optarg == nullptr || std::strcmp(optarg, "packets") == 0)
                opt.PaceBy = sim::TwinOptions::PaceKind::Packets;
            else if (std::strcmp(optarg, "bytes") == 0)
                opt.PaceBy = sim::TwinOptions::PaceKind::Bytes;
            else
                BadOption(std::string("--pace: packets or bytes, not ") + optarg);
            break;
        case OptLatency:
            opt.LatencyMs = Number<double>("latency-ms", optarg, 0, 1000);
            break;
        case OptModeByte:
            opt.ModeByte = Number<uint8_t>("mode-byte", optarg, 0, 255);
            break;
        case OptNoModule:
            opt.ModuleAttached = false;
            break;
        case OptControl:
            controlPath = optarg;
            break;
        case OptFault:
            if (std::string e = sim::ParseFaultScript(optarg, opt.Faults); !e.empty())
                BadOption("--fault: " + e);
            break;
        case OptRandomFaults:
            if (std::string e = sim::ParseRandomFaults(optarg, opt.Random); !e.empty())
                BadOption("--random-faults: " + e);
            break;
        case OptLateMs:
            opt.Random.LateMs = Number<int>("late-ms", optarg, 0, MaxMs);
            break;
        case OptDuplicateMs:
            opt.Random.DuplicateMs = Number<int>("duplicate-ms", optarg, 0, MaxMs);
            break;
        case OptSeed:
            opt.Random.Seed = Number<uint64_t>("seed", optarg, 0, UINT64_MAX);
            break;
        case OptUnplug:
            opt.UnplugAfterFrame = Number<uint64_t>("unplug-after", optarg, 1, UINT64_MAX);
            break;
        case OptReplug:
            opt.ReplugAfterMs = Number<int>("replug-after-ms", optarg, 0, MaxMs);
            break;
        case OptNode2:
            opt.Node2PeriodMs = Number<int>("node2-period-ms", optarg, 1, MaxMs);
            break;
        case OptBroadcast:
            opt.BroadcastPeriodMs = Number<int>("broadcast-period-ms", optarg, 1, MaxMs);
            break;
        case OptFlood:
            opt.FloodPerSecond = Number<double>("flood-rate", optarg, 0, 1e6);
            break;
        case OptNoisePeriod:
            opt.NoisePeriodMs = Number<int>("noise-period-ms", optarg, 1, MaxMs);
            break;
        case OptNoiseLevel:
            opt.NoiseLevel = Number<uint8_t>("noise-level", optarg, 0, 255);
            break;
        case OptIdle:
            idleSeconds = Number<double>("exit-when-idle", optarg, 0.001, 86400);
            break;
        case OptImage:
            imageFile = optarg;
            break;
        case OptVerdict:
            verdictFile = optarg;
            break;
        case OptDump:
            dumpFile = optarg;
            break;
        case OptVerbose:
            opt.Log = [](const std::string& line) {
                std::fprintf(stderr, "doz-sim: %s\n", line.c_str());
            };
            break;
        case OptLogQueries:
            opt.ModeQuerySeen = [](bool Answered) {
                std::fprintf(stderr, "doz-sim: mode query %s\n",
                             Answered ? "answered" : "unanswered");
            };
            break;
        case OptHelp:
            std::fputs(Usage, stdout);
            return 0;
        case ':':
            BadOption(std::string("option ") + argv[optind - 1] + " needs a value");
        default:
            BadOption(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind < argc)
        BadOption(std::string("unexpected argument '") + argv[optind] + "'");
    if (opt.Description.empty() || opt.Description.find('/') != std::string::npos)
        BadOption("--description: a description cannot be empty or contain '/'");
    if (opt.SerialNumber.find_first_of("/#") != std::string::npos)
        BadOption("--serial: a serial number cannot contain '/' or '#'");
    const std::string entry = sim::EntryName(opt.Description, opt.SerialNumber);

    const std::string registry = opt.RegistryDir.empty() ? ::RegistryDir() : opt.RegistryDir;
    if (checkOnly)
        return sim::IsRegistered(registry, entry) ? 0 : 1;

    std::vector<uint8_t> reference(FirmwareImage, FirmwareImage + FirmwareImageSize);
    if (!imageFile.empty()) {
        std::ifstream in(imageFile, std::ios::binary);
        if (!in)
            BadOption("--image: cannot read " + imageFile + ": " + SysErrorText(errno));
        reference.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (reference.size() < static_cast<size_t>(SendLength))
            BadOption("--image: " + imageFile + " holds " + std::to_string(reference.size()) +
                      " bytes; the programmer sends " + std::to_string(SendLength));
    }

    // Blocked before the twin's thread starts, so that only the signal descriptor below
    // sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const Descriptor signalFd(signalfd(-1, &signals, SFD_CLOEXEC));
    if (signalFd.Fd < 0) {
        std::fprintf(stderr, "doz-sim: cannot watch for signals: %s\n",
                     SysErrorText(errno).c_str());
        return 1;
    }

    // The control pipe is open before the twin registers, so that a command written once
    // the twin is seen is never lost.
    std::optional<ControlPipe> control;
    if (!controlPath.empty()) {
        control.emplace();
        if (std::string error = control->Open(controlPath); !error.empty()) {
            std::fprintf(stderr, "doz-sim: %s\n", error.c_str());
            return 1;
        }
    }

    opt.Reference = reference;
    opt.CompleteLength = SendLength;
    sim::DeviceTwin twin(opt);
    if (std::string error = twin.Start(); !error.empty()) {
        std::fprintf(stderr, "doz-sim: %s\n", error.c_str());
        return 1;
    }
    const std::string link = twin.LinkPath();
    std::fprintf(stderr, "doz-sim: \"%s\" registered at %s -> %s%s%s\n", entry.c_str(),
                 link.c_str(), twin.SlavePath().c_str(),
                 !opt.Pace                                         ? ""
                 : opt.PaceBy == sim::TwinOptions::PaceKind::Bytes ? " (paced, byte by byte)"
                                                                   : " (paced)",
                 opt.ModuleAttached ? "" : ", no module attached");
    if (!readyFile.empty()) {
        const std::string text = link + "\n";
        if (!WriteFile(readyFile, text.data(), text.size()))
            std::fprintf(stderr, "doz-sim: cannot write %s: %s\n", readyFile.c_str(),
                         SysErrorText(errno).c_str());
    }

    const int64_t idleNs = static_cast<int64_t>(idleSeconds * 1e9);
    for (;;) {
        int waitMs = -1;
        if (idleNs > 0) {
            const int64_t last = twin.LastHostByteNs();
            // Before the first byte there is nothing to wait out: look again a whole
            // idle period later.
            const int64_t remaining = last == 0 ? idleNs : last + idleNs - MonotonicNs();
            if (remaining <= 0)
                break;
            waitMs = static_cast<int>(std::min<int64_t>((remaining + 999'999) / 1'000'000,
                                                        std::numeric_limits<int>::max()));
        }
        pollfd fds[2] = {{signalFd.Fd, POLLIN, 0}, {control ? control->Fd() : -1, POLLIN, 0}};
        if (poll(fds, 2, waitMs) < 0 && errno != EINTR) {
            std::fprintf(stderr, "doz-sim: poll: %s\n", SysErrorText(errno).c_str());
            break;
        }
        if ((fds[0].revents & POLLIN) != 0)
            break;
        if (control && (fds[1].revents & POLLIN) != 0)
            for (const std::string& line : control->ReadLines())
                std::fprintf(stderr, "doz-sim: %s\n", Obey(twin, opt, line).c_str());
    }

    twin.Stop();
    const std::vector<uint8_t> memory = twin.Memory();
    const sim::TwinVerdict verdict =
        sim::MakeVerdict(twin.Counters(), twin.Modules(), reference, SendLength);
    std::printf("%s\n", sim::VerdictLine(verdict).c_str());
    std::fflush(stdout);
    int status = 0;
    if (!verdictFile.empty()) {
        const std::string json = sim::VerdictJson(verdict);
        if (!WriteFile(verdictFile, json.data(), json.size())) {
            std::fprintf(stderr, "doz-sim: cannot write %s: %s\n", verdictFile.c_str(),
                         SysErrorText(errno).c_str());
            status = 1;
        }
    }
    if (!dumpFile.empty() && !WriteFile(dumpFile, memory.data(), memory.size())) {
        std::fprintf(stderr, "doz-sim: cannot write %s: %s\n", dumpFile.c_str(),
                     SysErrorText(errno).c_str());
        status = 1;
    }
    return status;
}
