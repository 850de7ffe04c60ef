// doz-sim: the device twin as a program. Registers a simulated "Orvane USB adapter"
// with the DOZ Iviro module behind it, serves the programmer until a signal or a quiet
// spell ends it, and then says what it saw and whether the module holds the image.
// The command line is read in SimOptions.cpp, the control pipe's commands are carried
// out in ControlPipe.cpp; here are the steps of a run.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "ControlPipe.h"
#include "DeviceTwin.h"
#include "FirmwareImage.h"
#include "Registration.h"
#include "SimOptions.h"
#include "SysText.h"

namespace {

[[noreturn]] void BadOption(const std::string& message) {
    std::fprintf(stderr, "doz-sim: %s\nTry 'doz-sim --help'.\n", message.c_str());
    std::exit(SimExitUsage); // NOLINT(concurrency-mt-unsafe): before the twin starts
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

// The image the verdict compares the module's memory with: --image's, else the one built
// into the programmer. A file that cannot be read or is too short is a bad option.
std::vector<uint8_t> ReferenceImage(const std::string& imageFile) {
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
    return reference;
}

// Serves until a signal comes on signalFd or, with idleSeconds, the programmer has been
// quiet that long after its first byte; carries out the control pipe's commands meanwhile.
void Serve(sim::DeviceTwin& twin, const sim::TwinOptions& opt, int signalFd,
           std::optional<ControlPipe>& control, double idleSeconds) {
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
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {control ? control->Fd() : -1, POLLIN, 0}};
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
}

// Stops the twin, prints its line and writes the verdict and the memory as asked; the
// exit status: 1 when a file could not be written.
int Conclude(sim::DeviceTwin& twin, const TSimOptions& options,
             const std::vector<uint8_t>& reference) {
    twin.Stop();
    const std::vector<uint8_t> memory = twin.Memory();
    sim::TwinVerdict verdict =
        sim::MakeVerdict(twin.Counters(), twin.Modules(), reference, SendLength);
    verdict.Replies = twin.ReplySends();
    std::printf("%s\n", sim::VerdictLine(verdict).c_str());
    std::fflush(stdout);
    int status = 0;
    if (!options.VerdictFile.empty()) {
        const std::string json = sim::VerdictJson(verdict);
        if (!WriteFile(options.VerdictFile, json.data(), json.size())) {
            std::fprintf(stderr, "doz-sim: cannot write %s: %s\n", options.VerdictFile.c_str(),
                         SysErrorText(errno).c_str());
            status = 1;
        }
    }
    if (!options.DumpFile.empty() && !WriteFile(options.DumpFile, memory.data(), memory.size())) {
        std::fprintf(stderr, "doz-sim: cannot write %s: %s\n", options.DumpFile.c_str(),
                     SysErrorText(errno).c_str());
        status = 1;
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    TSimOptions options;
    std::string problem;
    switch (ParseSimOptions(argc, argv, options, problem)) {
    case TSimParse::Bad:
        BadOption(problem);
    case TSimParse::Help:
        std::fputs(SimUsage, stdout);
        return 0;
    case TSimParse::Run:
        break;
    }
    sim::TwinOptions& opt = options.Twin;
    const std::string entry = sim::EntryName(opt.Description, opt.SerialNumber);

    const std::string registry = opt.RegistryDir.empty() ? ::RegistryDir() : opt.RegistryDir;
    if (options.CheckOnly)
        return sim::IsRegistered(registry, entry) ? 0 : 1;

    const std::vector<uint8_t> reference = ReferenceImage(options.ImageFile);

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
    if (!options.ControlPath.empty()) {
        control.emplace();
        if (std::string error = control->Open(options.ControlPath); !error.empty()) {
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
    if (!options.ReadyFile.empty()) {
        const std::string text = link + "\n";
        if (!WriteFile(options.ReadyFile, text.data(), text.size()))
            std::fprintf(stderr, "doz-sim: cannot write %s: %s\n", options.ReadyFile.c_str(),
                         SysErrorText(errno).c_str());
    }

    Serve(twin, opt, signalFd.Fd, control, options.IdleSeconds);
    return Conclude(twin, options, reference);
}
